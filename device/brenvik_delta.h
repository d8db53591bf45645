/*
 * The delta kind's interface to the rest of the library: all that its files
 * (brenvik_delta.c, brenvik_delta_decoder.c, brenvik_delta_run.h) offer, and
 * all that the block kind, the front, the stream functions and the
 * signatures know of it. A new format of the kind replaces those files and
 * keeps this interface.
 */
#ifndef BRENVIK_DELTA_H
#define BRENVIK_DELTA_H

#include "brenvik_internal.h"

/* Where the header gives the old image's length, and the new image's length
 * then its CRC: the fields a signed statement repeats. */
#define DELTA_OLD_LENGTH_AT 8u
#define DELTA_NEW_IMAGE_AT 20u

#if BRENVIK_DELTA
/* A stored package of the delta kind (its magic read, the report's kind
 * set): its checks, up to what the mode asks for (the package alone; then
 * against the slot and its other areas, every segment decoded; then written
 * in a second pass and read back). */
brenvik_result brenvik_delta_stored(brenvik_context *ctx, walk_mode mode);

#if BRENVIK_STREAMS
/* A stream whose first 32 bytes, in the buffer, carry the delta kind's
 * magic: it goes on to collect the whole header. */
brenvik_result brenvik_delta_stream_start(brenvik_context *ctx, brenvik_stream *stream);

/* The stream's next piece, whole where the kind collects it: the header,
 * the tables, a segment's header or the segment. */
brenvik_result brenvik_delta_stream_unit(brenvik_context *ctx, brenvik_stream *stream);

/* The stream's end: every announced byte came, the pieces no segment
 * rebuilt are checked (or, for two slots, kept), and the new image reads
 * back with new_crc. */
brenvik_result brenvik_delta_stream_finish(brenvik_context *ctx, brenvik_stream *stream);
#endif
#else
/* A build without the delta kind refuses a package of it, stored or
 * streamed, once its magic has been read. */
static inline brenvik_result brenvik_delta_stored(brenvik_context *ctx, walk_mode mode)
{
    (void)ctx;
    (void)mode;
    return BRENVIK_E_LEFT_OUT;
}

static inline brenvik_result brenvik_delta_stream_start(brenvik_context *ctx, brenvik_stream *stream)
{
    (void)stream;
    ctx->report.kind = BRENVIK_KIND_DELTA;
    return BRENVIK_E_LEFT_OUT;
}

/* Never reached: the stream ended at its start. */
static inline brenvik_result brenvik_delta_stream_unit(brenvik_context *ctx, brenvik_stream *stream)
{
    return brenvik_delta_stream_start(ctx, stream);
}

static inline brenvik_result brenvik_delta_stream_finish(brenvik_context *ctx, brenvik_stream *stream)
{
    return brenvik_delta_stream_start(ctx, stream);
}
#endif

#endif
