/*
 * What the device library's fuzzers share beside the device tests' RAM flash
 * (tests/device/ramflash.h): the old image the seeds were made from, a
 * package streamed in pieces whose sizes the input chooses, and a finding.
 */
#ifndef BRENVIK_FUZZSUPPORT_H
#define BRENVIK_FUZZSUPPORT_H

#include "brenvik_device.h"
#include "ramflash.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* The file named by BRENVIK_FUZZ_OLD_IMAGE, read once, cut to at most
 * capacity bytes; an empty image without it. */
const uint8_t *old_image(uint32_t capacity, uint32_t *length);

/* Pushes the package in pieces of 1 to 4096 bytes, their sizes taken from
 * its own bytes, and finishes the stream. */
brenvik_result stream_in_varied_pieces(brenvik_context *ctx, const uint8_t *data, size_t size);

/* Stops the run with a finding when condition is false. */
void expect(bool condition, const char *what);

/* A finding when the library asked the package or an area for bytes past
 * its end (slot may be NULL). */
void expect_in_range(const ram_package *package, const ram_slot *slot);

#endif
