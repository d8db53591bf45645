/*
 * Hands arbitrary bytes to the device library: as a stored package to the
 * checks and the in-place apply over an old image in RAM, and as a stream
 * pushed in pieces whose sizes vary with the input. Any read or write outside
 * the package or the slot, any crash, and any disagreement between the two
 * modes is a finding: a package the stored apply takes must stream to the same
 * slot, and every success must leave the image the header's CRC names. The
 * stored apply is made once more as a signed package, with a statement made
 * here to describe the input and a verifier that takes any signature: it must
 * end as the unsigned apply did.
 *
 * The old image is the file named by BRENVIK_FUZZ_OLD_IMAGE (the one the seed
 * packages were made from); without it, an empty old image.
 */
#include "brenvik_device.h"
#include "brenvik_sha256.h"
#include "fuzzregions.h"

#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define SLOT_CAPACITY (256u * 1024u)
#define STREAM_BUFFER (128u * 1024u)

static uint8_t old_image[SLOT_CAPACITY];
static uint32_t old_length;
static uint8_t stored_slot[SLOT_CAPACITY];
static uint8_t stream_slot[SLOT_CAPACITY];
static uint8_t signed_slot[SLOT_CAPACITY];
static uint8_t signed_buffer[STREAM_BUFFER];
static uint8_t buffer[STREAM_BUFFER];

static bool succeeded(brenvik_result result)
{
    return result == BRENVIK_OK || result == BRENVIK_UNCONFIRMED;
}

static brenvik_context context_on(region *package, region *slot, uint32_t buffer_size, uint32_t erase_unit)
{
    brenvik_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.read_package = read_region;
    ctx.package_user = package;
    ctx.package_length = package->length;
    ctx.read_slot = read_region;
    ctx.write_slot = write_region;
    ctx.erase_slot = erase_region;
    ctx.slot_user = slot;
    ctx.slot_capacity = SLOT_CAPACITY;
    ctx.slot_image_length = old_length;
    ctx.erase_unit = erase_unit;
    ctx.buffer = buffer;
    ctx.buffer_size = buffer_size;
    return ctx;
}

static void expect_file_crc(const brenvik_context *ctx, const uint8_t *slot, brenvik_result result)
{
    if (result == BRENVIK_OK) {
        expect(brenvik_crc32(0, slot, ctx->header.n_file_len) == ctx->header.file_crc,
               "a success left an image without the header's CRC");
    }
}

static void put_big_endian(uint8_t *bytes, uint32_t value)
{
    bytes[0] = (uint8_t)(value >> 24);
    bytes[1] = (uint8_t)(value >> 16);
    bytes[2] = (uint8_t)(value >> 8);
    bytes[3] = (uint8_t)value;
}

static uint32_t get_big_endian(const uint8_t *bytes)
{
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
}

static int accept_any(void *user, const uint8_t *statement, uint32_t statement_length,
                      const uint8_t *signature, uint32_t signature_length)
{
    (void)user;
    (void)statement;
    (void)signature;
    expect(statement_length == BRENVIK_STATEMENT_BYTES && signature_length == BRENVIK_SIGNATURE_BYTES,
           "the verifier was given other lengths than a statement's and a signature's");
    return 0;
}

/* A signature file whose statement says what docs/FORMAT.md has a signer say
 * of the input as a package of the kind its magic names (the block kind's,
 * where it names none): its length and SHA-256, the slot's old image length
 * (a delta package's own), and the new image's length and CRC from the
 * header; its fields read as 0 past the input's end. */
static void describe(const uint8_t *data, size_t size, uint8_t file[BRENVIK_SIGNATURE_FILE_BYTES])
{
    uint8_t header[28] = {0};
    brenvik_sha256 sha;
    const bool delta = size >= 4 && memcmp(data, "BRND", 4) == 0;
    memcpy(header, data, size < sizeof header ? size : sizeof header);
    memset(file, 0, BRENVIK_SIGNATURE_FILE_BYTES);
    memcpy(file, "BRNS\0\0\0\1", 8);
    memcpy(file + 8, delta ? "BRND" : "BRNV", 4);
    put_big_endian(file + 12, (uint32_t)size);
    brenvik_sha256_init(&sha);
    brenvik_sha256_update(&sha, data, size);
    brenvik_sha256_final(&sha, file + 16);
    put_big_endian(file + 48, delta ? get_big_endian(header + 8) : old_length);
    put_big_endian(file + 56, get_big_endian(header + (delta ? 20 : 16)));
    put_big_endian(file + 60, get_big_endian(header + (delta ? 24 : 20)));
}

/* The stored apply of a signed package ends as the unsigned one, applied,
 * did; a package of neither magic is refused untouched, as the statement
 * then names another kind. */
static void expect_signed_as_unsigned(const uint8_t *data, size_t size, uint32_t buffer_size,
                                      uint32_t erase_unit, brenvik_result applied)
{
    region package = {(uint8_t *)(uintptr_t)data, (uint32_t)size};
    region slot = {signed_slot, SLOT_CAPACITY};
    const bool either_kind = size >= 4 && (memcmp(data, "BRNV", 4) == 0 || memcmp(data, "BRND", 4) == 0);
    uint8_t file[BRENVIK_SIGNATURE_FILE_BYTES];
    brenvik_context ctx = context_on(&package, &slot, buffer_size, erase_unit);
    brenvik_result result;
    describe(data, size, file);
    memcpy(signed_slot, old_image, old_length);
    memset(signed_slot + old_length, 0xFF, SLOT_CAPACITY - old_length);
    ctx.buffer = signed_buffer;
    ctx.verify_signature = accept_any;
    ctx.signature = file;
    ctx.signature_length = sizeof file;
    result = brenvik_apply(&ctx);
    if (either_kind) {
        expect(result == applied && memcmp(signed_slot, stored_slot, SLOT_CAPACITY) == 0,
               "the signed and the unsigned apply end differently");
    } else {
        expect(result == BRENVIK_E_STATEMENT_MISMATCH && !ctx.touched,
               "a package of neither magic was not refused as another kind");
    }
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool loaded;
    region package = {(uint8_t *)(uintptr_t)data, (uint32_t)size};
    region slot = {stored_slot, SLOT_CAPACITY};
    region streamed = {stream_slot, SLOT_CAPACITY};
    /* Work buffers from the smallest up, and no erase unit or one of 4 KiB
     * or 64 KiB, the same for the same input. */
    const uint32_t buffer_size = BRENVIK_MIN_BUFFER + (size > 0 ? data[size - 1] : 0u) * 17u;
    static const uint32_t erase_units[3] = {0, 4096, 65536};
    const uint32_t erase_unit = size > 1 ? erase_units[data[size - 2] % 3u] : 0u;
    brenvik_context ctx;
    brenvik_result checked;
    brenvik_result fitted;
    brenvik_result applied;
    brenvik_result stream_result;
    if (!loaded) {
        old_length = load_old_image(old_image, sizeof old_image);
        loaded = true;
    }
    memcpy(stored_slot, old_image, old_length);
    memset(stored_slot + old_length, 0xFF, SLOT_CAPACITY - old_length);
    memcpy(stream_slot, stored_slot, SLOT_CAPACITY);

    ctx = context_on(&package, &slot, buffer_size, erase_unit);
    checked = brenvik_check_package(&ctx);
    fitted = brenvik_check_slot(&ctx);
    applied = brenvik_apply(&ctx);
    expect(!ctx.touched || succeeded(fitted), "the apply touched the slot although the checks failed");
    expect(applied == fitted && (checked == BRENVIK_OK || checked == fitted),
           "check_package, check_slot and apply disagree");
    expect_file_crc(&ctx, stored_slot, applied);
    if (buffer_size >= BRENVIK_MIN_SIGNED_BUFFER) {
        expect_signed_as_unsigned(data, size, buffer_size, erase_unit, applied);
    }

    ctx = context_on(&package, &streamed, STREAM_BUFFER, erase_unit);
    stream_result = stream_package(&ctx, data, size);
    expect_file_crc(&ctx, stream_slot, stream_result);
    if (succeeded(applied)) {
        expect(stream_result == applied && memcmp(stored_slot, stream_slot, SLOT_CAPACITY) == 0,
               "the stream and the stored apply end differently");
    }
    return 0;
}
