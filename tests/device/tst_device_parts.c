/*
 * The device library built without some of its parts (BRENVIK_DELTA,
 * BRENVIK_SIGNATURES or BRENVIK_STREAMS 0; the macros come with the library
 * this program links, one program per configuration): what it keeps applies
 * packages as the whole library does, and a package or a context that needs
 * a part it leaves out is refused with BRENVIK_E_LEFT_OUT before anything is
 * written, never misread as another kind or taken without its signature.
 *
 * Usage: tst_device_parts FIXTURE_FOLDER
 */
#include "check.h"
#include "devicecases.h"
#include "devicetest.h"
#include "ramflash.h"
#if BRENVIK_STREAMS
#include "streampackage.h"
#endif

#include <stdio.h>
#include <stdlib.h>

/* A block package of 4K blocks, and a delta package in place that saves a
 * unit to the scratch area. */
#define BLOCKS "grow_4k_tail_words_restored"
#define DELTA "code_grows"
#define CAPACITY 0x00100000u
#define BUFFER 65536u

static const char *fixture_folder;

typedef struct fixture {
    uint8_t *old_image;
    size_t old_length;
    uint8_t *package;
    size_t package_length;
    uint8_t *signature;
    size_t signature_length;
    uint8_t *reference; /* what brenvik-cli apply gives */
    size_t reference_length;
} fixture;

static fixture load(const char *name)
{
    fixture loaded;
    loaded.old_image = read_fixture(fixture_folder, name, ".old", &loaded.old_length);
    loaded.package = read_fixture(fixture_folder, name, ".pkg", &loaded.package_length);
    loaded.signature = read_fixture(fixture_folder, name, ".pkg.sig", &loaded.signature_length);
    loaded.reference = read_fixture(fixture_folder, name, ".ref", &loaded.reference_length);
    return loaded;
}

static void unload(fixture *loaded)
{
    free(loaded->old_image);
    free(loaded->package);
    free(loaded->signature);
    free(loaded->reference);
}

/* The slot holds the old image, the target and the scratch area (one of the
 * delta package's units) are empty; RAM written over without an erase. */
static void set_up(ram_device *dev, const fixture *loaded)
{
    ram_device_set_up(dev, loaded->package, loaded->package_length, loaded->old_image, loaded->old_length,
                      (uint32_t)loaded->old_length, CAPACITY, find_delta_case(DELTA)->erase_unit, false,
                      BUFFER);
}

static void expect_untouched(const ram_device *dev, const fixture *loaded)
{
    EXPECT(dev->slot.writes + dev->slot.erases + dev->target.writes + dev->target.erases + dev->scratch.writes
                   + dev->scratch.erases
               == 0,
           "an area was written or erased");
    EXPECT(!dev->ctx.report.touched, "the report says touched");
    same_bytes(dev->slot.bytes, loaded->old_image, loaded->old_length, "the slot");
}

static void expect_new_image(const ram_device *dev, const fixture *loaded)
{
    same_bytes(dev->slot.bytes, loaded->reference, loaded->reference_length, "the new image in the slot");
}

/* Checked, checked against the slot and applied, stored; and streamed where
 * the build has streams: each gives expected, the refusals before any write. */
static void expect_every_operation(const fixture *loaded, brenvik_result expected)
{
    ram_device dev;
    set_up(&dev, loaded);
    EXPECT_RESULT(brenvik_check_package(&dev.ctx), expected, "check_package");
    EXPECT_RESULT(brenvik_check_slot(&dev.ctx), expected, "check_slot");
    EXPECT_RESULT(brenvik_apply(&dev.ctx), expected, "apply");
    if (expected == BRENVIK_OK) {
        expect_new_image(&dev, loaded);
    } else {
        expect_untouched(&dev, loaded);
        EXPECT(dev.ctx.report.error_record == BRENVIK_NO_RECORD && dev.ctx.report.error_offset == 0,
               "refused at record %u, offset %u", dev.ctx.report.error_record, dev.ctx.report.error_offset);
    }
    ram_device_tear_down(&dev);
#if BRENVIK_STREAMS
    set_up(&dev, loaded);
    dev.ctx.read_package = NULL;
    EXPECT_RESULT(stream_package(&dev.ctx, loaded->package, loaded->package_length, 1000), expected,
                  "stream");
    if (expected == BRENVIK_OK) {
        expect_new_image(&dev, loaded);
    } else {
        expect_untouched(&dev, loaded);
    }
    ram_device_tear_down(&dev);
#endif
}

/* The block kind is always there. */
static void test_block_package(void)
{
    fixture loaded = load(BLOCKS);
    test_scope("a block package");
    expect_every_operation(&loaded, BRENVIK_OK);
    unload(&loaded);
}

/* A delta package is applied, or refused as of a kind this build leaves out
 * once its magic has been read: the report names the kind. */
static void test_delta_package(void)
{
    fixture loaded = load(DELTA);
    ram_device dev;
    test_scope("a delta package");
    expect_every_operation(&loaded, BRENVIK_DELTA ? BRENVIK_OK : BRENVIK_E_LEFT_OUT);
    set_up(&dev, &loaded);
    brenvik_check_package(&dev.ctx);
    EXPECT(dev.ctx.report.kind == BRENVIK_KIND_DELTA, "the report's kind is %d", (int)dev.ctx.report.kind);
    ram_device_tear_down(&dev);
    unload(&loaded);
}

static unsigned verifier_calls;

static int accept_any(void *user, const uint8_t *statement, uint32_t statement_length,
                      const uint8_t *signature, uint32_t signature_length)
{
    (void)user;
    (void)statement;
    (void)statement_length;
    (void)signature;
    (void)signature_length;
    ++verifier_calls;
    return 0;
}

/* A context that asks for a signature: checked and applied, or, in a build
 * without signatures, refused before the verifier or anything else runs, so
 * that no package is ever taken unsigned where the port asked for a
 * signature. */
static void test_signature_asked_for(void)
{
    fixture loaded = load(BLOCKS);
    ram_device dev;
    test_scope("a context with verify_signature");
    set_up(&dev, &loaded);
    dev.ctx.verify_signature = accept_any;
    dev.ctx.signature = loaded.signature;
    dev.ctx.signature_length = (uint32_t)loaded.signature_length;
    verifier_calls = 0;
    EXPECT_RESULT(brenvik_check_package(&dev.ctx), BRENVIK_SIGNATURES ? BRENVIK_OK : BRENVIK_E_LEFT_OUT,
                  "check_package");
    EXPECT_RESULT(brenvik_apply(&dev.ctx), BRENVIK_SIGNATURES ? BRENVIK_OK : BRENVIK_E_LEFT_OUT, "apply");
    if (BRENVIK_SIGNATURES) {
        EXPECT(verifier_calls == 2 && dev.ctx.report.signed_version == SIGNED_VERSION,
               "%u calls of the verifier, signed version %u", verifier_calls, dev.ctx.report.signed_version);
        expect_new_image(&dev, &loaded);
    } else {
        EXPECT(verifier_calls == 0, "the verifier was called %u times", verifier_calls);
        expect_untouched(&dev, &loaded);
    }
    ram_device_tear_down(&dev);
#if BRENVIK_STREAMS
    /* A stream cannot check a signature, with or without signed packages. */
    set_up(&dev, &loaded);
    dev.ctx.read_package = NULL;
    dev.ctx.verify_signature = accept_any;
    dev.ctx.signature = loaded.signature;
    dev.ctx.signature_length = (uint32_t)loaded.signature_length;
    EXPECT_RESULT(stream_package(&dev.ctx, loaded.package, loaded.package_length, 1000),
                  BRENVIK_E_SIGNED_STREAM, "stream");
    expect_untouched(&dev, &loaded);
    ram_device_tear_down(&dev);
#endif
    unload(&loaded);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s FIXTURE_FOLDER\n", argv[0]);
        return 2;
    }
    fixture_folder = argv[1];
    printf("%s: delta kind %s, signatures %s, streams %s\n", argv[0], BRENVIK_DELTA ? "in" : "out",
           BRENVIK_SIGNATURES ? "in" : "out", BRENVIK_STREAMS ? "in" : "out");
    test_block_package();
    test_delta_package();
    test_signature_asked_for();
    return test_summary(argv[0]);
}
