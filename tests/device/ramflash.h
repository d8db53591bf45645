/*
 * A package and a flash slot in RAM, behind the device library's callbacks.
 * The slot records every write and erase, can lose power at any of them, and
 * can behave like NOR flash: an erase sets every bit of the whole units that
 * hold the bytes asked for, and a write may only clear bits. Other areas (a
 * delta package's target slot and scratch area) are slots too, and may share
 * one slot's power, so that a cut counts the writes and erases of all.
 */
#ifndef BRENVIK_RAMFLASH_H
#define BRENVIK_RAMFLASH_H

#include "brenvik_device.h"

#include <stdbool.h>
#include <stdint.h>

#define NEVER 0xFFFFFFFFu

/* What each callback returns when it fails, a value of its own, so that a
 * test can tell which one the library reports. */
enum {
    RAM_PACKAGE_READ_FAILED = -10,
    RAM_SLOT_READ_FAILED = -11,
    RAM_SLOT_WRITE_FAILED = -12,
    RAM_SLOT_ERASE_FAILED = -13
};

typedef struct ram_package {
    const uint8_t *bytes;
    uint32_t length;
    uint32_t reads;
    uint32_t fail_read_at;   /* the read that fails, counting from 0; NEVER */
    uint32_t change_from;    /* from this read on, the package reads differently; NEVER */
    uint32_t changed_offset; /* the package byte that then reads with its lowest bit flipped */
    bool out_of_range;       /* the library asked for bytes past the package's length */
    bool empty_read;         /* the library asked for 0 bytes */
} ram_package;

typedef struct ram_slot {
    uint8_t *bytes;
    uint32_t capacity;
    bool nor;               /* NOR flash: a write that would set a bit fails and writes nothing */
    uint32_t erase_unit;    /* an erase clears the whole units of this many bytes that hold its
                               bytes (a power of two dividing the capacity); 0: just its bytes */
    uint32_t writes;        /* write calls, failed ones included */
    uint32_t erases;        /* erase calls, failed ones included */
    uint32_t bytes_written; /* bytes of the writes that succeeded */
    uint32_t reads;
    uint32_t fail_read_at;   /* the read that fails; NEVER */
    uint32_t fail_write_at;  /* the write that fails, writing nothing; NEVER */
    uint32_t fail_erase_at;  /* the erase that fails; NEVER */
    uint32_t cut_at;         /* the write or erase at which power is lost; NEVER */
    bool cut_inside;         /* that write still writes half its bytes */
    bool powered_off;        /* power was lost: every later call fails */
    bool out_of_range;       /* the library asked for bytes past the capacity */
    bool empty_call;         /* the library called a read, write or erase of 0 bytes */
    bool misaligned_erase;   /* an erase did not start at a multiple of the unit (4096 without one) */
    bool bit_set;            /* a write on NOR flash would have set a bit that only an erase sets */
    struct ram_slot *supply; /* the slot whose power this one shares (its events, cut and power);
                                NULL: its own */
    uint32_t events;         /* writes and erases on this slot's power, failed ones included */
    uint8_t *unit_erases;    /* where ram_slot_count_erases made it: erases of each erase unit */
} ram_slot;

/* A slot of capacity bytes: image (image_length bytes) followed by 0xFF. */
ram_slot ram_slot_holding(const uint8_t *image, uint32_t image_length, uint32_t capacity);
void ram_slot_free(ram_slot *slot);

/* The same over capacity bytes the caller owns (never handed to
 * ram_slot_free), for a caller that sets up slots often. */
ram_slot ram_slot_over(uint8_t *bytes, const uint8_t *image, uint32_t image_length, uint32_t capacity);

/* From now on, counts the erases of each of the slot's erase units, from 0
 * (a slot without an erase unit counts none). */
void ram_slot_count_erases(ram_slot *slot);

/* The most erases any one erase unit took since the count started. */
uint32_t ram_slot_most_erases(const ram_slot *slot);

ram_package ram_package_of(const uint8_t *bytes, uint32_t length);

/* The slot's callbacks (user is the ram_slot), for code that reaches the
 * slot other than through a context. */
int ram_slot_read(void *user, uint32_t offset, uint8_t *data, uint32_t length);
int ram_slot_write(void *user, uint32_t offset, const uint8_t *data, uint32_t length);
int ram_slot_erase(void *user, uint32_t offset, uint32_t length);

/* The slot as a delta package's second slot or scratch area: its callbacks,
 * the erase only where it has an erase unit. */
brenvik_area ram_area(ram_slot *slot);

/* A context on the package and the slot, with a buffer of buffer_size bytes
 * (freed by context_free), that declares the slot's erase unit. With erase,
 * or on a slot with an erase unit, the slot is erased before each record is
 * written. */
brenvik_context context_on(ram_package *package, ram_slot *slot, uint32_t slot_image_length,
                           uint32_t buffer_size, bool erase);
void context_free(brenvik_context *ctx);

/* The same with a buffer the caller owns (no context_free). */
brenvik_context context_with_buffer(ram_package *package, ram_slot *slot, uint32_t slot_image_length,
                                    uint8_t *buffer, uint32_t buffer_size, bool erase);

/* A device: its slot, a second slot and a scratch area, the last two on the
 * slot's power supply, and a context over them that reads the package from
 * RAM. */
typedef struct ram_device {
    ram_package package;
    ram_slot slot;
    ram_slot target;
    ram_slot scratch;
    brenvik_context ctx;
} ram_device;

/* The slot (capacity bytes) holds slot_image (slot_length bytes), the target
 * (capacity bytes) and the scratch area (one unit) are erased; all three are
 * NOR flash erased in units of unit where nor, else RAM written over without
 * an erase. The context takes slot_image_length and a buffer of buffer_size
 * bytes, and declares the erase unit of NOR flash. */
void ram_device_set_up(ram_device *dev, const uint8_t *package, size_t package_length,
                       const uint8_t *slot_image, size_t slot_length, uint32_t slot_image_length,
                       uint32_t capacity, uint32_t unit, bool nor, uint32_t buffer_size);
void ram_device_tear_down(ram_device *dev);

#endif
