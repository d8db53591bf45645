/*
 * Flash access: every call of the caller's callbacks for the package and the
 * areas (the slot, and a delta package's target and scratch), with what the
 * report says of them: touched, written, progress, and a failing callback's
 * result, value and offset.
 */
#include "brenvik_internal.h"

/* The bytes progress counts to: the block kind's record data, or the delta
 * kind's new image, whose length its header gives as the block kind's does. */
static uint32_t progress_total(const brenvik_context *ctx)
{
    const brenvik_report *report = &ctx->report;
    if (report->kind == BRENVIK_KIND_DELTA) {
        return report->header.n_file_len;
    }
    return report->header.diff_block_len - report->header.diff_num * RECORD_HEADER_SIZE;
}

brenvik_result brenvik_flash(brenvik_context *ctx, area which, access how, uint32_t offset, uint8_t *data,
                             uint32_t length)
{
    static const brenvik_result first_failure[4] = {BRENVIK_E_SLOT_READ, BRENVIK_E_TARGET_READ,
                                                    BRENVIK_E_SCRATCH_READ, BRENVIK_E_PACKAGE_READ};
    const brenvik_area *where = which == AREA_TARGET    ? &ctx->target
                                : which == AREA_SCRATCH ? &ctx->scratch
                                                        : &ctx->slot;
    int failed;
    if (which == AREA_PACKAGE) {
        failed = ctx->read_package(ctx->package_user, offset, data, length);
    } else if (how == ACCESS_READ) {
        failed = where->read(where->user, offset, data, length);
    } else {
        ctx->report.touched = true;
        failed = how == ACCESS_WRITE    ? where->write(where->user, offset, data, length)
                 : where->erase != NULL ? where->erase(where->user, offset, length)
                                        : 0;
    }
    if (failed != 0) {
        return brenvik_callback_failed(ctx, failed,
                                       (brenvik_result)((unsigned)first_failure[which] + (unsigned)how),
                                       ctx->report.error_record, offset);
    }
    if (how == ACCESS_WRITE && which != AREA_SCRATCH) {
        ctx->report.written += length;
        if (ctx->progress != NULL) {
            ctx->progress(ctx->progress_user, ctx->report.written, progress_total(ctx));
        }
    }
    return BRENVIK_OK;
}

brenvik_result brenvik_flash_crc(brenvik_context *ctx, area which, uint32_t offset, uint32_t length,
                                 uint8_t *io, uint32_t io_size, uint32_t *crc)
{
    brenvik_result result = BRENVIK_OK;
    uint32_t piece;
    for (; result == BRENVIK_OK && length > 0u; offset += piece, length -= piece) {
        piece = smaller(length, io_size);
        result = brenvik_flash(ctx, which, ACCESS_READ, offset, io, piece);
        *crc = brenvik_crc32(*crc, io, piece);
    }
    return result;
}
