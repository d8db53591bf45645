/*
 * Shares the fuzzers' old image, the piecewise package stream and findings that abort the run. The
 * old image is read once from BRENVIK_FUZZ_OLD_IMAGE and cached for later runs, and the range
 * checks report reads the RAM flash flagged.
 */
#include "fuzzsupport.h"

#include "devicecases.h"

#include <stdio.h>
#include <stdlib.h>

const uint8_t *old_image(uint32_t capacity, uint32_t *length)
{
    static uint8_t *image;
    static size_t image_length;
    static bool loaded;
    /* The statics outlive each fuzz iteration, so only the first call reads the file; with no
       variable set, image stays NULL and its length 0. */
    if (!loaded) {
        const char *path = getenv("BRENVIK_FUZZ_OLD_IMAGE");
        image = path != NULL ? read_file(path, &image_length) : NULL;
        if (path != NULL && image == NULL) {
            perror(path);
            abort();
        }
        loaded = true;
    }
    *length = image_length < capacity ? (uint32_t)image_length : capacity;
    return image;
}

brenvik_result stream_in_varied_pieces(brenvik_context *ctx, const uint8_t *data, size_t size)
{
    brenvik_stream stream;
    size_t done = 0;
    uint32_t piece = 1;
    brenvik_result result = brenvik_stream_start(ctx, &stream);
    while (result == BRENVIK_OK && done < size) {
        const size_t length = size - done < piece ? size - done : piece;
        result = brenvik_stream_push(ctx, &stream, data + done, length);
        piece = (piece * 31u + data[done]) % 4096u + 1u;
        done += length;
    }
    return result == BRENVIK_OK ? brenvik_stream_finish(ctx, &stream) : result;
}

void expect(bool condition, const char *what)
{
    if (!condition) {
        fprintf(stderr, "fuzzer: %s\n", what);
        abort();
    }
}

void expect_in_range(const ram_package *package, const ram_slot *slot)
{
    expect(!package->out_of_range, "the library read past the package's end");
    /* With a NULL slot only the package is checked. */
    expect(slot == NULL || !slot->out_of_range, "the library reached past an area's end");
}
