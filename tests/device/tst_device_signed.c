/*
 * Signed packages on the device library: packages of both kinds that
 * brenvik-cli diff --sign signed (see make_fixtures.c), checked through the
 * porting guide's libsodium callback, which is taken out of docs/DEVICE.md.
 * Every signature that does not hold for the package is refused with its own
 * result by brenvik_check_package, brenvik_check_slot and brenvik_apply
 * before anything is erased or written, on NOR flash with units of 4 KiB; a
 * stream with a signature check is refused before it starts; a signed apply
 * cut short by a power cut at any write or erase goes on when it runs again.
 *
 * Usage: tst_device_signed FIXTURE_FOLDER
 */
#include "guide_signed_example.c" /* taken out of docs/DEVICE.md by check-guide-example.sh */

#include "check.h"
#include "devicecases.h"
#include "devicetest.h"
#include "ramflash.h"
#include "streampackage.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define UNIT 4096u
#define BUFFER_SIZE (128u * 1024u)
#define PUBLIC_KEY_FILE_BYTES 40u
#define PUBLIC_KEY_OFFSET 8u
#define STATEMENT_VERSION 64u
/* The files a case's package is signed in: by diff --sign, with the other key, as the older version. */
#define SIGNED_FILES 3u

static const char *fixture_folder;
static uint8_t owner_public_key[32];

/* One signed case's files. */
typedef struct signed_case {
    const char *name;
    bool delta;
    bool two_slots; /* the new image goes to the target */
    uint8_t *old_image;
    uint8_t *reference; /* brenvik-cli apply's new image */
    uint8_t *package;
    uint8_t *signatures[SIGNED_FILES];
    size_t old_length;
    size_t new_length;
    size_t package_length;
    size_t signature_lengths[SIGNED_FILES];
} signed_case;

static signed_case cases[8];

typedef enum signature_file {
    DIFF_SIGNATURE,       /* NAME.pkg.sig: the owner's, as SIGNED_VERSION */
    OTHER_KEYS_SIGNATURE, /* NAME.other-key.sig: another owner's */
    OLDER_SIGNATURE,      /* NAME.older.sig: the owner's, as OLDER_VERSION */
    SAME_KIND_PACKAGES,   /* the owner's of another package of the same kind */
    OTHER_KIND_PACKAGES,  /* the owner's of a package of the other kind */
    NO_SIGNATURE_FILE     /* none: NULL, length 0 */
} signature_file;

static const char *const signature_endings[SIGNED_FILES] = {".pkg.sig", ".other-key.sig", ".older.sig"};

static void load_case(signed_case *loaded, const char *name)
{
    unsigned index;
    loaded->name = name;
    loaded->old_image = read_fixture(fixture_folder, name, ".old", &loaded->old_length);
    loaded->reference = read_fixture(fixture_folder, name, ".ref", &loaded->new_length);
    loaded->package = read_fixture(fixture_folder, name, ".pkg", &loaded->package_length);
    for (index = 0; index < SIGNED_FILES; ++index) {
        loaded->signatures[index] =
            read_fixture(fixture_folder, name, signature_endings[index], &loaded->signature_lengths[index]);
    }
    loaded->delta = memcmp(loaded->package, "BRND", 4) == 0;
    loaded->two_slots = loaded->delta && loaded->package[5] == BRENVIK_TWO_SLOTS;
}

/* signed_cases lists two of each kind, the block kind's first: the case of
 * the same kind beside each one, and one of the other kind. */
static const signed_case *partner(const signed_case *loaded, signature_file which)
{
    const size_t index = (size_t)(loaded - cases);
    return &cases[which == SAME_KIND_PACKAGES ? index ^ 1u : index ^ 2u];
}

/* A device on NOR flash with erase units of 4 KiB: the slot holds the old
 * image, the target (a delta package's for two slots) and the scratch area
 * are erased. */
typedef ram_device device;

static void set_up(device *dev, const signed_case *loaded, const uint8_t *package, size_t package_length)
{
    const size_t larger = loaded->old_length > loaded->new_length ? loaded->old_length : loaded->new_length;
    const uint32_t capacity = ((uint32_t)larger + 2u * UNIT - 1u) / UNIT * UNIT;
    ram_device_set_up(dev, package, package_length, loaded->old_image, loaded->old_length,
                      (uint32_t)loaded->old_length, capacity, UNIT, true, BUFFER_SIZE);
}

/* The slot holds the old image, the target and the scratch area nothing, and
 * no erase or write was even tried. */
static void expect_untouched(const device *dev, const signed_case *loaded)
{
    device before;
    set_up(&before, loaded, NULL, 0);
    EXPECT(dev->slot.writes + dev->slot.erases + dev->target.writes + dev->target.erases + dev->scratch.writes
                   + dev->scratch.erases
               == 0,
           "%u writes and erases", dev->slot.events);
    EXPECT(!dev->ctx.report.touched && dev->ctx.report.written == 0, "touched %d, %u bytes written",
           dev->ctx.report.touched, dev->ctx.report.written);
    same_bytes(dev->slot.bytes, before.slot.bytes, dev->slot.capacity, "the slot");
    same_bytes(dev->target.bytes, before.target.bytes, dev->target.capacity, "the target");
    same_bytes(dev->scratch.bytes, before.scratch.bytes, dev->scratch.capacity, "the scratch area");
    ram_device_tear_down(&before);
}

/* The new image where the package puts it, as brenvik-cli apply gives it. */
static void expect_new_image(const device *dev, const signed_case *loaded)
{
    same_bytes(loaded->two_slots ? dev->target.bytes : dev->slot.bytes, loaded->reference, loaded->new_length,
               "the new image");
    if (loaded->two_slots) {
        same_bytes(dev->slot.bytes, loaded->old_image, loaded->old_length, "the slot for two slots");
    }
}

/* What the verifiers were handed, and how often. */
static unsigned verifier_calls;
static uint8_t statement_seen[BRENVIK_STATEMENT_BYTES];
static uint8_t signature_seen[BRENVIK_SIGNATURE_BYTES];
static bool lengths_as_expected;

static void note_call(const uint8_t *statement, uint32_t statement_length, const uint8_t *signature,
                      uint32_t signature_length)
{
    ++verifier_calls;
    lengths_as_expected =
        statement_length == BRENVIK_STATEMENT_BYTES && signature_length == BRENVIK_SIGNATURE_BYTES;
    if (lengths_as_expected) {
        memcpy(statement_seen, statement, statement_length);
        memcpy(signature_seen, signature, signature_length);
    }
}

/* The guide's libsodium check, counted. */
static int verify_counted(void *user, const uint8_t *statement, uint32_t statement_length,
                          const uint8_t *signature, uint32_t signature_length)
{
    note_call(statement, statement_length, signature, signature_length);
    return verify_with_libsodium(user, statement, statement_length, signature, signature_length);
}

/* A verifier that accepts every signature: what the library checks itself. */
static int accept_any(void *user, const uint8_t *statement, uint32_t statement_length,
                      const uint8_t *signature, uint32_t signature_length)
{
    (void)user;
    note_call(statement, statement_length, signature, signature_length);
    return 0;
}

typedef enum verifier {
    LIBSODIUM, /* the guide's */
    ANY,       /* accept_any */
    NONE       /* no verify_signature: the other fields are not looked at */
} verifier;

typedef enum change {
    AS_SIGNED,
    PACKAGE_XOR,   /* the package's byte at (AT_END: the last) flips the bits of value */
    SIGNATURE_XOR, /* the signature file's byte at flips the bits of value */
    CUT_TO,        /* the signature file ends after at bytes */
    BYTE_ADDED,    /* a byte follows the signature file's */
    IMAGE_LONGER   /* slot_image_length says the slot's image is a byte longer */
} change;

#define AT_END 0xFFFFFFFFu
#define BOTH_KINDS false
#define BLOCKS_ONLY true

typedef struct signed_row {
    const char *name;
    signature_file file;
    change what;
    uint32_t at;
    uint8_t value;
    verifier which;
    uint32_t minimum_version;
    bool blocks_only;
    brenvik_result expected;
    uint32_t error_offset; /* BRENVIK_E_STATEMENT_MISMATCH: the statement's field */
} signed_row;

/* clang-format off */
static const signed_row signed_rows[] = {
    /* name                                         file          change         at      value verifier   min  kinds        expected                          offset */
    {"signed by diff --sign",                       DIFF_SIGNATURE,      AS_SIGNED,     0,      0,    LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_OK,                       0},
    {"older version, minimum as old",               OLDER_SIGNATURE,        AS_SIGNED,     0,      0,    LIBSODIUM, 4,   BOTH_KINDS,  BRENVIK_OK,                       0},
    {"no minimum",                                  DIFF_SIGNATURE,      AS_SIGNED,     0,      0,    LIBSODIUM, 0,   BOTH_KINDS,  BRENVIK_OK,                       0},
    {"no verifier: the signature is not looked at", NO_SIGNATURE_FILE, AS_SIGNED,     0,      0,    NONE,      9,   BOTH_KINDS,  BRENVIK_OK,                       0},
    {"another owner's key",                         OTHER_KEYS_SIGNATURE,    AS_SIGNED,     0,      0,    LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_SIGNATURE_REFUSED,      0},
    {"package: a bit of its magic",                 DIFF_SIGNATURE,      PACKAGE_XOR,   0,      0x01, LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_STATEMENT_MISMATCH,     8},
    {"package: a bit of byte 100",                  DIFF_SIGNATURE,      PACKAGE_XOR,   100,    0x10, LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_STATEMENT_MISMATCH,     16},
    {"package: a bit of its last byte",             DIFF_SIGNATURE,      PACKAGE_XOR,   AT_END, 0x80, LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_STATEMENT_MISMATCH,     16},
    {"statement: a bit of its magic",               DIFF_SIGNATURE,      SIGNATURE_XOR, 0,      0x01, LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_SIGNATURE_FORMAT,       0},
    {"statement: a bit of its format",              DIFF_SIGNATURE,      SIGNATURE_XOR, 7,      0x02, LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_SIGNATURE_FORMAT,       0},
    {"statement: no kind's magic",                  DIFF_SIGNATURE,      SIGNATURE_XOR, 11,     0x01, LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_SIGNATURE_FORMAT,       0},
    {"statement: the other kind's magic",           DIFF_SIGNATURE,      SIGNATURE_XOR, 11,     0x12, LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_SIGNATURE_REFUSED,      0},
    {"statement: a bit of the package length",      DIFF_SIGNATURE,      SIGNATURE_XOR, 15,     0x01, LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_SIGNATURE_REFUSED,      0},
    {"statement: a bit of the SHA-256",             DIFF_SIGNATURE,      SIGNATURE_XOR, 30,     0x04, LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_SIGNATURE_REFUSED,      0},
    {"statement: a bit of old_crc",                 DIFF_SIGNATURE,      SIGNATURE_XOR, 55,     0x01, LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_SIGNATURE_REFUSED,      0},
    {"statement: a bit of the version",             DIFF_SIGNATURE,      SIGNATURE_XOR, 67,     0x08, LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_SIGNATURE_REFUSED,      0},
    {"statement: a bit of the key id",              DIFF_SIGNATURE,      SIGNATURE_XOR, 75,     0x01, LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_SIGNATURE_REFUSED,      0},
    {"signature: a bit of its first byte",          DIFF_SIGNATURE,      SIGNATURE_XOR, 76,     0x01, LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_SIGNATURE_REFUSED,      0},
    {"signature: a bit of its last byte",           DIFF_SIGNATURE,      SIGNATURE_XOR, 139,    0x40, LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_SIGNATURE_REFUSED,      0},
    {"signature: a byte short",                     DIFF_SIGNATURE,      CUT_TO,        139,    0,    LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_SIGNATURE_FORMAT,       0},
    {"signature: the statement alone",              DIFF_SIGNATURE,      CUT_TO,        76,     0,    LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_SIGNATURE_FORMAT,       0},
    {"signature: empty",                            DIFF_SIGNATURE,      CUT_TO,        0,      0,    LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_NO_SIGNATURE,           0},
    {"signature: a byte too many",                  DIFF_SIGNATURE,      BYTE_ADDED,    0,      0,    LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_SIGNATURE_FORMAT,       0},
    {"no signature with a public key",              NO_SIGNATURE_FILE, AS_SIGNED,     0,      0,    LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_NO_SIGNATURE,           0},
    {"the statement of another package",            SAME_KIND_PACKAGES,    AS_SIGNED,     0,      0,    LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_STATEMENT_MISMATCH,     12},
    {"the statement of a package of the other kind", OTHER_KIND_PACKAGES,  AS_SIGNED,     0,      0,    LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_STATEMENT_MISMATCH,     8},
    {"an older version replayed",                   OLDER_SIGNATURE,        AS_SIGNED,     0,      0,    LIBSODIUM, 5,   BOTH_KINDS,  BRENVIK_E_MINIMUM_VERSION,        0},
    {"the version below the minimum",               DIFF_SIGNATURE,      AS_SIGNED,     0,      0,    LIBSODIUM, 6,   BOTH_KINDS,  BRENVIK_E_MINIMUM_VERSION,        0},
    {"the highest minimum",                         DIFF_SIGNATURE,      AS_SIGNED,     0,      0,    LIBSODIUM, 0xFFFFFFFFu, BOTH_KINDS, BRENVIK_E_MINIMUM_VERSION, 0},
    {"the slot's image a byte longer than signed",  DIFF_SIGNATURE,      IMAGE_LONGER,  0,      0,    LIBSODIUM, 5,   BLOCKS_ONLY, BRENVIK_E_STATEMENT_MISMATCH,     48},
    /* What the library checks itself, whatever the verifier says. */
    {"accepted: the other kind's magic",            DIFF_SIGNATURE,      SIGNATURE_XOR, 11,     0x12, ANY,       5,   BOTH_KINDS,  BRENVIK_E_STATEMENT_MISMATCH,     8},
    {"accepted: another package length",            DIFF_SIGNATURE,      SIGNATURE_XOR, 15,     0x01, ANY,       5,   BOTH_KINDS,  BRENVIK_E_STATEMENT_MISMATCH,     12},
    {"accepted: another SHA-256",                   DIFF_SIGNATURE,      SIGNATURE_XOR, 47,     0x01, ANY,       5,   BOTH_KINDS,  BRENVIK_E_STATEMENT_MISMATCH,     16},
    {"accepted: another old length",                DIFF_SIGNATURE,      SIGNATURE_XOR, 51,     0x01, ANY,       5,   BOTH_KINDS,  BRENVIK_E_STATEMENT_MISMATCH,     48},
    {"accepted: another new length",                DIFF_SIGNATURE,      SIGNATURE_XOR, 59,     0x01, ANY,       5,   BOTH_KINDS,  BRENVIK_E_STATEMENT_MISMATCH,     56},
    {"accepted: another new CRC",                   DIFF_SIGNATURE,      SIGNATURE_XOR, 63,     0x01, ANY,       5,   BOTH_KINDS,  BRENVIK_E_STATEMENT_MISMATCH,     60},
    {"accepted: a lower version",                   DIFF_SIGNATURE,      SIGNATURE_XOR, 67,     0x04, ANY,       5,   BOTH_KINDS,  BRENVIK_E_MINIMUM_VERSION,        0},
    {"accepted: the statement of another package",  SAME_KIND_PACKAGES,    AS_SIGNED,     0,      0,    ANY,       5,   BOTH_KINDS,  BRENVIK_E_STATEMENT_MISMATCH,     12},
};
/* clang-format on */

/* The row's signature file, allocated (at least a byte), its length in *length. */
static uint8_t *signature_for(const signed_case *loaded, const signed_row *row, size_t *length)
{
    const signed_case *owner = row->file == SAME_KIND_PACKAGES || row->file == OTHER_KIND_PACKAGES
                                   ? partner(loaded, row->file)
                                   : loaded;
    const unsigned index = row->file == OTHER_KEYS_SIGNATURE ? 1u : row->file == OLDER_SIGNATURE ? 2u : 0u;
    uint8_t *bytes = checked_malloc(owner->signature_lengths[index] + 1u);
    *length = row->file == NO_SIGNATURE_FILE ? 0u : owner->signature_lengths[index];
    memcpy(bytes, owner->signatures[index], owner->signature_lengths[index]);
    if (row->what == SIGNATURE_XOR) {
        bytes[row->at] ^= row->value;
    } else if (row->what == CUT_TO) {
        *length = row->at;
    } else if (row->what == BYTE_ADDED) {
        bytes[(*length)++] = 0;
    }
    return bytes;
}

static uint8_t *package_for(const signed_case *loaded, const signed_row *row)
{
    uint8_t *bytes = checked_malloc(loaded->package_length);
    memcpy(bytes, loaded->package, loaded->package_length);
    if (row->what == PACKAGE_XOR) {
        bytes[row->at == AT_END ? loaded->package_length - 1u : row->at] ^= row->value;
    }
    return bytes;
}

/* The context's signature fields as the row asks. */
static void require(brenvik_context *ctx, const signed_row *row, const uint8_t *signature, size_t length)
{
    require_signature(ctx, owner_public_key, row->file == NO_SIGNATURE_FILE ? NULL : signature,
                      (uint32_t)length, row->minimum_version);
    ctx->verify_signature = row->which == LIBSODIUM ? verify_counted : row->which == ANY ? accept_any : NULL;
}

/* Where the library stopped: the statement's field for a mismatch, nothing
 * else for any other refusal; the version it found, once the statement
 * matched; and the verifier, called once with the file's statement and
 * signature, and only once the file had their format. */
static void expect_details(const brenvik_context *ctx, const signed_row *row, const uint8_t *signature,
                           size_t length, brenvik_result result)
{
    const bool formatted =
        row->which != NONE && result != BRENVIK_E_NO_SIGNATURE && result != BRENVIK_E_SIGNATURE_FORMAT;
    const bool matched = row->which != NONE && (result == BRENVIK_OK || result == BRENVIK_E_MINIMUM_VERSION);
    const uint32_t version = matched ? get_big_endian(signature + STATEMENT_VERSION) : 0u;
    EXPECT(result != row->expected
               || (ctx->report.error_record == BRENVIK_NO_RECORD
                   && ctx->report.error_offset == row->error_offset),
           "error at record %u, offset %u; expected offset %u", ctx->report.error_record,
           ctx->report.error_offset, row->error_offset);
    EXPECT(ctx->report.signed_version == version, "signed_version %u, expected %u",
           ctx->report.signed_version, version);
    /* The guide's libsodium check refuses with libsodium's -1, which the caller gets back. */
    EXPECT(ctx->report.callback_error == (result == BRENVIK_E_SIGNATURE_REFUSED ? -1 : 0),
           "callback_error %d", ctx->report.callback_error);
    EXPECT(verifier_calls == (formatted ? 1u : 0u), "the verifier was called %u times", verifier_calls);
    if (formatted && length == BRENVIK_SIGNATURE_FILE_BYTES) {
        EXPECT(lengths_as_expected, "the verifier was given other lengths than 76 and 64");
        same_bytes(statement_seen, signature, BRENVIK_STATEMENT_BYTES,
                   "the statement the verifier was given");
        same_bytes(signature_seen, signature + BRENVIK_STATEMENT_BYTES, BRENVIK_SIGNATURE_BYTES,
                   "the signature the verifier was given");
    }
}

/* Runs test with every row of a table (count rows of size bytes) on every signed case. */
static void on_every_case(const void *rows, size_t count, size_t size,
                          void (*test)(const void *row, const signed_case *loaded))
{
    size_t row_index;
    size_t case_index;
    for (row_index = 0; row_index < count; ++row_index) {
        for (case_index = 0; case_index < signed_case_count; ++case_index) {
            test((const uint8_t *)rows + row_index * size, &cases[case_index]);
        }
    }
}

/* The row on a signed case: the three stored calls give its result, a
 * refusal leaves every area untouched and an acceptance gives the new image;
 * a stream is refused before it starts wherever a verifier is set. */
static void test_signed_row(const void *which, const signed_case *loaded)
{
    const signed_row *row = which;
    size_t length;
    uint8_t *signature;
    uint8_t *package;
    device dev;
    brenvik_context set;
    brenvik_result result;
    if (row->blocks_only && loaded->delta) {
        return;
    }
    test_scope("%s: %s", loaded->name, row->name);
    signature = signature_for(loaded, row, &length);
    package = package_for(loaded, row);
    set_up(&dev, loaded, package, loaded->package_length);
    require(&dev.ctx, row, signature, length);
    dev.ctx.slot_image_length += row->what == IMAGE_LONGER ? 1u : 0u;
    set = dev.ctx;

    verifier_calls = 0;
    EXPECT_RESULT(brenvik_check_package(&dev.ctx), row->expected, "check_package");
    verifier_calls = 0;
    EXPECT_RESULT(brenvik_check_slot(&dev.ctx), row->expected, "check_slot");
    verifier_calls = 0;
    result = brenvik_apply(&dev.ctx);
    EXPECT_RESULT(result, row->expected, "apply");
    only_report_changed(&dev.ctx, &set, "the context after the checks and the apply");
    expect_details(&dev.ctx, row, signature, length, result);
    if (row->expected == BRENVIK_OK) {
        expect_new_image(&dev, loaded);
    } else {
        expect_untouched(&dev, loaded);
    }
    ram_device_tear_down(&dev);

    set_up(&dev, loaded, NULL, 0);
    dev.ctx.read_package = NULL;
    require(&dev.ctx, row, signature, length);
    verifier_calls = 0;
    result = stream_package(&dev.ctx, package, loaded->package_length, 1000);
    EXPECT_RESULT(result, row->which == NONE ? BRENVIK_OK : BRENVIK_E_SIGNED_STREAM, "stream");
    EXPECT(verifier_calls == 0, "the stream called the verifier");
    if (row->which != NONE) {
        expect_untouched(&dev, loaded);
    }
    ram_device_tear_down(&dev);
    free(signature);
    free(package);
}

typedef struct buffer_row {
    const char *name;
    uint32_t buffer_size;
    uint32_t failing_read; /* the package's read that fails, from 0; NEVER */
    brenvik_result blocks;
    brenvik_result delta;
} buffer_row;

/* clang-format off */
static const buffer_row buffer_rows[] = {
    /* name                                  buffer                          failing read  blocks                  delta */
    {"a buffer below the signed smallest",   BRENVIK_MIN_SIGNED_BUFFER - 1u, NEVER,        BRENVIK_E_BAD_CONTEXT,  BRENVIK_E_BAD_CONTEXT},
    {"the signed smallest buffer",           BRENVIK_MIN_SIGNED_BUFFER,      NEVER,        BRENVIK_OK,             BRENVIK_E_BUFFER_TOO_SMALL},
    {"the package's first read fails",       BUFFER_SIZE,                    0,            BRENVIK_E_PACKAGE_READ, BRENVIK_E_PACKAGE_READ},
    {"a read of the hash in pieces fails",   BRENVIK_MIN_SIGNED_BUFFER,      1,            BRENVIK_E_PACKAGE_READ, BRENVIK_E_PACKAGE_READ},
};
/* clang-format on */

/* The buffer holds the hash's state and the package in pieces as it is
 * hashed: the smallest one hashes every signed case's package in more than
 * one, and a read of the package that fails meanwhile refuses it untouched. */
static void test_buffer_row(const void *which, const signed_case *loaded)
{
    const buffer_row *row = which;
    const brenvik_result expected = loaded->delta ? row->delta : row->blocks;
    device dev;
    test_scope("%s: %s", loaded->name, row->name);
    set_up(&dev, loaded, loaded->package, loaded->package_length);
    require_signature(&dev.ctx, owner_public_key, loaded->signatures[0],
                      (uint32_t)loaded->signature_lengths[0], SIGNED_VERSION);
    dev.ctx.buffer_size = row->buffer_size;
    dev.package.fail_read_at = row->failing_read;
    EXPECT_RESULT(brenvik_apply(&dev.ctx), expected, "apply");
    if (expected == BRENVIK_OK) {
        expect_new_image(&dev, loaded);
    } else {
        expect_untouched(&dev, loaded);
    }
    ram_device_tear_down(&dev);
}

/* A signed apply cut short at every write and erase, each in turn, then run
 * again with its signature: the slot then holds part of the new image, not
 * the old image the statement describes, and the apply goes on to the end. */
static void test_power_cuts(void)
{
    size_t case_index;
    for (case_index = 0; case_index < signed_case_count; ++case_index) {
        const signed_case *loaded = &cases[case_index];
        uint32_t cut;
        bool finished = false;
        for (cut = 0; !finished; ++cut) {
            device dev;
            brenvik_result result;
            test_scope("%s: power cut at write or erase %u", loaded->name, cut);
            set_up(&dev, loaded, loaded->package, loaded->package_length);
            require_signature(&dev.ctx, owner_public_key, loaded->signatures[0],
                              (uint32_t)loaded->signature_lengths[0], SIGNED_VERSION);
            dev.slot.cut_at = cut;
            result = brenvik_apply(&dev.ctx);
            finished = !dev.slot.powered_off;
            EXPECT(finished ? result == BRENVIK_OK : dev.ctx.report.touched, "cut short: %s, touched %d",
                   brenvik_strerror(result), dev.ctx.report.touched);
            dev.slot.powered_off = false;
            dev.slot.cut_at = NEVER;
            EXPECT_RESULT(brenvik_apply(&dev.ctx), BRENVIK_OK, "applied again");
            EXPECT(dev.ctx.report.signed_version == SIGNED_VERSION, "signed_version %u",
                   dev.ctx.report.signed_version);
            expect_new_image(&dev, loaded);
            ram_device_tear_down(&dev);
        }
    }
}

int main(int argc, char **argv)
{
    size_t index;
    size_t length;
    uint8_t *public_key;
    if (argc != 2 || signed_case_count > sizeof cases / sizeof cases[0]) {
        fprintf(stderr, "usage: %s FIXTURE_FOLDER\n", argv[0]);
        return 2;
    }
    if (sodium_init() < 0) {
        fprintf(stderr, "%s: libsodium cannot start\n", argv[0]);
        return 2;
    }
    fixture_folder = argv[1];
    public_key = read_fixture(fixture_folder, OWNER_KEY, ".public", &length);
    if (length != PUBLIC_KEY_FILE_BYTES) {
        fprintf(stderr, "%s: %s.public is not a public key file\n", argv[0], OWNER_KEY);
        return 2;
    }
    memcpy(owner_public_key, public_key + PUBLIC_KEY_OFFSET, sizeof owner_public_key);
    free(public_key);
    for (index = 0; index < signed_case_count; ++index) {
        load_case(&cases[index], signed_cases[index]);
    }
    test_scope("the signed cases");
    for (index = 0; index < signed_case_count; ++index) {
        const signed_case *same = partner(&cases[index], SAME_KIND_PACKAGES);
        EXPECT(cases[index].delta == (index >= 2) && same->delta == cases[index].delta
                   && same->package_length != cases[index].package_length,
               "%s: signed_cases lists two cases of each kind, the block kind's first, of other lengths",
               cases[index].name);
    }
    on_every_case(signed_rows, sizeof signed_rows / sizeof signed_rows[0], sizeof signed_rows[0],
                  test_signed_row);
    on_every_case(buffer_rows, sizeof buffer_rows / sizeof buffer_rows[0], sizeof buffer_rows[0],
                  test_buffer_row);
    test_power_cuts();
    return test_summary(argv[0]);
}
