/*
 * Hands arbitrary bytes to the device library as delta packages: stored, to
 * the checks and the apply over an old image in RAM (in place, or into a
 * second slot, with a scratch area), and as a stream pushed in pieces whose
 * sizes vary with the input. Any access outside an area, any crash, and any
 * disagreement is a finding: the checks and the apply must agree (but for
 * new_crc, which only the written image can show wrong), an apply refused by
 * the checks must leave every area as it was, a success must leave the image
 * new_crc names, the stream must end where the stored apply ends, and
 * applying a success again must find every piece done and write nothing.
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

#define AREA_CAPACITY (512u * 1024u)
#define SCRATCH_CAPACITY (128u * 1024u)
#define BUFFER_CAPACITY (256u * 1024u)

/* The flash of one device, which stays for the whole run: memory taken and
 * given back for each input would cost more than the input's run. */
typedef struct flash {
    uint8_t slot[AREA_CAPACITY];
    uint8_t target[AREA_CAPACITY];
    uint8_t scratch[SCRATCH_CAPACITY];
} flash;

static flash stored_flash;
static flash streamed_flash;
static flash untouched_flash;
static uint8_t buffer[BUFFER_CAPACITY];

/* One device: its slot holding the old image, an erased second slot and an
 * erased scratch area. */
typedef struct device {
    ram_slot slot;
    ram_slot target;
    ram_slot scratch;
} device;

static void set_up(device *dev, flash *on, const uint8_t *old, uint32_t old_length)
{
    dev->slot = ram_slot_over(on->slot, old, old_length, AREA_CAPACITY);
    dev->target = ram_slot_over(on->target, NULL, 0, AREA_CAPACITY);
    dev->scratch = ram_slot_over(on->scratch, NULL, 0, SCRATCH_CAPACITY);
}

static bool same_flash(const device *a, const device *b)
{
    return memcmp(a->slot.bytes, b->slot.bytes, AREA_CAPACITY) == 0
           && memcmp(a->target.bytes, b->target.bytes, AREA_CAPACITY) == 0
           && memcmp(a->scratch.bytes, b->scratch.bytes, SCRATCH_CAPACITY) == 0;
}

static void expect_in_areas(const ram_package *package, const device *dev)
{
    expect_in_range(package, &dev->slot);
    expect_in_range(package, &dev->target);
    expect_in_range(package, &dev->scratch);
}

/* A context on the device that declares erase_unit; every area's erase is
 * called whatever the unit, and clears just the bytes asked for. The buffer
 * holds BUFFER_CAPACITY bytes, of which buffer_size count. */
static brenvik_context context_for(ram_package *package, device *dev, uint32_t old_length,
                                   uint32_t erase_unit)
{
    brenvik_context ctx = context_with_buffer(package, &dev->slot, old_length, buffer, BUFFER_CAPACITY, true);
    ctx.erase_unit = erase_unit;
    ctx.target = ram_area(&dev->target);
    ctx.target.erase = ram_slot_erase;
    ctx.scratch = ram_area(&dev->scratch);
    ctx.scratch.erase = ram_slot_erase;
    ctx.buffer_size = BRENVIK_MIN_BUFFER;
    return ctx;
}

/* The area the new image goes to. */
static const uint8_t *output_of(const brenvik_context *ctx, const device *dev)
{
    return ctx->report.delta.mode == BRENVIK_TWO_SLOTS ? dev->target.bytes : dev->slot.bytes;
}

static void expect_new_crc(const brenvik_context *ctx, const device *dev)
{
    expect(brenvik_crc32(0, output_of(ctx, dev), ctx->report.delta.new_length) == ctx->report.delta.new_crc,
           "a success left an image without new_crc");
}

/* The buffer a call needs, as the library tells it, with some room more
 * taken from the input; the largest where the header does not tell it. */
static uint32_t buffer_for(brenvik_context *ctx, const uint8_t *data, size_t size, bool stream)
{
    const uint32_t extra = size > 0 ? data[size - 1] * 131u : 0u;
    const brenvik_result result =
        stream ? stream_in_varied_pieces(ctx, data, size) : brenvik_check_package(ctx);
    const uint64_t needed = (uint64_t)ctx->report.buffer_needed + extra + (stream ? 65536u : 0u);
    (void)result;
    return ctx->report.kind == BRENVIK_KIND_DELTA && ctx->report.buffer_needed != 0
                   && needed <= BUFFER_CAPACITY
               ? (uint32_t)needed
               : BUFFER_CAPACITY;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ram_package package = ram_package_of(data, (uint32_t)size);
    uint32_t old_length;
    const uint8_t *old = old_image(AREA_CAPACITY, &old_length);
    device stored;
    device streamed;
    device untouched;
    brenvik_context ctx;
    brenvik_result checked;
    brenvik_result fitted;
    brenvik_result applied;
    brenvik_result stream_result;
    uint32_t erase_unit = 0;
    /* The context declares the package's own erase unit, or none, by the input. */
    if (size > 32 && (data[size - 2] & 1u) != 0u) {
        erase_unit = (uint32_t)data[28] << 24 | (uint32_t)data[29] << 16 | (uint32_t)data[30] << 8 | data[31];
        erase_unit = (erase_unit & (erase_unit - 1u)) == 0u ? erase_unit : 0u;
    }

    set_up(&stored, &stored_flash, old, old_length);
    ctx = context_for(&package, &stored, old_length, erase_unit);
    ctx.buffer_size = buffer_for(&ctx, data, size, false);
    checked = brenvik_check_package(&ctx);
    fitted = brenvik_check_slot(&ctx);
    expect(!ctx.report.touched, "a check touched the flash");
    applied = brenvik_apply(&ctx);
    expect_in_areas(&package, &stored);
    expect(!ctx.report.touched || brenvik_succeeded(fitted),
           "the apply touched the flash although the checks failed");
    expect((applied == fitted || (brenvik_succeeded(fitted) && applied == BRENVIK_E_FINAL_CRC))
               && (checked == BRENVIK_OK || checked == fitted),
           "check_package, check_slot and apply disagree");
    if (brenvik_succeeded(applied)) {
        expect_new_crc(&ctx, &stored);
        expect(brenvik_apply(&ctx) == applied && !ctx.report.touched, "applying a success again wrote");
    } else if (!brenvik_succeeded(fitted)) {
        set_up(&untouched, &untouched_flash, old, old_length);
        expect(same_flash(&untouched, &stored), "a refused apply changed the flash");
    }

    set_up(&streamed, &streamed_flash, old, old_length);
    ctx = context_for(&package, &streamed, old_length, erase_unit);
    ctx.buffer_size = buffer_for(&ctx, data, size, true);
    /* Finding the buffer streamed the package once: the device starts again. */
    set_up(&streamed, &streamed_flash, old, old_length);
    stream_result = stream_in_varied_pieces(&ctx, data, size);
    expect_in_areas(&package, &streamed);
    if (brenvik_succeeded(stream_result)) {
        expect_new_crc(&ctx, &streamed);
    }
    if (brenvik_succeeded(applied)) {
        expect(
            stream_result == applied
                && memcmp(output_of(&ctx, &streamed), output_of(&ctx, &stored), ctx.report.delta.new_length)
                       == 0,
            "the stream and the stored apply end differently");
    }
    return 0;
}
