/*
 * What the device library's files share, and nothing a caller needs: the
 * parts a build may leave out, the magic that tells the kinds apart, the
 * areas the callbacks reach, and the helpers every part uses. The names with
 * the library's prefix here are internal and may change at any release.
 */
#ifndef BRENVIK_INTERNAL_H
#define BRENVIK_INTERNAL_H

#include "brenvik_device.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* The parts a bootloader may leave out (docs/DEVICE.md, "Building it in"):
 * 0 leaves a part's code out, and a package or a context that needs it is
 * refused with BRENVIK_E_LEFT_OUT before anything is written. */
#ifndef BRENVIK_DELTA
#define BRENVIK_DELTA 1 /* the delta kind: brenvik_delta.c, brenvik_delta_decoder.c */
#endif
#ifndef BRENVIK_SIGNATURES
#define BRENVIK_SIGNATURES 1 /* signed packages: brenvik_signed.c (and the SHA-256 it calls) */
#endif
#ifndef BRENVIK_STREAMS
#define BRENVIK_STREAMS 1 /* the stream functions: brenvik_stream.c */
#endif

/* The only functions taken from the C library, which a freestanding compiler
 * may call by itself anyway; declared here, so that the library needs no
 * header beyond the compiler's own. */
void *memcpy(void *destination, const void *source, size_t length);
void *memset(void *destination, int value, size_t length);

/* The first bytes of a package tell its kind. The block kind's header is
 * the shortest either kind has: a stream collects that much before it knows
 * the kind. */
#define BLOCK_MAGIC 0x42524E56u /* "BRNV" */
#define DELTA_MAGIC 0x42524E44u /* "BRND" */
#define MAGIC_SIZE 4u
#define HEADER_SIZE 32u
#define RECORD_HEADER_SIZE 16u /* a block package's record header */

/* How far an operation goes: the package alone, then against the slot, then
 * written. */
typedef enum walk_mode {
    MODE_CHECK, /* the package alone */
    MODE_FIT,   /* and what it would give over the slot */
    MODE_WRITE  /* and written */
} walk_mode;

/* The areas a package's callbacks reach, and what is done to them; the
 * results of a failing callback follow the same order. */
typedef enum area { AREA_SLOT, AREA_TARGET, AREA_SCRATCH, AREA_PACKAGE } area;
typedef enum access { ACCESS_READ, ACCESS_WRITE, ACCESS_ERASE } access;

static inline uint32_t smaller(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

/* The big-endian word at bytes. */
uint32_t brenvik_get_big_endian(const uint8_t *bytes);

/* Decodes count big-endian words into the first count uint32_t fields of a
 * struct that holds nothing else before them. */
void brenvik_decode_fields(void *fields, const uint8_t *bytes, unsigned count);

/* Names where a failure lies, and returns it. */
brenvik_result brenvik_fail_at(brenvik_context *ctx, brenvik_result result, uint32_t record, uint32_t offset);

/* A callback returned failed (not 0): the caller gets its value back beside
 * the result. The first failure of an operation is the one its result names. */
brenvik_result brenvik_callback_failed(brenvik_context *ctx, int failed, brenvik_result result,
                                       uint32_t record, uint32_t offset);

/* A failure that is not about one record names what failed by itself. */
void brenvik_clear_error(brenvik_context *ctx);

/* Flash access (brenvik_flash.c): length bytes of an area at offset read
 * into data, written from it, or erased (an area without an erase callback
 * is written over without one). A write or an erase marks the report
 * touched; a write to the slot or the target counts in written and is
 * reported to progress. A callback's failure is the area's own result, at
 * the record the report names and offset. */
brenvik_result brenvik_flash(brenvik_context *ctx, area which, access how, uint32_t offset, uint8_t *data,
                             uint32_t length);

/* Continues *crc over length bytes of an area from offset, read into io in
 * pieces of at most io_size bytes. After a failed read the CRC is never
 * looked at. */
brenvik_result brenvik_flash_crc(brenvik_context *ctx, area which, uint32_t offset, uint32_t length,
                                 uint8_t *io, uint32_t io_size, uint32_t *crc);

/* The checks of a signed package (brenvik_signed.c), before anything else
 * of it is checked; a build without them refuses every context that asks
 * for them. */
#if BRENVIK_SIGNATURES
brenvik_result brenvik_check_signature(brenvik_context *ctx);
#else
static inline brenvik_result brenvik_check_signature(brenvik_context *ctx)
{
    (void)ctx;
    return BRENVIK_E_LEFT_OUT;
}
#endif

/* Takes the context over for an operation, checks that the caller gave what
 * it needs, and with verify_signature makes the signature's checks (a
 * stream, NULL for a stored package, is refused). */
brenvik_result brenvik_begin(brenvik_context *ctx, walk_mode mode, const brenvik_stream *stream);

#endif
