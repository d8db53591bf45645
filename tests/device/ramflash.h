/*
 * A package and a flash slot in RAM, behind the device library's callbacks.
 * The slot records every write and erase, can lose power at any of them, and
 * can behave like NOR flash (a write only clears bits, an erase sets them).
 */
#ifndef BRENVIK_RAMFLASH_H
#define BRENVIK_RAMFLASH_H

#include "brenvik_device.h"

#include <stdbool.h>
#include <stdint.h>

#define NEVER 0xFFFFFFFFu

typedef struct ram_package {
    const uint8_t *bytes;
    uint32_t length;
    uint32_t reads;
    uint32_t fail_read_at; /* the read that fails, counting from 0; NEVER */
} ram_package;

typedef struct ram_slot {
    uint8_t *bytes;
    uint32_t capacity;
    bool nor; /* writes AND into the bytes, as programming NOR flash does */
    uint32_t writes;
    uint32_t erases;
    uint32_t reads;
    uint32_t fail_read_at;  /* the read that fails; NEVER */
    uint32_t fail_erase_at; /* the erase that fails; NEVER */
    uint32_t cut_at;        /* the write or erase at which power is lost; NEVER */
    bool cut_inside;        /* that write still writes half its bytes */
    bool powered_off;       /* power was lost: every later call fails */
    bool out_of_range;      /* the library asked for bytes past the capacity */
    bool misaligned_erase;  /* an erase did not start at a multiple of 4096 */
} ram_slot;

/* A slot of capacity bytes: image (image_length bytes) followed by 0xFF. */
ram_slot ram_slot_holding(const uint8_t *image, uint32_t image_length, uint32_t capacity);
void ram_slot_free(ram_slot *slot);

ram_package ram_package_of(const uint8_t *bytes, uint32_t length);

/* A context on the package and the slot, with a buffer of buffer_size bytes
 * (freed by context_free). With erase, the slot is erased before each write. */
brenvik_context context_on(ram_package *package, ram_slot *slot, uint32_t slot_image_length,
                           uint32_t buffer_size, bool erase);
void context_free(brenvik_context *ctx);

#endif
