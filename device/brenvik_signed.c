/*
 * Signed packages: a signature file holds a statement of what its owner signs
 * (the package's kind, length and SHA-256, the old and new images' lengths
 * and CRCs, a version and the key's id) and the signature of those bytes.
 * The checks come before any other check of the package.
 */
#include "brenvik_blocks.h"
#include "brenvik_delta.h"
#include "brenvik_internal.h"
#include "brenvik_sha256.h"

#if !BRENVIK_SIGNATURES
#error "brenvik_signed.c is the signed packages' checks: leave it out of a build with BRENVIK_SIGNATURES 0"
#endif

#define STATEMENT_MAGIC 0x42524E53u /* "BRNS" */
#define STATEMENT_FORMAT 1u
#define STATEMENT_FORMAT_OFFSET 4u
#define STATEMENT_KIND 8u
#define STATEMENT_PACKAGE_LENGTH 12u
#define STATEMENT_SHA256 16u
#define STATEMENT_OLD_LENGTH 48u
#define STATEMENT_NEW_LENGTH 56u
#define STATEMENT_NEW_CRC 60u
#define STATEMENT_VERSION 64u
/* The package's first bytes, which hold the image fields of either kind's
 * header that a statement repeats: up to the delta kind's new image's CRC,
 * the last of them. */
#define SIGNED_HEADER_BYTES (DELTA_NEW_IMAGE_AT + 8u)

/* The SHA-256's state lives at the end of the work buffer (aligned to 4),
 * the package's first bytes before it: the stack stays as deep as without a
 * signature. The rest takes the package's bytes as they are hashed, and then
 * the digest. */
static brenvik_sha256 *sha256_in(const brenvik_context *ctx)
{
    uint8_t *end = ctx->buffer + ctx->buffer_size;
    return (brenvik_sha256 *)(void *)(end - sizeof(brenvik_sha256) - ((uintptr_t)end & 3u));
}

static uint8_t *signed_header_in(const brenvik_context *ctx)
{
    return (uint8_t *)sha256_in(ctx) - SIGNED_HEADER_BYTES;
}

/* Hashes the whole stored package into the buffer's start, and keeps its
 * first bytes (0 past its end). */
static brenvik_result hash_package(brenvik_context *ctx)
{
    brenvik_sha256 *sha = sha256_in(ctx);
    uint8_t *header = signed_header_in(ctx);
    const uint32_t room = (uint32_t)(header - ctx->buffer);
    brenvik_result result = BRENVIK_OK;
    uint32_t at;
    uint32_t length;
    memset(header, 0, SIGNED_HEADER_BYTES);
    brenvik_sha256_init(sha);
    for (at = 0; result == BRENVIK_OK && at < ctx->package_length; at += length) {
        length = smaller(room, ctx->package_length - at);
        result = brenvik_flash(ctx, AREA_PACKAGE, ACCESS_READ, at, ctx->buffer, length);
        if (at == 0u) {
            memcpy(header, ctx->buffer, smaller(length, SIGNED_HEADER_BYTES));
        }
        brenvik_sha256_update(sha, ctx->buffer, length);
    }
    brenvik_sha256_final(sha, ctx->buffer);
    return result;
}

/* What the library found for a statement's field at offset, but the SHA-256:
 * the package's magic and length; the old image's length (the block kind's
 * header does not give it: the slot's image is slot_image_length bytes); the
 * new image's length and CRC from the header. */
static uint32_t found_field(const brenvik_context *ctx, const uint8_t *header, uint32_t offset)
{
    const bool delta = brenvik_get_big_endian(header) == DELTA_MAGIC;
    const uint32_t image_fields = delta ? DELTA_NEW_IMAGE_AT : BLOCKS_NEW_IMAGE_AT;
    if (offset == STATEMENT_KIND) {
        return brenvik_get_big_endian(header);
    }
    if (offset == STATEMENT_PACKAGE_LENGTH) {
        return ctx->package_length;
    }
    if (offset == STATEMENT_OLD_LENGTH) {
        return delta ? brenvik_get_big_endian(header + DELTA_OLD_LENGTH_AT) : ctx->slot_image_length;
    }
    return brenvik_get_big_endian(header + image_fields + (offset - STATEMENT_NEW_LENGTH));
}

/* The statement offset of its first field that differs from what the library
 * found, or 0 where none does. old_crc is left to the signature alone: the
 * slot gives it back only until the first write, and an apply cut short must
 * be able to go on. */
static uint32_t statement_mismatch(const brenvik_context *ctx, const uint8_t *statement)
{
    static const uint8_t fields[] = {STATEMENT_KIND, STATEMENT_PACKAGE_LENGTH, STATEMENT_OLD_LENGTH,
                                     STATEMENT_NEW_LENGTH, STATEMENT_NEW_CRC};
    const uint8_t *header = signed_header_in(ctx);
    uint32_t first = BRENVIK_STATEMENT_BYTES;
    uint32_t index;
    for (index = 0; index < sizeof fields; ++index) {
        if (brenvik_get_big_endian(statement + fields[index]) != found_field(ctx, header, fields[index])
            && fields[index] < first) {
            first = fields[index];
        }
    }
    for (index = 0; index < BRENVIK_SHA256_DIGEST_BYTES; ++index) {
        if (statement[STATEMENT_SHA256 + index] != ctx->buffer[index] && STATEMENT_SHA256 < first) {
            first = STATEMENT_SHA256;
        }
    }
    return first == BRENVIK_STATEMENT_BYTES ? 0u : first;
}

/* The signature's checks, in the order docs/FORMAT.md gives them, before
 * anything of the package is read but to hash it: a signature is there, it
 * is a statement of format 1 and a signature, the platform accepts the
 * signature, the statement is about this package, and its version is not
 * below the minimum. */
brenvik_result brenvik_check_signature(brenvik_context *ctx)
{
    const uint8_t *file = ctx->signature;
    uint32_t kind;
    uint32_t mismatch;
    int refused;
    brenvik_result result;
    if (file == NULL || ctx->signature_length == 0u) {
        return BRENVIK_E_NO_SIGNATURE;
    }
    if (ctx->signature_length != BRENVIK_SIGNATURE_FILE_BYTES) {
        return BRENVIK_E_SIGNATURE_FORMAT;
    }
    kind = brenvik_get_big_endian(file + STATEMENT_KIND);
    if (brenvik_get_big_endian(file) != STATEMENT_MAGIC
        || brenvik_get_big_endian(file + STATEMENT_FORMAT_OFFSET) != STATEMENT_FORMAT
        || (kind != BLOCK_MAGIC && kind != DELTA_MAGIC)) {
        return BRENVIK_E_SIGNATURE_FORMAT;
    }
    refused = ctx->verify_signature(ctx->verify_user, file, BRENVIK_STATEMENT_BYTES,
                                    file + BRENVIK_STATEMENT_BYTES, BRENVIK_SIGNATURE_BYTES);
    if (refused != 0) {
        return brenvik_callback_failed(ctx, refused, BRENVIK_E_SIGNATURE_REFUSED, BRENVIK_NO_RECORD, 0);
    }
    result = hash_package(ctx);
    if (result != BRENVIK_OK) {
        return result;
    }
    mismatch = statement_mismatch(ctx, file);
    if (mismatch != 0u) {
        return brenvik_fail_at(ctx, BRENVIK_E_STATEMENT_MISMATCH, BRENVIK_NO_RECORD, mismatch);
    }
    ctx->report.signed_version = brenvik_get_big_endian(file + STATEMENT_VERSION);
    return ctx->report.signed_version < ctx->minimum_version ? BRENVIK_E_MINIMUM_VERSION : BRENVIK_OK;
}
