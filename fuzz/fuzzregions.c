/*
 * Backs the device library's read, write and erase callbacks with a RAM region that aborts the run
 * on any access outside it. It also loads the optional old image, streams a package in pieces the
 * input chooses, and aborts when an expectation fails.
 */
#include "fuzzregions.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static uint8_t *inside(void *user, uint32_t offset, size_t length)
{
    const region *where = user;
    /* Testing offset first keeps where->length - offset from wrapping: in a 100-byte region, 20
       bytes at 90 abort, while 0 bytes at 100 pass. */
    if (offset > where->length || length > where->length - offset) {
        fprintf(stderr, "fuzzer: access to %zu bytes at %u, past %u\n", length, offset, where->length);
        abort();
    }
    return where->bytes + offset;
}

int read_region(void *user, uint32_t offset, uint8_t *data, size_t length)
{
    memcpy(data, inside(user, offset, length), length);
    return 0;
}

int write_region(void *user, uint32_t offset, const uint8_t *data, size_t length)
{
    memcpy(inside(user, offset, length), data, length);
    return 0;
}

int erase_region(void *user, uint32_t offset, uint32_t length)
{
    memset(inside(user, offset, length), 0xFF, length);
    return 0;
}

uint32_t load_old_image(uint8_t *image, uint32_t capacity)
{
    const char *path = getenv("BRENVIK_FUZZ_OLD_IMAGE");
    FILE *file;
    uint32_t length;
    if (path == NULL) {
        return 0;
    }
    file = fopen(path, "rb");
    if (file == NULL) {
        perror(path);
        abort();
    }
    /* A file longer than capacity is silently cut to its first capacity bytes. */
    length = (uint32_t)fread(image, 1, capacity, file);
    fclose(file);
    return length;
}

brenvik_result stream_package(brenvik_context *ctx, const uint8_t *data, size_t size)
{
    brenvik_stream stream;
    size_t done = 0;
    uint32_t piece = 1;
    brenvik_result result = brenvik_stream_start(ctx, &stream);
    while (result == BRENVIK_OK && done < size) {
        const size_t length = size - done < piece ? size - done : piece;
        result = brenvik_stream_push(ctx, &stream, data + done, length);
        /* The next size comes from the first byte just pushed: from piece 1 and a byte of 16, (31
           + 16) % 4096 + 1 = 48, so sizes stay within 1 to 4096. */
        piece = (piece * 31u + data[done]) % 4096u + 1u;
        done += length;
    }
    /* A failed start or push is returned without finishing, and empty input goes straight from
       start to finish. */
    return result == BRENVIK_OK ? brenvik_stream_finish(ctx, &stream) : result;
}

void expect(bool condition, const char *what)
{
    if (!condition) {
        fprintf(stderr, "fuzzer: %s\n", what);
        abort();
    }
}
