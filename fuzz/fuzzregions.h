/*
 * What the device library's fuzzers share: areas in RAM behind the
 * library's callbacks, which stop the run on any access outside them, the old
 * image the seeds were made from, a package streamed, and a finding.
 */
#ifndef BRENVIK_FUZZREGIONS_H
#define BRENVIK_FUZZREGIONS_H

#include "brenvik_device.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef struct region {
    uint8_t *bytes;
    uint32_t length;
} region;

/* Callbacks over a region (user): the library must never ask for bytes
 * outside it. An erase sets the bytes asked for to 0xFF. */
int read_region(void *user, uint32_t offset, uint8_t *data, size_t length);
int write_region(void *user, uint32_t offset, const uint8_t *data, size_t length);
int erase_region(void *user, uint32_t offset, uint32_t length);

/* Reads the file named by BRENVIK_FUZZ_OLD_IMAGE, at most capacity bytes,
 * into image; its length, 0 without it. */
uint32_t load_old_image(uint8_t *image, uint32_t capacity);

/* Pushes the package in pieces of 1 to 4096 bytes, their sizes taken from
 * its own bytes, and finishes the stream. */
brenvik_result stream_package(brenvik_context *ctx, const uint8_t *data, size_t size);

/* Stops the run with a finding when condition is false. */
void expect(bool condition, const char *what);

#endif
