/*
 * The stream functions: a package arriving in pieces (UART, radio) with no
 * room to keep it. The bytes are collected in the work buffer piece by piece
 * (a header, a record, a segment), and each whole piece goes to its kind,
 * which checks it and writes what it can.
 */
#include "brenvik_blocks.h"
#include "brenvik_delta.h"
#include "brenvik_internal.h"

#if !BRENVIK_STREAMS
#error "brenvik_stream.c is the stream functions: leave it out of a build with BRENVIK_STREAMS 0"
#endif

/* The piece being collected is whole in the buffer. */
static brenvik_result take_stream_unit(brenvik_context *ctx, brenvik_stream *stream)
{
    if (ctx->report.kind == BRENVIK_KIND_DELTA) {
        return brenvik_delta_stream_unit(ctx, stream);
    }
    if (stream->received == HEADER_SIZE) {
        return brenvik_get_big_endian(ctx->buffer) == DELTA_MAGIC ? brenvik_delta_stream_start(ctx, stream)
                                                                  : brenvik_blocks_stream_header(ctx, stream);
    }
    return brenvik_blocks_stream_unit(ctx, stream);
}

brenvik_result brenvik_stream_start(brenvik_context *ctx, brenvik_stream *stream)
{
    /* Nothing received, no record or segment begun: every count 0. */
    memset(stream, 0, sizeof *stream);
    stream->unit = HEADER_SIZE;
    stream->result = brenvik_begin(ctx, MODE_WRITE, stream);
    return stream->result;
}

/* What the stream has come to. Its header and the bytes it has collected
 * live in its context: once another call has taken the context over, the
 * stream ends, and leaves the context to that call. */
static brenvik_result stream_result(const brenvik_context *ctx, brenvik_stream *stream)
{
    if (stream->result == BRENVIK_OK && ctx->report.stream != stream) {
        stream->result = BRENVIK_E_STREAM_INTERRUPTED;
    }
    return stream->result;
}

brenvik_result brenvik_stream_push(brenvik_context *ctx, brenvik_stream *stream, const uint8_t *data,
                                   size_t length)
{
    while (stream_result(ctx, stream) == BRENVIK_OK && length > 0u) {
        uint32_t take = stream->unit - stream->fill;
        uint32_t index;
        if (stream->unit == 0u) {
            stream->result = BRENVIK_E_PACKAGE_LENGTH;
            break;
        }
        if (length < take) {
            take = (uint32_t)length;
        }
        for (index = 0; index < take; ++index) {
            ctx->buffer[stream->at + stream->fill + index] = data[index];
        }
        data += take;
        length -= take;
        stream->fill += take;
        stream->received += take;
        if (stream->fill == stream->unit) {
            stream->fill = 0;
            stream->result = take_stream_unit(ctx, stream);
        }
    }
    return stream->result;
}

brenvik_result brenvik_stream_finish(brenvik_context *ctx, brenvik_stream *stream)
{
    if (stream_result(ctx, stream) != BRENVIK_OK) {
        return stream->result;
    }
    brenvik_clear_error(ctx);
    stream->result = ctx->report.kind == BRENVIK_KIND_DELTA ? brenvik_delta_stream_finish(ctx, stream)
                                                            : brenvik_blocks_stream_finish(ctx, stream);
    return stream->result;
}
