/*
 * The device library's front: what every operation does first (it takes the
 * context over, checks what the caller gave, and makes a signed package's
 * checks), the magic that hands a stored package to its kind, and the
 * results every part reports through. See brenvik_device.h for the contract
 * of each public function and docs/DEVICE.md for porting.
 */
#include "brenvik_blocks.h"
#include "brenvik_delta.h"
#include "brenvik_internal.h"

uint32_t brenvik_get_big_endian(const uint8_t *bytes)
{
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
}

void brenvik_decode_fields(void *fields, const uint8_t *bytes, unsigned count)
{
    unsigned index;
    for (index = 0; index < count; ++index) {
        *(uint32_t *)((unsigned char *)fields + 4u * index) = brenvik_get_big_endian(bytes + 4u * index);
    }
}

bool brenvik_succeeded(brenvik_result result)
{
    return result == BRENVIK_OK || result == BRENVIK_UNCONFIRMED;
}

brenvik_result brenvik_fail_at(brenvik_context *ctx, brenvik_result result, uint32_t record, uint32_t offset)
{
    ctx->report.error_record = record;
    ctx->report.error_offset = offset;
    return result;
}

brenvik_result brenvik_callback_failed(brenvik_context *ctx, int failed, brenvik_result result,
                                       uint32_t record, uint32_t offset)
{
    if (ctx->report.callback_error == 0) {
        ctx->report.callback_error = failed;
    }
    return brenvik_fail_at(ctx, result, record, offset);
}

void brenvik_clear_error(brenvik_context *ctx)
{
    ctx->report.error_record = BRENVIK_NO_RECORD;
    ctx->report.error_offset = 0;
    ctx->report.callback_error = 0;
}

/* Checks that the caller gave what the operation needs, and clears the
 * report. Writing needs the slot's write, but for a delta package for two
 * slots, which writes only the target: before the kind is known, one of the
 * two; each kind asks for what it writes once it knows. Every operation takes the context over: a stream
 * (NULL for a stored package) keeps its state there, and one that used the context before finds out at its
 * next call. */
static brenvik_result prepare(brenvik_context *ctx, walk_mode mode, const brenvik_stream *stream)
{
    memset(&ctx->report, 0, sizeof ctx->report);
    ctx->report.stream = stream;
    ctx->report.error_record = BRENVIK_NO_RECORD;
    /* A power of two clears its lowest set bit to 0, and so does 0. */
    if (ctx->buffer == NULL || ctx->buffer_size < BRENVIK_MIN_BUFFER
        || (ctx->verify_signature != NULL && ctx->buffer_size < BRENVIK_MIN_SIGNED_BUFFER)
        || (stream == NULL && ctx->read_package == NULL) || (ctx->erase_unit & (ctx->erase_unit - 1u)) != 0u
        || (mode != MODE_CHECK && (ctx->slot.read == NULL || ctx->slot_image_length > ctx->slot.capacity))
        || (mode == MODE_WRITE && ctx->slot.write == NULL && ctx->target.write == NULL)) {
        return BRENVIK_E_BAD_CONTEXT;
    }
    return BRENVIK_OK;
}

/* Takes the context over for an operation (see prepare), and with
 * verify_signature makes the signature's checks before anything else: a
 * stored package's, or a stream's refusal, since a stream writes each record
 * or segment as it comes, long before the package's last byte, over which
 * the signature's hash goes, arrives. Called by both kinds of operation, and
 * so not merged into either: its frame is gone before theirs grow deep. */
brenvik_result brenvik_begin(brenvik_context *ctx, walk_mode mode, const brenvik_stream *stream)
{
    const brenvik_result result = prepare(ctx, mode, stream);
    if (result != BRENVIK_OK || ctx->verify_signature == NULL) {
        return result;
    }
    return stream != NULL ? BRENVIK_E_SIGNED_STREAM : brenvik_check_signature(ctx);
}

/* A stored package: the signature's checks where the context asks for them,
 * then the package's own, up to what the mode asks for, by its kind. */
static brenvik_result run_stored(brenvik_context *ctx, walk_mode mode)
{
    brenvik_result result = brenvik_begin(ctx, mode, NULL);
    /* The magic tells the kind; a package too short for one is the block
     * kind's to refuse. */
    if (result == BRENVIK_OK && ctx->package_length >= MAGIC_SIZE) {
        result = brenvik_flash(ctx, AREA_PACKAGE, ACCESS_READ, 0, ctx->buffer, MAGIC_SIZE);
        if (result == BRENVIK_OK && brenvik_get_big_endian(ctx->buffer) == DELTA_MAGIC) {
            ctx->report.kind = BRENVIK_KIND_DELTA;
            return brenvik_delta_stored(ctx, mode);
        }
    }
    return result != BRENVIK_OK ? result : brenvik_blocks_stored(ctx, mode);
}

brenvik_result brenvik_check_package(brenvik_context *ctx)
{
    return run_stored(ctx, MODE_CHECK);
}

brenvik_result brenvik_check_slot(brenvik_context *ctx)
{
    return run_stored(ctx, MODE_FIT);
}

brenvik_result brenvik_apply(brenvik_context *ctx)
{
    return run_stored(ctx, MODE_WRITE);
}
