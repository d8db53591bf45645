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
#include "fuzzregions.h"

#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define AREA_CAPACITY (512u * 1024u)
#define SCRATCH_CAPACITY (128u * 1024u)
#define BUFFER_CAPACITY (256u * 1024u)

/* One device: its slot, second slot and scratch area. */
typedef struct device {
    uint8_t slot[AREA_CAPACITY];
    uint8_t target[AREA_CAPACITY];
    uint8_t scratch[SCRATCH_CAPACITY];
} device;

static uint8_t old_image[AREA_CAPACITY];
static uint32_t old_length;
static device stored_device;
static device streamed_device;
static device untouched_device;
static uint8_t buffer[BUFFER_CAPACITY];

static void reset_device(device *flash)
{
    memset(flash, 0xFF, sizeof *flash);
    memcpy(flash->slot, old_image, old_length);
}

/* The areas of one device, as regions the callbacks check against. */
typedef struct areas {
    region package;
    region slot;
    region target;
    region scratch;
} areas;

static brenvik_area area_on(region *where)
{
    brenvik_area area;
    area.read = read_region;
    area.write = write_region;
    area.erase = erase_region;
    area.user = where;
    area.capacity = where->length;
    return area;
}

static brenvik_context context_on(areas *on, device *flash, const uint8_t *data, size_t size,
                                  uint32_t buffer_size, uint32_t erase_unit)
{
    brenvik_context ctx;
    on->package.bytes = (uint8_t *)(uintptr_t)data;
    on->package.length = (uint32_t)size;
    on->slot.bytes = flash->slot;
    on->slot.length = AREA_CAPACITY;
    on->target.bytes = flash->target;
    on->target.length = AREA_CAPACITY;
    on->scratch.bytes = flash->scratch;
    on->scratch.length = SCRATCH_CAPACITY;
    memset(&ctx, 0, sizeof ctx);
    ctx.read_package = read_region;
    ctx.package_user = &on->package;
    ctx.package_length = (uint32_t)size;
    ctx.read_slot = read_region;
    ctx.write_slot = write_region;
    ctx.erase_slot = erase_region;
    ctx.slot_user = &on->slot;
    ctx.slot_capacity = AREA_CAPACITY;
    ctx.slot_image_length = old_length;
    ctx.erase_unit = erase_unit;
    ctx.target = area_on(&on->target);
    ctx.scratch = area_on(&on->scratch);
    ctx.buffer = buffer;
    ctx.buffer_size = buffer_size;
    return ctx;
}

static bool succeeded(brenvik_result result)
{
    return result == BRENVIK_OK || result == BRENVIK_UNCONFIRMED;
}

/* The area the new image goes to. */
static const uint8_t *output_of(const brenvik_context *ctx, const device *flash)
{
    return ctx->delta.mode == BRENVIK_TWO_SLOTS ? flash->target : flash->slot;
}

static void expect_new_crc(const brenvik_context *ctx, const device *flash)
{
    expect(brenvik_crc32(0, output_of(ctx, flash), ctx->delta.new_length) == ctx->delta.new_crc,
           "a success left an image without new_crc");
}

/* The buffer a call needs, as the library tells it, with some room more
 * taken from the input; the largest where the header does not tell it. */
static uint32_t buffer_for(brenvik_context *ctx, const uint8_t *data, size_t size, bool stream)
{
    const uint32_t extra = size > 0 ? data[size - 1] * 131u : 0u;
    const brenvik_result result = stream ? stream_package(ctx, data, size) : brenvik_check_package(ctx);
    const uint64_t needed = (uint64_t)ctx->buffer_needed + extra + (stream ? 65536u : 0u);
    (void)result;
    return ctx->kind == BRENVIK_KIND_DELTA && ctx->buffer_needed != 0 && needed <= BUFFER_CAPACITY
               ? (uint32_t)needed
               : BUFFER_CAPACITY;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool loaded;
    areas on;
    brenvik_context ctx;
    brenvik_result checked;
    brenvik_result fitted;
    brenvik_result applied;
    brenvik_result streamed;
    uint32_t erase_unit = 0;
    if (!loaded) {
        old_length = load_old_image(old_image, sizeof old_image);
        loaded = true;
    }
    /* The context declares the package's own erase unit, or none, by the input. */
    if (size > 32 && (data[size - 2] & 1u) != 0u) {
        erase_unit = (uint32_t)data[28] << 24 | (uint32_t)data[29] << 16 | (uint32_t)data[30] << 8 | data[31];
        erase_unit = (erase_unit & (erase_unit - 1u)) == 0u ? erase_unit : 0u;
    }
    reset_device(&stored_device);
    reset_device(&streamed_device);

    ctx = context_on(&on, &stored_device, data, size, BRENVIK_MIN_BUFFER, erase_unit);
    ctx.buffer_size = buffer_for(&ctx, data, size, false);
    checked = brenvik_check_package(&ctx);
    fitted = brenvik_check_slot(&ctx);
    expect(!ctx.touched, "a check touched the flash");
    applied = brenvik_apply(&ctx);
    expect(!ctx.touched || succeeded(fitted), "the apply touched the flash although the checks failed");
    expect((applied == fitted || (succeeded(fitted) && applied == BRENVIK_E_FINAL_CRC))
               && (checked == BRENVIK_OK || checked == fitted),
           "check_package, check_slot and apply disagree");
    if (succeeded(applied)) {
        expect_new_crc(&ctx, &stored_device);
        expect(brenvik_apply(&ctx) == applied && !ctx.touched, "applying a success again wrote");
    } else if (!succeeded(fitted)) {
        reset_device(&untouched_device);
        expect(memcmp(&untouched_device, &stored_device, sizeof untouched_device) == 0,
               "a refused apply changed the flash");
    }

    ctx = context_on(&on, &streamed_device, data, size, BRENVIK_MIN_BUFFER, erase_unit);
    ctx.buffer_size = buffer_for(&ctx, data, size, true);
    reset_device(&streamed_device);
    streamed = stream_package(&ctx, data, size);
    if (succeeded(streamed)) {
        expect_new_crc(&ctx, &streamed_device);
    }
    if (succeeded(applied)) {
        expect(streamed == applied
                   && memcmp(output_of(&ctx, &streamed_device), output_of(&ctx, &stored_device),
                             ctx.delta.new_length)
                          == 0,
               "the stream and the stored apply end differently");
    }
    return 0;
}
