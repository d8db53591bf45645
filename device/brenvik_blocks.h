/*
 * The block kind's interface to the rest of the library (brenvik_blocks.c).
 */
#ifndef BRENVIK_BLOCKS_H
#define BRENVIK_BLOCKS_H

#include "brenvik_internal.h"

/* Where the header gives the new image's length, then its CRC: the fields a
 * signed statement repeats. */
#define BLOCKS_NEW_IMAGE_AT 16u

/* A stored package whose magic, if it has one, is not the delta kind's: its
 * checks, up to what the mode asks for (the package alone; then against the
 * slot; then applied and read back), each step only after the one before it
 * has passed. */
brenvik_result brenvik_blocks_stored(brenvik_context *ctx, walk_mode mode);

#if BRENVIK_STREAMS
/* A stream's first 32 bytes, in the buffer, whose magic is not the delta
 * kind's: the header's checks before anything is written. */
brenvik_result brenvik_blocks_stream_header(brenvik_context *ctx, brenvik_stream *stream);

/* The stream's next piece, whole in the buffer: a record's header, or its
 * data, which is checked and then written. */
brenvik_result brenvik_blocks_stream_unit(brenvik_context *ctx, brenvik_stream *stream);

/* The stream's end: every announced byte came, the record area has its CRC,
 * and the slot reads back with file_crc. */
brenvik_result brenvik_blocks_stream_finish(brenvik_context *ctx, brenvik_stream *stream);
#endif

#endif
