/*
 * Hands arbitrary bytes to the device library: as a stored package to the
 * checks and the in-place apply over an old image in RAM, and as a stream
 * pushed in pieces whose sizes vary with the input. Any read or write outside
 * the package or the slot, any crash, and any disagreement between the two
 * modes is a finding: a package the stored apply takes must stream to the same
 * slot, and every success must leave the image the header's CRC names.
 *
 * The old image is the file named by BRENVIK_FUZZ_OLD_IMAGE (the one the seed
 * packages were made from); without it, an empty old image.
 */
#include "brenvik_device.h"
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
        expect(brenvik_crc32(0, slot->bytes, ctx->header.n_file_len) == ctx->header.file_crc,
               "a success left an image without the header's CRC");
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
    expect(!ctx.touched || brenvik_succeeded(fitted),
           "the apply touched the slot although the checks failed");
    expect(applied == fitted && (checked == BRENVIK_OK || checked == fitted),
           "check_package, check_slot and apply disagree");
    expect_file_crc(&ctx, &slot, applied);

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
