/*
 * Feeds a package held in memory to the stream functions piece by piece, then finishes the stream,
 * returning the first failing result.
 */
#include "streampackage.h"

brenvik_result stream_package(brenvik_context *ctx, const uint8_t *package, size_t length, size_t piece)
{
    brenvik_stream stream;
    size_t done;
    brenvik_result result = brenvik_stream_start(ctx, &stream);
    for (done = 0; result == BRENVIK_OK && done < length; done += piece) {
        /* The last piece takes what remains: 1000 bytes in pieces of 333 push 333, 333, 333 and 1;
           a length of 0 pushes nothing. */
        result =
            brenvik_stream_push(ctx, &stream, package + done, length - done < piece ? length - done : piece);
    }
    return result != BRENVIK_OK ? result : brenvik_stream_finish(ctx, &stream);
}
