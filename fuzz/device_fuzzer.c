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
#include "devicetest.h"
#include "fuzzsupport.h"
#include "ramflash.h"

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#define SLOT_CAPACITY (256u * 1024u)
#define STREAM_BUFFER (128u * 1024u)

/* The flash and the buffer stay for the whole run: memory taken and given
 * back for each input would cost more than the input's run. */
static uint8_t stored_flash[SLOT_CAPACITY];
static uint8_t streamed_flash[SLOT_CAPACITY];
static uint8_t signed_flash[SLOT_CAPACITY];
static uint8_t signed_buffer[STREAM_BUFFER];
static uint8_t buffer[STREAM_BUFFER];

/* A slot holding the old image, erased in units of erase_unit (0: just the
 * bytes asked for). */
static ram_slot slot_holding(uint8_t *flash, const uint8_t *old, uint32_t old_length, uint32_t erase_unit)
{
    ram_slot slot = ram_slot_over(flash, old, old_length, SLOT_CAPACITY);
    slot.erase_unit = erase_unit;
    return slot;
}

static void expect_file_crc(const brenvik_context *ctx, const ram_slot *slot, brenvik_result result)
{
    if (result == BRENVIK_OK) {
        expect(brenvik_crc32(0, slot->bytes, ctx->report.header.n_file_len) == ctx->report.header.file_crc,
               "a success left an image without the header's CRC");
    }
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
static void describe(const uint8_t *data, size_t size, uint32_t old_length,
                     uint8_t file[BRENVIK_SIGNATURE_FILE_BYTES])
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
 * did on unsigned_slot; a package of neither magic is refused untouched, as
 * the statement then names another kind. */
static void expect_signed_as_unsigned(ram_package *package, const uint8_t *old, uint32_t old_length,
                                      uint32_t buffer_size, uint32_t erase_unit, brenvik_result applied,
                                      const ram_slot *unsigned_slot)
{
    const uint8_t *data = package->bytes;
    const size_t size = package->length;
    const bool either_kind = size >= 4 && (memcmp(data, "BRNV", 4) == 0 || memcmp(data, "BRND", 4) == 0);
    uint8_t file[BRENVIK_SIGNATURE_FILE_BYTES];
    ram_slot slot = slot_holding(signed_flash, old, old_length, erase_unit);
    brenvik_context ctx = context_with_buffer(package, &slot, old_length, signed_buffer, buffer_size, true);
    brenvik_result result;
    describe(data, size, old_length, file);
    ctx.verify_signature = accept_any;
    ctx.signature = file;
    ctx.signature_length = sizeof file;
    result = brenvik_apply(&ctx);
    expect_in_range(package, &slot);
    if (either_kind) {
        expect(result == applied && memcmp(slot.bytes, unsigned_slot->bytes, SLOT_CAPACITY) == 0,
               "the signed and the unsigned apply end differently");
    } else {
        expect(result == BRENVIK_E_STATEMENT_MISMATCH && !ctx.report.touched,
               "a package of neither magic was not refused as another kind");
    }
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ram_package package = ram_package_of(data, (uint32_t)size);
    /* Work buffers from the smallest up, and no erase unit or one of 4 KiB
     * or 64 KiB, the same for the same input. */
    const uint32_t buffer_size = BRENVIK_MIN_BUFFER + (size > 0 ? data[size - 1] : 0u) * 17u;
    static const uint32_t erase_units[3] = {0, 4096, 65536};
    const uint32_t erase_unit = size > 1 ? erase_units[data[size - 2] % 3u] : 0u;
    uint32_t old_length;
    const uint8_t *old = old_image(SLOT_CAPACITY, &old_length);
    ram_slot slot = slot_holding(stored_flash, old, old_length, erase_unit);
    ram_slot streamed = slot_holding(streamed_flash, old, old_length, erase_unit);
    brenvik_context ctx;
    brenvik_result checked;
    brenvik_result fitted;
    brenvik_result applied;
    brenvik_result stream_result;

    ctx = context_with_buffer(&package, &slot, old_length, buffer, buffer_size, true);
    checked = brenvik_check_package(&ctx);
    fitted = brenvik_check_slot(&ctx);
    applied = brenvik_apply(&ctx);
    expect_in_range(&package, &slot);
    expect(!slot.misaligned_erase, "an erase did not start at an erase unit");
    expect(!ctx.report.touched || brenvik_succeeded(fitted),
           "the apply touched the slot although the checks failed");
    expect(applied == fitted && (checked == BRENVIK_OK || checked == fitted),
           "check_package, check_slot and apply disagree");
    expect_file_crc(&ctx, &slot, applied);
    if (buffer_size >= BRENVIK_MIN_SIGNED_BUFFER) {
        expect_signed_as_unsigned(&package, old, old_length, buffer_size, erase_unit, applied, &slot);
    }

    ctx = context_with_buffer(&package, &streamed, old_length, buffer, STREAM_BUFFER, true);
    stream_result = stream_in_varied_pieces(&ctx, data, size);
    expect_in_range(&package, &streamed);
    expect_file_crc(&ctx, &streamed, stream_result);
    if (brenvik_succeeded(applied)) {
        expect(stream_result == applied && memcmp(slot.bytes, streamed.bytes, SLOT_CAPACITY) == 0,
               "the stream and the stored apply end differently");
    }
    return 0;
}
