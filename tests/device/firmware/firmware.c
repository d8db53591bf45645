/*
 * The test firmware: holds, for each kind of package, an old image, a
 * package brenvik-cli made from it and the new image as constant data, and
 * applies the package to a "flash" slot in RAM as a bootloader would, stored
 * and as a stream; the delta kind in place, over a real Thumb-2 pair whose
 * calls and pointers move, with a scratch area and erases. Reports each step
 * and the verdict through semihosting. A library built without some of its
 * parts (the macros come with its target) runs what it keeps, and must refuse
 * what needs a part it leaves out.
 */
#include "brenvik_device.h"
#include "fixture.h"
#include "semihosting.h"

#include <string.h>

#define SLOT_CAPACITY 131072u
#define STREAM_PIECE 100u
#define POWER_CUT_WRITE 3u
#define DELTA_POWER_CUT_WRITE 5u
#define CHANGED_OLD_BYTE 5000u
#define DELTA_UNIT 4096u
#define STACK_PAINT 0xA5u
#define STACK_PAINTED 2048u

static uint8_t slot[SLOT_CAPACITY];
static uint8_t scratch[DELTA_UNIT];
/* One block of the package's 4K blocks, as stream mode needs; for the delta
 * kind, the decoder's probabilities and work space, and in a stream a second
 * copy of the probabilities and each whole segment. */
static uint8_t work_buffer[20480];

/* An area of "flash" in RAM: a write fails where the test says, as power lost. */
typedef struct flash {
    uint8_t *bytes;
    uint32_t writes;
    uint32_t fail_at_write; /* 0: never */
} flash;

static flash slot_flash = {slot, 0, 0};
static flash scratch_flash = {scratch, 0, 0};
static bool all_passed = true;

static int read_package(void *user, uint32_t offset, uint8_t *data, uint32_t length)
{
    memcpy(data, (const uint8_t *)user + offset, length);
    return 0;
}

static int read_flash(void *user, uint32_t offset, uint8_t *data, uint32_t length)
{
    memcpy(data, ((flash *)user)->bytes + offset, length);
    return 0;
}

static int write_flash(void *user, uint32_t offset, const uint8_t *data, uint32_t length)
{
    flash *area = user;
    if (++area->writes == area->fail_at_write) {
        return -1;
    }
    memcpy(area->bytes + offset, data, length);
    return 0;
}

static int erase_flash(void *user, uint32_t offset, uint32_t length)
{
    memset(((flash *)user)->bytes + offset, 0xFF, length);
    return 0;
}

/* A context over the slot and the scratch area for a package, the buffer's
 * first buffer_size bytes for its work. */
static brenvik_context context_for(const uint8_t *package, uint32_t package_length, uint32_t old_length,
                                   uint32_t buffer_size)
{
    brenvik_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.read_package = read_package;
    ctx.package_user = (void *)(uintptr_t)package;
    ctx.package_length = package_length;
    ctx.slot.read = read_flash;
    ctx.slot.write = write_flash;
    ctx.slot.user = &slot_flash;
    ctx.slot.capacity = SLOT_CAPACITY;
    ctx.slot_image_length = old_length;
    ctx.scratch.read = read_flash;
    ctx.scratch.write = write_flash;
    ctx.scratch.erase = erase_flash;
    ctx.scratch.user = &scratch_flash;
    ctx.scratch.capacity = sizeof scratch;
    ctx.buffer = work_buffer;
    ctx.buffer_size = buffer_size;
    slot_flash.writes = 0;
    slot_flash.fail_at_write = 0;
    return ctx;
}

static brenvik_context fresh_context(uint32_t buffer_size)
{
    return context_for(fixture_package, fixture_package_length, fixture_old_image_length, buffer_size);
}

/* The delta kind's, on flash erased in the package's units of 4 KiB. */
static brenvik_context delta_context(uint32_t buffer_size)
{
    brenvik_context ctx =
        context_for(delta_package, delta_package_length, delta_old_image_length, buffer_size);
    ctx.slot.erase = erase_flash;
    ctx.erase_unit = DELTA_UNIT;
    return ctx;
}

static void load_image(const uint8_t *image, uint32_t length)
{
    memset(slot, 0xFF, sizeof slot);
    memcpy(slot, image, length);
}

static void load_old_image(void)
{
    load_image(fixture_old_image, fixture_old_image_length);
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

/* The slot holds the new image byte for byte, and its CRC is the header's. */
static void expect_image(const char *step, const brenvik_context *ctx, const uint8_t *image, uint32_t length)
{
    report(step,
           memcmp(slot, image, length) == 0 && brenvik_crc32(0, slot, length) == ctx->report.header.file_crc);
}

static void expect_new_image(const char *step, const brenvik_context *ctx)
{
    expect_image(step, ctx, fixture_new_image, fixture_new_image_length);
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

#if BRENVIK_STREAMS
/* Pushes the package in pieces, as they come over a link. */
static brenvik_result stream_package(brenvik_context *ctx, const uint8_t *package, uint32_t length)
{
    brenvik_stream stream;
    brenvik_result result;
    uint32_t done;
    ctx->read_package = NULL;
    result = brenvik_stream_start(ctx, &stream);
    for (done = 0; result == BRENVIK_OK && done < length; done += STREAM_PIECE) {
        const uint32_t left = length - done;
        result = brenvik_stream_push(ctx, &stream, package + done, left < STREAM_PIECE ? left : STREAM_PIECE);
    }
    return result == BRENVIK_OK ? brenvik_stream_finish(ctx, &stream) : result;
}

static void apply_stream(void)
{
    brenvik_context ctx = fresh_context(4096);
    load_old_image();
    expect_result("apply it as a stream", stream_package(&ctx, fixture_package, fixture_package_length),
                  BRENVIK_OK);
    expect_new_image("the slot holds the new image after the stream", &ctx);
}
#endif

#if BRENVIK_DELTA
/* The delta kind in place: checked, applied with the least buffer it needs,
 * applied again finding every piece done, streamed, refused over another
 * old image, and resumed after a power cut. */
static void apply_delta(void)
{
    brenvik_context ctx = delta_context(72);
    brenvik_result result;
    uint32_t stack;
    load_image(delta_old_image, delta_old_image_length);
    expect_result("delta: learn the buffer it needs", brenvik_check_package(&ctx),
                  BRENVIK_E_BUFFER_TOO_SMALL);
    ctx = delta_context(ctx.report.buffer_needed);
    expect_result("delta: check it against the slot", brenvik_check_slot(&ctx), BRENVIK_OK);
    stack = stack_used_by_apply(&ctx, &result);
    expect_result("delta: apply it in place", result, BRENVIK_OK);
    expect_image("delta: the slot holds the new image", &ctx, delta_new_image, delta_new_image_length);
    expect_result("delta: apply it again", brenvik_apply(&ctx), BRENVIK_OK);
    report("delta: every piece was found done, nothing written",
           !ctx.report.touched && ctx.report.pieces_done != 0);
    host_print("firmware: delta apply used about ");
    host_print_number(stack);
    host_print(" bytes of stack, callbacks included, and a buffer of ");
    host_print_number(ctx.buffer_size);
    host_print(" bytes\n");

#if BRENVIK_STREAMS
    ctx = delta_context(sizeof work_buffer);
    load_image(delta_old_image, delta_old_image_length);
    expect_result("delta: apply it as a stream", stream_package(&ctx, delta_package, delta_package_length),
                  BRENVIK_OK);
    expect_image("delta: the slot holds the new image after the stream", &ctx, delta_new_image,
                 delta_new_image_length);
#endif

    ctx = delta_context(sizeof work_buffer);
    load_image(delta_old_image, delta_old_image_length);
    slot[CHANGED_OLD_BYTE] ^= 0x01u;
    expect_result("delta: refuse it over another old image", brenvik_apply(&ctx), BRENVIK_E_WRONG_BASE_IMAGE);
    report("delta: the slot is untouched", !ctx.report.touched && slot_flash.writes == 0);

    ctx = delta_context(sizeof work_buffer);
    load_image(delta_old_image, delta_old_image_length);
    slot_flash.fail_at_write = DELTA_POWER_CUT_WRITE;
    expect_result("delta: lose power at a write", brenvik_apply(&ctx), BRENVIK_E_SLOT_WRITE);
    slot_flash.fail_at_write = 0;
    expect_result("delta: accept the partly applied slot", brenvik_check_slot(&ctx), BRENVIK_OK);
    expect_result("delta: apply again", brenvik_apply(&ctx), BRENVIK_OK);
    expect_image("delta: the slot holds the new image after the power cut", &ctx, delta_new_image,
                 delta_new_image_length);
}
#else
/* A library without the delta kind refuses its package untouched. */
static void refuse_delta(void)
{
    brenvik_context ctx = delta_context(sizeof work_buffer);
    load_image(delta_old_image, delta_old_image_length);
    expect_result("delta: refuse the package, the kind left out", brenvik_apply(&ctx), BRENVIK_E_LEFT_OUT);
    report("delta: the slot is untouched", !ctx.report.touched && slot_flash.writes == 0);
}
#endif

#if !BRENVIK_SIGNATURES
/* A verifier the library must not call: it would take any signature. */
static int verifier_not_to_call(void *user, const uint8_t *statement, uint32_t statement_length,
                                const uint8_t *signature, uint32_t signature_length)
{
    bool *called = user;
    (void)statement;
    (void)statement_length;
    (void)signature;
    (void)signature_length;
    *called = true;
    return 0;
}

/* A library without signed packages never takes a package unsigned where
 * the context asks for a signature. */
static void refuse_signature_check(void)
{
    static const uint8_t signature[BRENVIK_SIGNATURE_FILE_BYTES] = {0};
    brenvik_context ctx = fresh_context(256);
    bool called = false;
    load_old_image();
    ctx.verify_signature = verifier_not_to_call;
    ctx.verify_user = &called;
    ctx.signature = signature;
    ctx.signature_length = sizeof signature;
    expect_result("refuse a context that asks for a signature, signatures left out", brenvik_apply(&ctx),
                  BRENVIK_E_LEFT_OUT);
    report("the verifier was not called, the slot is untouched", !called && slot_flash.writes == 0);
}
#endif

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
    host_print(" bytes; delta kind, signatures, streams: ");
    host_print(BRENVIK_DELTA ? "in, " : "out, ");
    host_print(BRENVIK_SIGNATURES ? "in, " : "out, ");
    host_print(BRENVIK_STREAMS ? "in\n" : "out\n");
    apply_stored();
#if BRENVIK_STREAMS
    apply_stream();
#endif
    refuse_wrong_base();
    resume_after_power_cut();
#if BRENVIK_DELTA
    apply_delta();
#else
    refuse_delta();
#endif
#if !BRENVIK_SIGNATURES
    refuse_signature_check();
#endif
    host_print(all_passed ? "firmware: all passed\n" : "firmware: FAILED\n");
    return all_passed;
}
