/*
 * The test firmware: holds an old image, a package brenvik-cli made from it
 * and the new image as constant data, and applies the package to a "flash"
 * slot in RAM as a bootloader would, stored and as a stream. Reports each
 * step and the verdict through semihosting.
 */
#include "brenvik_device.h"
#include "fixture.h"
#include "semihosting.h"

#include <string.h>

#define SLOT_CAPACITY 65536u
#define STREAM_PIECE 100u
#define POWER_CUT_WRITE 3u
#define CHANGED_OLD_BYTE 5000u
#define STACK_PAINT 0xA5u
#define STACK_PAINTED 2048u

static uint8_t slot[SLOT_CAPACITY];
/* One block of the package's 4K blocks, as stream mode needs. */
static uint8_t work_buffer[4096];

typedef struct flash {
    uint32_t writes;
    uint32_t fail_at_write; /* 0: never */
} flash;

static flash slot_flash;
static bool all_passed = true;

static int read_package(void *user, uint32_t offset, uint8_t *data, size_t length)
{
    (void)user;
    memcpy(data, fixture_package + offset, length);
    return 0;
}

static int read_slot(void *user, uint32_t offset, uint8_t *data, size_t length)
{
    (void)user;
    memcpy(data, slot + offset, length);
    return 0;
}

static int write_slot(void *user, uint32_t offset, const uint8_t *data, size_t length)
{
    flash *state = user;
    if (++state->writes == state->fail_at_write) {
        return -1;
    }
    memcpy(slot + offset, data, length);
    return 0;
}

static brenvik_context fresh_context(uint32_t buffer_size)
{
    brenvik_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.read_package = read_package;
    ctx.package_length = fixture_package_length;
    ctx.read_slot = read_slot;
    ctx.write_slot = write_slot;
    ctx.slot_user = &slot_flash;
    ctx.slot_capacity = SLOT_CAPACITY;
    ctx.slot_image_length = fixture_old_image_length;
    ctx.buffer = work_buffer;
    ctx.buffer_size = buffer_size;
    slot_flash.writes = 0;
    slot_flash.fail_at_write = 0;
    return ctx;
}

static void load_old_image(void)
{
    memset(slot, 0xFF, sizeof slot);
    memcpy(slot, fixture_old_image, fixture_old_image_length);
}

static void report(const char *step, bool passed)
{
    host_print(passed ? "firmware: passed: " : "firmware: FAILED: ");
    host_print(step);
    host_print("\n");
    all_passed = all_passed && passed;
}

static bool expect_result(const char *step, brenvik_result got, brenvik_result expected)
{
    report(step, got == expected);
    if (got != expected) {
        host_print("  got ");
        host_print(brenvik_strerror(got));
        host_print("\n");
    }
    return got == expected;
}

/* The slot holds the new image byte for byte, and its CRC is file_crc. */
static void expect_new_image(const char *step, const brenvik_context *ctx)
{
    report(step, memcmp(slot, fixture_new_image, fixture_new_image_length) == 0
                     && brenvik_crc32(0, slot, fixture_new_image_length) == ctx->header.file_crc);
}

static uintptr_t stack_pointer(void)
{
    uintptr_t value;
    __asm__ volatile("mov %0, sp" : "=r"(value));
    return value;
}

/* The stack depth of one apply, callbacks included: paints the free stack
 * below this function's frame and looks how far the apply overwrote it. */
static uint32_t stack_used_by_apply(brenvik_context *ctx, brenvik_result *result)
{
    const uintptr_t top = stack_pointer();
    volatile uint8_t *const bottom = (volatile uint8_t *)(top - STACK_PAINTED);
    uint32_t untouched;
    for (untouched = 0; untouched < STACK_PAINTED; ++untouched) {
        bottom[untouched] = STACK_PAINT;
    }
    *result = brenvik_apply(ctx);
    for (untouched = 0; untouched < STACK_PAINTED && bottom[untouched] == STACK_PAINT; ++untouched) {
    }
    return STACK_PAINTED - untouched;
}

static void apply_stored(void)
{
    brenvik_context ctx = fresh_context(256);
    brenvik_result result;
    uint32_t stack;
    load_old_image();
    expect_result("check the stored package", brenvik_check_package(&ctx), BRENVIK_OK);
    expect_result("check it against the slot", brenvik_check_slot(&ctx), BRENVIK_OK);
    stack = stack_used_by_apply(&ctx, &result);
    expect_result("apply it in place", result, BRENVIK_OK);
    expect_new_image("the slot holds the new image", &ctx);
    host_print("firmware: apply used about ");
    host_print_number(stack);
    host_print(" bytes of stack, callbacks included\n");
}

static void apply_stream(void)
{
    brenvik_context ctx = fresh_context(sizeof work_buffer);
    brenvik_stream stream;
    brenvik_result result;
    uint32_t done;
    load_old_image();
    ctx.read_package = NULL;
    result = brenvik_stream_start(&ctx, &stream);
    for (done = 0; result == BRENVIK_OK && done < fixture_package_length; done += STREAM_PIECE) {
        const uint32_t left = fixture_package_length - done;
        result = brenvik_stream_push(&ctx, &stream, fixture_package + done,
                                     left < STREAM_PIECE ? left : STREAM_PIECE);
    }
    if (result == BRENVIK_OK) {
        result = brenvik_stream_finish(&ctx, &stream);
    }
    expect_result("apply it as a stream", result, BRENVIK_OK);
    expect_new_image("the slot holds the new image after the stream", &ctx);
}

static void refuse_wrong_base(void)
{
    brenvik_context ctx = fresh_context(256);
    load_old_image();
    slot[CHANGED_OLD_BYTE] ^= 0x01u;
    expect_result("refuse the package over another old image", brenvik_apply(&ctx),
                  BRENVIK_E_WRONG_BASE_IMAGE);
    slot[CHANGED_OLD_BYTE] ^= 0x01u;
    report("the slot is untouched",
           slot_flash.writes == 0 && memcmp(slot, fixture_old_image, fixture_old_image_length) == 0);
}

static void resume_after_power_cut(void)
{
    brenvik_context ctx = fresh_context(256);
    load_old_image();
    slot_flash.fail_at_write = POWER_CUT_WRITE;
    expect_result("lose power at the third write", brenvik_apply(&ctx), BRENVIK_E_SLOT_WRITE);
    slot_flash.fail_at_write = 0;
    expect_result("accept the partly applied slot", brenvik_check_slot(&ctx), BRENVIK_OK);
    expect_result("apply again", brenvik_apply(&ctx), BRENVIK_OK);
    expect_new_image("the slot holds the new image after the power cut", &ctx);
}

bool run_firmware_tests(void)
{
    host_print("firmware: Cortex-M3, brenvik_context of ");
    host_print_number(sizeof(brenvik_context));
    host_print(" bytes, brenvik_stream of ");
    host_print_number(sizeof(brenvik_stream));
    host_print(" bytes\n");
    apply_stored();
    apply_stream();
    refuse_wrong_base();
    resume_after_power_cut();
    host_print(all_passed ? "firmware: all passed\n" : "firmware: FAILED\n");
    return all_passed;
}
