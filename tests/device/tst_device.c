/*
 * The device library against packages that brenvik-cli made (see
 * make_fixtures.c): every case applied with several work buffers and as a
 * stream, damaged packages refused before the first write, power lost at
 * every write, and failing callbacks.
 *
 * Usage: tst_device FIXTURE_FOLDER [ERASE_UNIT]
 * Without ERASE_UNIT the slot is RAM, written over without an erase unless a
 * test erases (then it is NOR flash erased byte for byte); with 4096 or
 * 131072 it is NOR flash erased in units of that many bytes.
 */
#include "brenvik_device.h"
#include "check.h"
#include "devicecases.h"
#include "devicetest.h"
#include "ramflash.h"
#include "streampackage.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define HEADER_SIZE 32u
#define RECORD_HEADER_SIZE 16u
#define WORDS_OFFSET 372u
#define WORDS_END 384u
#define LARGEST_BLOCK 131072u
/* Room after the larger image, to see that nothing is written there. */
#define SLOT_SPARE 4096u

static const char *fixture_folder;

#define GROW "grow_4k_tail_words_restored"

/* The flash the suite runs on, and what its tests of one package apply. */
typedef struct flash_kind {
    uint32_t erase_unit;   /* 0: RAM */
    const char *base;      /* the case of the power cuts, the failing callbacks and the stream tests:
                              one whose records fit the erase unit */
    uint32_t small_buffer; /* the smallest work buffer with which their runs stay short */
} flash_kind;

static const flash_kind flash_kinds[] = {
    {0, GROW, BRENVIK_MIN_BUFFER},
    {4096, GROW, BRENVIK_MIN_BUFFER},
    {131072, "shrink_128k_tail_words_restored", 4096},
};

static const flash_kind *flash;

/* One case's files. */
typedef struct loaded_case {
    const device_case *pair;
    uint8_t *old_image;
    uint8_t *new_image;
    uint8_t *package;
    uint8_t *reference;
    size_t package_length;
    uint8_t *expected;         /* the new image as the device ends up with it */
    uint32_t block_size;       /* the length of the package's first whole block; 0 without one */
    uint32_t off_units;        /* the first record that the erase unit does not fit; NEVER */
    uint32_t off_units_header; /* the package offset of its header */
} loaded_case;

/* As EXPECT_RESULT, where the package may not fit the suite's erase unit: the
 * library may then refuse it at its first record off the units before it
 * comes to the failure expected, and name that record. */
#define EXPECT_REFUSAL(got, expected, ctx, base, what)                                                       \
    expect_refusal((got), (expected), (ctx), (base), (what), __FILE__, __LINE__)

static bool expect_refusal(brenvik_result got, brenvik_result expected, const brenvik_context *ctx,
                           const loaded_case *base, const char *what, const char *file, int line)
{
    if (got == BRENVIK_E_ERASE_UNIT && base->off_units != NEVER) {
        return test_expect(ctx->report.error_record == base->off_units
                               && ctx->report.error_offset == base->off_units_header,
                           file, line, "%s: refused for the erase unit at record %u, offset %u", what,
                           ctx->report.error_record, ctx->report.error_offset);
    }
    return expect_result(got, expected, what, file, line);
}

/* Where each record's header starts; positions[count] is the end of the area. */
typedef struct layout {
    uint32_t count;
    uint32_t positions[16];
} layout;

static layout layout_of(const uint8_t *package, size_t length)
{
    layout found;
    uint32_t position = HEADER_SIZE;
    found.count = 0;
    while (position < length && found.count < 15) {
        found.positions[found.count++] = position;
        position += RECORD_HEADER_SIZE + get_big_endian(package + position + 4);
    }
    found.positions[found.count] = position;
    return found;
}

/* The writes an apply makes with a buffer of buffer_size bytes, as
 * docs/DEVICE.md gives them: each record in pieces of the buffer's size. */
static uint32_t writes_for(const uint8_t *package, size_t length, uint32_t buffer_size)
{
    const layout records = layout_of(package, length);
    uint32_t writes = 0;
    uint32_t index;
    for (index = 0; index < records.count; ++index) {
        writes += (get_big_endian(package + records.positions[index] + 4) + buffer_size - 1) / buffer_size;
    }
    return writes;
}

/* Where the package's records stand against the suite's erase unit: a record
 * fits when it starts on a unit boundary and ends on one or at the new
 * image's end. Also the package's block size, as its checks report it. */
static void find_blocks_and_units(loaded_case *loaded)
{
    const layout records = layout_of(loaded->package, loaded->package_length);
    const uint32_t image_length = get_big_endian(loaded->package + 16);
    const uint32_t unit = flash->erase_unit;
    uint32_t index;
    loaded->block_size = 0;
    loaded->off_units = NEVER;
    for (index = 0; index < records.count; ++index) {
        const uint8_t *record = loaded->package + records.positions[index];
        const uint32_t offset = get_big_endian(record);
        const uint32_t length = get_big_endian(record + 4);
        const bool whole_block = length == 4096 || length == 65536 || length == 131072;
        if (loaded->block_size == 0 && whole_block) {
            loaded->block_size = length;
        }
        if (unit != 0 && loaded->off_units == NEVER
            && (offset % unit != 0 || ((offset + length) % unit != 0 && offset + length != image_length))) {
            loaded->off_units = index;
            loaded->off_units_header = records.positions[index];
        }
    }
}

static loaded_case load_case(const char *name)
{
    loaded_case loaded;
    size_t length;
    memset(&loaded, 0, sizeof loaded);
    loaded.pair = find_device_case(name);
    loaded.old_image = read_fixture(fixture_folder, loaded.pair->name, ".old", &length);
    loaded.new_image = read_fixture(fixture_folder, loaded.pair->name, ".new", &length);
    if (loaded.pair->identical) {
        return loaded;
    }
    loaded.package = read_fixture(fixture_folder, loaded.pair->name, ".pkg", &loaded.package_length);
    loaded.reference = read_fixture(fixture_folder, loaded.pair->name, ".ref", &length);
    EXPECT(length == loaded.pair->new_length, "brenvik-cli apply gave %zu bytes", length);
    find_blocks_and_units(&loaded);
    /* Where the package cannot restore bytes 372 to 383, they stay as the record carries them. */
    loaded.expected = checked_malloc(loaded.pair->new_length);
    memcpy(loaded.expected, loaded.new_image, loaded.pair->new_length);
    if (loaded.pair->unconfirmed) {
        uint32_t position;
        for (position = WORDS_OFFSET; position < WORDS_END && position < loaded.pair->new_length;
             ++position) {
            loaded.expected[position] = 0xFF;
        }
    }
    return loaded;
}

static void free_case(loaded_case *loaded)
{
    free(loaded->old_image);
    free(loaded->new_image);
    free(loaded->package);
    free(loaded->reference);
    free(loaded->expected);
}

/* Room for both images and a spare, in whole erase units. */
static uint32_t slot_capacity_for(const device_case *pair)
{
    const uint32_t unit = flash->erase_unit != 0 ? flash->erase_unit : 1u;
    const uint32_t needed =
        (pair->old_length > pair->new_length ? pair->old_length : pair->new_length) + SLOT_SPARE;
    return (needed + unit - 1u) / unit * unit;
}

static uint32_t record_data_bytes(const uint8_t *package)
{
    return get_big_endian(package + 4) - get_big_endian(package + 12) * RECORD_HEADER_SIZE;
}

static brenvik_result expected_result(const loaded_case *loaded)
{
    if (loaded->off_units != NEVER) {
        return BRENVIK_E_ERASE_UNIT;
    }
    return loaded->pair->unconfirmed ? BRENVIK_UNCONFIRMED : BRENVIK_OK;
}

/* A slot as the old image leaves it, on the suite's flash; one that a test
 * erases is NOR flash even without an erase unit. */
static ram_slot slot_on_flash(const loaded_case *loaded, bool erase)
{
    ram_slot slot =
        ram_slot_holding(loaded->old_image, loaded->pair->old_length, slot_capacity_for(loaded->pair));
    slot.erase_unit = flash->erase_unit;
    slot.nor = erase || flash->erase_unit != 0;
    return slot;
}

static ram_slot slot_with_old_image(const loaded_case *loaded)
{
    return slot_on_flash(loaded, false);
}

/* Where the bytes past the new image's end may differ from before: the erase
 * unit that holds the end may have been erased, and nothing past it. */
static uint32_t end_of_erased_tail(const ram_slot *slot, uint32_t length)
{
    const uint32_t unit = flash->erase_unit != 0 ? flash->erase_unit : 1u;
    uint32_t end = length;
    while (end % unit != 0 && slot->bytes[end] == 0xFF) {
        ++end;
    }
    return end;
}

/* The slot holds the expected new image, and every byte after it is as it was. */
static void expect_new_image_in(const ram_slot *slot, const loaded_case *loaded)
{
    ram_slot before = slot_with_old_image(loaded);
    const uint32_t length = loaded->pair->new_length;
    const uint32_t erased_end = end_of_erased_tail(slot, length);
    same_bytes(slot->bytes, loaded->expected, length, "new image in the slot");
    same_bytes(slot->bytes + erased_end, before.bytes + erased_end, slot->capacity - erased_end,
               "slot past the new image");
    EXPECT(!slot->out_of_range, "a callback was asked for bytes past the slot");
    EXPECT(!slot->bit_set, "a write would have set a bit on NOR flash");
    EXPECT(!slot->empty_call, "a callback was called for 0 bytes");
    ram_slot_free(&before);
}

static void expect_untouched(const ram_slot *slot, const loaded_case *loaded, const brenvik_context *ctx)
{
    ram_slot before = slot_with_old_image(loaded);
    EXPECT(slot->writes == 0 && slot->erases == 0 && ctx->report.written == 0 && !ctx->report.touched,
           "%u writes and %u erases, %u bytes written, touched %d", slot->writes, slot->erases,
           ctx->report.written, ctx->report.touched);
    same_bytes(slot->bytes, before.bytes, slot->capacity, "untouched slot");
    ram_slot_free(&before);
}

typedef struct progress_log {
    uint32_t calls;
    uint32_t last_done;
    uint32_t last_total;
    bool went_back;  /* done went down, or total changed */
    bool past_total; /* done went past total */
} progress_log;

static void log_progress(void *user, uint32_t done, uint32_t total)
{
    progress_log *log = user;
    log->went_back = log->went_back || done < log->last_done || total != log->last_total;
    log->past_total = log->past_total || done > total;
    if (log->calls++ == 0) {
        log->went_back = false;
    }
    log->last_done = done;
    log->last_total = total;
}

/* The checks report the package's block size, and whether the erase unit fits it. */
static void expect_checks(brenvik_context *ctx, const loaded_case *loaded)
{
    const bool fits = loaded->off_units == NEVER;
    EXPECT_RESULT(brenvik_check_package(ctx), fits ? BRENVIK_OK : BRENVIK_E_ERASE_UNIT, "check_package");
    EXPECT(ctx->report.block_size == loaded->block_size, "check_package: block size %u",
           ctx->report.block_size);
    EXPECT_RESULT(brenvik_check_slot(ctx), expected_result(loaded), "check_slot");
    EXPECT(ctx->report.block_size == loaded->block_size, "check_slot: block size %u", ctx->report.block_size);
    EXPECT(fits
               || (ctx->report.error_record == loaded->off_units
                   && ctx->report.error_offset == loaded->off_units_header),
           "refused for the erase unit at record %u, offset %u", ctx->report.error_record,
           ctx->report.error_offset);
    EXPECT(ctx->report.header.n_file_len == loaded->pair->new_length, "header n_file_len %u",
           ctx->report.header.n_file_len);
}

static void apply_with_buffer(const loaded_case *loaded, uint32_t buffer_size, bool erase)
{
    const uint32_t data_bytes = record_data_bytes(loaded->package);
    ram_package package = ram_package_of(loaded->package, (uint32_t)loaded->package_length);
    ram_slot slot = slot_on_flash(loaded, erase);
    brenvik_context ctx = context_on(&package, &slot, loaded->pair->old_length, buffer_size, erase);
    progress_log progress = {0, 0, 0, false, false};
    brenvik_context set;
    test_scope("%s, buffer %u%s", loaded->pair->name, buffer_size, slot.nor ? ", NOR flash with erase" : "");
    ctx.progress = log_progress;
    ctx.progress_user = &progress;
    set = ctx;

    expect_checks(&ctx, loaded);
    EXPECT(slot.writes == 0 && slot.erases == 0 && progress.calls == 0, "the checks wrote to the slot");

    EXPECT_RESULT(brenvik_apply(&ctx), expected_result(loaded), "apply");
    only_report_changed(&ctx, &set, "the context after the checks and the apply");
    if (loaded->off_units != NEVER) {
        expect_untouched(&slot, loaded, &ctx);
    } else {
        EXPECT(ctx.report.written == data_bytes && ctx.report.touched, "wrote %u bytes, the records hold %u",
               ctx.report.written, data_bytes);
        EXPECT(progress.last_done == data_bytes && progress.last_total == data_bytes && !progress.went_back,
               "progress ended at %u of %u", progress.last_done, progress.last_total);
        EXPECT((ctx.slot.erase != NULL) == (slot.erases == get_big_endian(loaded->package + 12)), "%u erases",
               slot.erases);
        EXPECT(slot.writes == writes_for(loaded->package, loaded->package_length, buffer_size),
               "%u writes, expected %u", slot.writes,
               writes_for(loaded->package, loaded->package_length, buffer_size));
        EXPECT(!slot.misaligned_erase, "an erase did not start at a unit's boundary");
        expect_new_image_in(&slot, loaded);

        /* Applying again, as after a power cut past the last write, changes nothing. */
        EXPECT_RESULT(brenvik_apply(&ctx), expected_result(loaded), "second apply");
        expect_new_image_in(&slot, loaded);
    }

    context_free(&ctx);
    ram_slot_free(&slot);
}

static void stream_in_pieces(const loaded_case *loaded, size_t piece, bool erase)
{
    ram_package unused = ram_package_of(NULL, 0);
    ram_slot slot = slot_on_flash(loaded, erase);
    brenvik_context ctx = context_on(&unused, &slot, loaded->pair->old_length, LARGEST_BLOCK, erase);
    brenvik_result result;
    brenvik_context set;
    test_scope("%s, stream in pieces of %zu%s", loaded->pair->name, piece,
               slot.nor ? ", NOR flash with erase" : "");
    ctx.read_package = NULL;
    set = ctx;
    result = stream_package(&ctx, loaded->package, loaded->package_length, piece);
    EXPECT_RESULT(result, expected_result(loaded), "stream");
    only_report_changed(&ctx, &set, "the context after the stream");
    EXPECT(ctx.report.block_size == loaded->block_size, "block size %u", ctx.report.block_size);
    if (loaded->off_units != NEVER) {
        expect_untouched(&slot, loaded, &ctx);
    } else {
        EXPECT(ctx.report.written == record_data_bytes(loaded->package), "wrote %u bytes",
               ctx.report.written);
        EXPECT(slot.writes == get_big_endian(loaded->package + 12), "%u writes for %u records", slot.writes,
               get_big_endian(loaded->package + 12));
        expect_new_image_in(&slot, loaded);
    }
    context_free(&ctx);
    ram_slot_free(&slot);
}

static uint32_t block_size_bytes(const device_case *pair)
{
    return (uint32_t)strtoul(pair->block_size, NULL, 10) * 1024u;
}

/* Every case gives the new image byte for byte with each buffer and as a
 * stream, and agrees with brenvik-cli apply. */
static void test_cases(void)
{
    size_t index;
    for (index = 0; index < device_case_count; ++index) {
        loaded_case loaded = load_case(device_cases[index].name);
        if (!loaded.pair->identical) {
            test_scope("%s", loaded.pair->name);
            EXPECT((brenvik_crc32(0, loaded.reference, loaded.pair->new_length)
                    == get_big_endian(loaded.package + 20))
                       == !loaded.pair->unconfirmed,
                   "the case's table row does not match what brenvik-cli made");
            same_bytes(loaded.reference, loaded.expected, loaded.pair->new_length,
                       "brenvik-cli apply's image");
            apply_with_buffer(&loaded, BRENVIK_MIN_BUFFER, true);
            apply_with_buffer(&loaded, 997, false);
            apply_with_buffer(&loaded, block_size_bytes(loaded.pair), false);
            stream_in_pieces(&loaded, 1, false);
            stream_in_pieces(&loaded, 333, true);
            stream_in_pieces(&loaded, loaded.package_length, false);
        }
        free_case(&loaded);
    }
}

/* Identical images give no package: what reaches the device is empty. */
static void test_empty_package(void)
{
    loaded_case loaded = load_case("identical_images");
    ram_package package = ram_package_of(NULL, 0);
    ram_slot slot = slot_with_old_image(&loaded);
    brenvik_context ctx = context_on(&package, &slot, loaded.pair->old_length, 256, false);
    test_scope("empty package");
    EXPECT_RESULT(brenvik_apply(&ctx), BRENVIK_E_HEADER_INCOMPLETE, "apply");
    EXPECT_RESULT(stream_package(&ctx, NULL, 0, 1), BRENVIK_E_HEADER_INCOMPLETE, "stream");
    expect_untouched(&slot, &loaded, &ctx);
    context_free(&ctx);
    ram_slot_free(&slot);
    free_case(&loaded);
}

typedef enum target { IN_HEADER, IN_RECORD_HEADER, IN_RECORD_DATA } target;
typedef enum operation {
    NOTHING,
    ADD32,  /* adds value to the big-endian word at the offset */
    SET32,  /* sets it to value */
    XOR8,   /* flips the bits of value in the byte at the offset */
    SHORTEN /* cuts value bytes off the end of the record's data, and its length */
} operation;

enum fixes {
    FIX_RECORD_CRC = 1, /* the changed record's CRC and complement */
    FIX_LENGTH = 2,     /* diff_block_len */
    FIX_AREA_CRC = 4,   /* diff_block_crc */
    FIX_HEADER_CRC = 8  /* diff_para_crc */
};

typedef struct damage {
    const char *name;
    const char *base; /* the case whose package is damaged */
    target where;
    uint32_t record; /* for IN_RECORD_* */
    uint32_t at;     /* offset in the header, the record header or the data */
    operation change;
    uint32_t value;
    uint32_t appended; /* bytes 0xA5 added at the end */
    int32_t announced; /* added to diff_num */
    unsigned fixes;    /* the fields put right afterwards, so that a later check is reached */
    brenvik_result stored;
    uint32_t stored_record; /* error_record: the failing record, or BRENVIK_NO_RECORD */
    brenvik_result stream;
    bool stream_untouched; /* the stream refuses before its first write too */
} damage;

#define NO_RECORD BRENVIK_NO_RECORD
#define HEADER_FIXES (FIX_LENGTH | FIX_AREA_CRC | FIX_HEADER_CRC)

/* clang-format off */
static const damage damages[] = {
    /* name                          base                             where             rec at   change value        app ann fixes  stored                       rec  stream                      untouched */
    {"magic",                        GROW,                            IN_HEADER,        0,  0,   XOR8,  0x20,        0,  0,  0,            BRENVIK_E_MAGIC,             NO_RECORD,  BRENVIK_E_MAGIC,            true},
    {"header crc",                   GROW,                            IN_HEADER,        0,  28,  XOR8,  0x01,        0,  0,  0,            BRENVIK_E_HEADER_CRC,        NO_RECORD, BRENVIK_E_HEADER_CRC,       true},
    {"field outside its header crc", GROW,                            IN_HEADER,        0,  16,  ADD32, 1,           0,  0,  0,            BRENVIK_E_HEADER_CRC,        NO_RECORD, BRENVIK_E_HEADER_CRC,       true},
    {"diff_block_len one more",      GROW,                            IN_HEADER,        0,  4,   ADD32, 1,           0,  0,  FIX_HEADER_CRC, BRENVIK_E_PACKAGE_LENGTH,  NO_RECORD,  BRENVIK_E_TRAILING_BYTES,   false},
    {"diff_block_len one less",      GROW,                            IN_HEADER,        0,  4,   ADD32, 0xFFFFFFFFu, 0,  0,  FIX_HEADER_CRC, BRENVIK_E_PACKAGE_LENGTH,  NO_RECORD,  BRENVIK_E_RECORD_BOUNDS,    false},
    {"appended byte",                GROW,                            IN_HEADER,        0,  0,   NOTHING, 0,         1,  0,  0,            BRENVIK_E_PACKAGE_LENGTH,    NO_RECORD,  BRENVIK_E_PACKAGE_LENGTH,   false},
    {"diff_block_crc",               GROW,                            IN_HEADER,        0,  8,   XOR8,  0x01,        0,  0,  FIX_HEADER_CRC, BRENVIK_E_RECORD_AREA_CRC, NO_RECORD,  BRENVIK_E_RECORD_AREA_CRC,  false},
    {"data damaged in transit",      GROW,                            IN_RECORD_DATA,   2,  100, XOR8,  0x01,        0,  0,  0,            BRENVIK_E_RECORD_AREA_CRC,   NO_RECORD,  BRENVIK_E_RECORD_CRC,       false},
    {"offset damaged in transit",    GROW,                            IN_RECORD_HEADER, 1,  0,   ADD32, 4096,        0,  0,  0,            BRENVIK_E_RECORD_AREA_CRC,   NO_RECORD,  BRENVIK_E_RECORD_AREA_CRC,  false},
    {"no record announced",          GROW,                            IN_HEADER,        0,  12,  SET32, 0,           0,  0,  FIX_HEADER_CRC, BRENVIK_E_NO_RECORDS,      NO_RECORD, BRENVIK_E_NO_RECORDS,       true},
    {"new image length 0",           GROW,                            IN_HEADER,        0,  16,  SET32, 0,           0,  0,  FIX_HEADER_CRC, BRENVIK_E_NEW_IMAGE_LENGTH, NO_RECORD, BRENVIK_E_NEW_IMAGE_LENGTH, true},
    {"new image length 2 GiB",       GROW,                            IN_HEADER,        0,  16,  SET32, 0x80000000u, 0,  0,  FIX_HEADER_CRC, BRENVIK_E_NEW_IMAGE_LENGTH, NO_RECORD, BRENVIK_E_NEW_IMAGE_LENGTH, true},
    {"ui_crc without header words",  "new_shorter_than_header_words", IN_HEADER,        0,  24,  XOR8,  0x01,        0,  0,  FIX_HEADER_CRC, BRENVIK_E_UI_CRC_NO_WORDS,  NO_RECORD, BRENVIK_E_UI_CRC_NO_WORDS,  true},
    {"record length 0",              GROW,                            IN_RECORD_HEADER, 1,  4,   SET32, 0,           0,  0,  HEADER_FIXES, BRENVIK_E_RECORD_BOUNDS,     1, BRENVIK_E_RECORD_BOUNDS,    false},
    {"record past the area",         GROW,                            IN_RECORD_HEADER, 5,  4,   ADD32, 1,           0,  0,  HEADER_FIXES, BRENVIK_E_RECORD_BOUNDS,     5, BRENVIK_E_RECORD_BOUNDS,    false},
    {"record header cut short",      "same_length_4k_no_tail",        IN_HEADER,        0,  0,   NOTHING, 0,         8,  1,  HEADER_FIXES, BRENVIK_E_RECORD_BOUNDS,     1, BRENVIK_E_RECORD_BOUNDS,    true},
    {"offsets not increasing",       GROW,                            IN_RECORD_HEADER, 1,  0,   SET32, 0,           0,  0,  HEADER_FIXES, BRENVIK_E_OFFSET_ORDER,      1, BRENVIK_E_OFFSET_ORDER,     false},
    {"record past the new image",    GROW,                            IN_RECORD_HEADER, 5,  0,   ADD32, 4096,        0,  0,  HEADER_FIXES, BRENVIK_E_OUTSIDE_IMAGE,     5, BRENVIK_E_OUTSIDE_IMAGE,    false},
    {"new image one byte short",     GROW,                            IN_HEADER,        0,  16,  ADD32, 0xFFFFFFFFu, 0,  0,  FIX_HEADER_CRC, BRENVIK_E_OUTSIDE_IMAGE,   5, BRENVIK_E_OUTSIDE_IMAGE,    false},
    {"record crc",                   GROW,                            IN_RECORD_HEADER, 3,  8,   XOR8,  0x01,        0,  0,  HEADER_FIXES, BRENVIK_E_RECORD_CRC,        3, BRENVIK_E_RECORD_CRC,       false},
    {"record crc complement",        GROW,                            IN_RECORD_HEADER, 3,  12,  XOR8,  0x01,        0,  0,  HEADER_FIXES, BRENVIK_E_RECORD_CRC,        3, BRENVIK_E_RECORD_CRC,       false},
    {"record data",                  GROW,                            IN_RECORD_DATA,   2,  100, XOR8,  0x01,        0,  0,  HEADER_FIXES, BRENVIK_E_RECORD_CRC,        2, BRENVIK_E_RECORD_CRC,       false},
    {"first record data",            GROW,                            IN_RECORD_DATA,   0,  5,   XOR8,  0x01,        0,  0,  HEADER_FIXES, BRENVIK_E_RECORD_CRC,        0, BRENVIK_E_RECORD_CRC,       true},
    {"short record in the middle",   GROW,                            IN_RECORD_HEADER, 1,  4,   SHORTEN, 2048,      0,  0,  FIX_RECORD_CRC | HEADER_FIXES, BRENVIK_E_BLOCK_SIZE, 1, BRENVIK_E_BLOCK_SIZE,    false},
    {"short first record",           GROW,                            IN_RECORD_HEADER, 0,  4,   SHORTEN, 100,       0,  0,  FIX_RECORD_CRC | HEADER_FIXES, BRENVIK_E_BLOCK_SIZE, 0, BRENVIK_E_BLOCK_SIZE,    true},
    {"offset off a block boundary",  GROW,                            IN_RECORD_HEADER, 1,  0,   ADD32, 1,           0,  0,  HEADER_FIXES, BRENVIK_E_BLOCK_SIZE,        1, BRENVIK_E_BLOCK_SIZE,       false},
    {"last short record not the tail", GROW,                          IN_HEADER,        0,  16,  ADD32, 1,           0,  0,  FIX_HEADER_CRC, BRENVIK_E_BLOCK_SIZE,      5,    BRENVIK_E_BLOCK_SIZE,       false},
    {"lone short record not a tail", "new_shorter_than_a_block",      IN_HEADER,        0,  16,  ADD32, 1,           0,  0,  FIX_HEADER_CRC, BRENVIK_E_BLOCK_SIZE,      0, BRENVIK_E_BLOCK_SIZE,       true},
    {"a record more announced",      GROW,                            IN_HEADER,        0,  12,  ADD32, 1,           0,  0,  FIX_HEADER_CRC, BRENVIK_E_RECORD_COUNT,    6, BRENVIK_E_RECORD_COUNT,     false},
    /* GROW's record area is 21904 bytes: room for 1288 records of 17 bytes, the least a record takes. */
    {"more records than 17 bytes each", GROW,                         IN_HEADER,        0,  12,  SET32, 1289,        0,  0,  FIX_HEADER_CRC, BRENVIK_E_RECORD_COUNT,    6, BRENVIK_E_RECORD_COUNT,     true},
    {"records of 16 bytes fill the area", GROW,                       IN_HEADER,        0,  12,  SET32, 1369,        0,  0,  FIX_HEADER_CRC, BRENVIK_E_RECORD_COUNT,    6, BRENVIK_E_RECORD_COUNT,     true},
    {"record headers past 4 GiB",    GROW,                            IN_HEADER,        0,  12,  SET32, 0x10000000u, 0,  0,  FIX_HEADER_CRC, BRENVIK_E_RECORD_COUNT,    6, BRENVIK_E_RECORD_COUNT,     true},
    {"a record fewer announced",      GROW,                           IN_HEADER,        0,  12,  ADD32, 0xFFFFFFFFu, 0,  0,  FIX_HEADER_CRC, BRENVIK_E_TRAILING_BYTES,  5, BRENVIK_E_TRAILING_BYTES,   false},
    {"bytes after the last record",  GROW,                            IN_HEADER,        0,  0,   NOTHING, 0,         20, 0,  HEADER_FIXES, BRENVIK_E_TRAILING_BYTES,    6, BRENVIK_E_TRAILING_BYTES,   false},
    {"file_crc",                     GROW,                            IN_HEADER,        0,  20,  XOR8,  0x01,        0,  0,  FIX_HEADER_CRC, BRENVIK_E_WRONG_BASE_IMAGE, NO_RECORD, BRENVIK_E_FINAL_CRC,      false},
};
/* clang-format on */

static void put_right(uint8_t *package, size_t length, const layout *records, const damage *row)
{
    if (row->fixes & FIX_RECORD_CRC) {
        uint8_t *record = package + records->positions[row->record];
        const uint32_t crc = brenvik_crc32(0, record + RECORD_HEADER_SIZE, get_big_endian(record + 4));
        put_big_endian(record + 8, crc);
        put_big_endian(record + 12, ~crc);
    }
    if (row->fixes & FIX_LENGTH) {
        put_big_endian(package + 4, (uint32_t)length - HEADER_SIZE);
    }
    if (row->fixes & FIX_AREA_CRC) {
        put_big_endian(package + 8, brenvik_crc32(0, package + HEADER_SIZE, length - HEADER_SIZE));
    }
    if (row->fixes & FIX_HEADER_CRC) {
        put_big_endian(package + 28, brenvik_crc32(0, package, 28));
    }
}

/* The base package with the row's damage; its length in *length. */
static uint8_t *damaged_package(const loaded_case *base, const damage *row, size_t *length, layout *records)
{
    uint8_t *package = checked_malloc(base->package_length + row->appended);
    uint8_t *target_bytes = package;
    *records = layout_of(base->package, base->package_length);
    memcpy(package, base->package, base->package_length);
    memset(package + base->package_length, 0xA5, row->appended);
    *length = base->package_length + row->appended;
    if (row->where != IN_HEADER) {
        target_bytes = package + records->positions[row->record]
                       + (row->where == IN_RECORD_DATA ? RECORD_HEADER_SIZE : 0u);
    }
    target_bytes += row->at;
    if (row->change == ADD32) {
        put_big_endian(target_bytes, get_big_endian(target_bytes) + row->value);
    } else if (row->change == SET32) {
        put_big_endian(target_bytes, row->value);
    } else if (row->change == XOR8) {
        *target_bytes ^= (uint8_t)row->value;
    } else if (row->change == SHORTEN) {
        const size_t cut_end = records->positions[row->record + 1];
        put_big_endian(target_bytes, get_big_endian(target_bytes) - row->value);
        memmove(package + cut_end - row->value, package + cut_end, *length - cut_end);
        *length -= row->value;
    }
    put_big_endian(package + 12, get_big_endian(package + 12) + (uint32_t)row->announced);
    put_right(package, *length, records, row);
    return package;
}

/* A record's failure points at its header; any other failure names its field by itself. */
static void expect_error_details(const brenvik_context *ctx, const damage *row, const layout *records)
{
    const uint32_t offset = row->stored_record == NO_RECORD ? 0u : records->positions[row->stored_record];
    EXPECT(ctx->report.error_record == row->stored_record && ctx->report.error_offset == offset,
           "error at record %u, offset %u; expected record %u, offset %u", ctx->report.error_record,
           ctx->report.error_offset, row->stored_record, offset);
}

/* Every damaged package is refused with its own result before the first
 * write, and the slot stays byte for byte as it was. */
static void test_damaged_packages(void)
{
    size_t index;
    for (index = 0; index < sizeof damages / sizeof damages[0]; ++index) {
        const damage *row = &damages[index];
        loaded_case base = load_case(row->base);
        layout records;
        size_t length;
        uint8_t *bytes = damaged_package(&base, row, &length, &records);
        ram_package package = ram_package_of(bytes, (uint32_t)length);
        ram_slot slot = slot_with_old_image(&base);
        brenvik_context ctx = context_on(&package, &slot, base.pair->old_length, LARGEST_BLOCK, true);
        const bool package_alone = row->stored < BRENVIK_E_SLOT_TOO_SMALL;
        progress_log progress = {0, 0, 0, false, false};
        brenvik_result result;
        test_scope("damage: %s", row->name);
        ctx.buffer_size = 997;
        ctx.progress = log_progress;
        ctx.progress_user = &progress;

        EXPECT_REFUSAL(brenvik_check_package(&ctx), (package_alone ? row->stored : BRENVIK_OK), &ctx, &base,
                       "check_package");
        EXPECT_REFUSAL(brenvik_check_slot(&ctx), row->stored, &ctx, &base, "check_slot");
        result = brenvik_apply(&ctx);
        EXPECT_REFUSAL(result, row->stored, &ctx, &base, "apply");
        if (result == row->stored) {
            expect_error_details(&ctx, row, &records);
        }
        expect_untouched(&slot, &base, &ctx);

        ram_slot_free(&slot);
        slot = slot_with_old_image(&base);
        ctx.buffer_size = LARGEST_BLOCK;
        result = stream_package(&ctx, bytes, length, 1000);
        EXPECT_REFUSAL(result, row->stream, &ctx, &base, "stream");
        EXPECT(!progress.past_total, "the stream's progress went past its total of %u", progress.last_total);
        /* A stream meets a record off the erase units before it writes anything. */
        if (row->stream_untouched || base.off_units != NEVER) {
            expect_untouched(&slot, &base, &ctx);
        }

        context_free(&ctx);
        ram_slot_free(&slot);
        free(bytes);
        free_case(&base);
    }
}

/* Stored, a package cut short at any length is refused before any write;
 * streamed, it is refused at its end, and its one record is never written. */
static void test_truncated_packages(void)
{
    loaded_case base = load_case("new_shorter_than_a_block");
    size_t length;
    for (length = 0; length < base.package_length; ++length) {
        ram_package package = ram_package_of(base.package, (uint32_t)length);
        ram_slot slot = slot_with_old_image(&base);
        brenvik_context ctx = context_on(&package, &slot, base.pair->old_length, 4096, false);
        const brenvik_result expected =
            length < HEADER_SIZE ? BRENVIK_E_HEADER_INCOMPLETE : BRENVIK_E_PACKAGE_LENGTH;
        test_scope("package cut to %zu of %zu bytes", length, base.package_length);
        ctx.buffer_size = BRENVIK_MIN_BUFFER;
        EXPECT_RESULT(brenvik_apply(&ctx), expected, "apply");
        ctx.buffer_size = 4096;
        EXPECT_RESULT(stream_package(&ctx, base.package, length, 512), expected, "stream");
        expect_untouched(&slot, &base, &ctx);
        context_free(&ctx);
        ram_slot_free(&slot);
    }
    free_case(&base);
}

typedef struct slot_mismatch {
    const char *name;
    const char *base;
    uint32_t changed_byte;      /* image offset changed in the slot's old image; NEVER */
    uint32_t slot_image_length; /* what the bootloader says the slot holds; 0: the old image's length */
    uint32_t capacity;          /* 0: enough */
    brenvik_result stored;
    uint32_t error_offset;
    brenvik_result stream;
    bool stream_untouched;
} slot_mismatch;

#define EMPTY 0xFFFFFFFFu

/* clang-format off */
static const slot_mismatch slot_mismatches[] = {
    /* name                        base                      changed length capacity stored                      offset stream                      untouched */
    {"byte in a gap changed",      GROW,                     5000,   0,     0,       BRENVIK_E_WRONG_BASE_IMAGE, 0,     BRENVIK_E_FINAL_CRC,        false},
    {"last byte before the growth",GROW,                     16383,  0,     0,       BRENVIK_E_WRONG_BASE_IMAGE, 0,     BRENVIK_E_FINAL_CRC,        false},
    {"old image shorter",          GROW,                     NEVER,  14000, 0,       BRENVIK_E_NOT_IN_OLD_IMAGE, 14000, BRENVIK_E_NOT_IN_OLD_IMAGE, false},
    {"old image empty",            GROW,                     NEVER,  EMPTY, 0,       BRENVIK_E_NOT_IN_OLD_IMAGE, 4096,  BRENVIK_E_NOT_IN_OLD_IMAGE, false},
    {"old image ends before the last gap", "same_length_4k_no_tail", NEVER, 14000, 0, BRENVIK_E_NOT_IN_OLD_IMAGE, 14000, BRENVIK_E_NOT_IN_OLD_IMAGE, true},
    {"slot one byte too small",    GROW,                     NEVER,  0,     29999,   BRENVIK_E_SLOT_TOO_SMALL,   0,     BRENVIK_E_SLOT_TOO_SMALL,   true},
};
/* clang-format on */

/* A package made for another image, or that the slot cannot take, is
 * refused before any write; a stream can only find out at its end. */
static void test_slot_mismatches(void)
{
    size_t index;
    for (index = 0; index < sizeof slot_mismatches / sizeof slot_mismatches[0]; ++index) {
        const slot_mismatch *row = &slot_mismatches[index];
        loaded_case base = load_case(row->base);
        ram_package package = ram_package_of(base.package, (uint32_t)base.package_length);
        ram_slot slot;
        const uint32_t image_length = row->slot_image_length == EMPTY ? 0u
                                      : row->slot_image_length != 0   ? row->slot_image_length
                                                                      : base.pair->old_length;
        brenvik_context ctx;
        brenvik_result result;
        test_scope("slot: %s", row->name);
        if (row->changed_byte != NEVER) {
            base.old_image[row->changed_byte] ^= 0x01;
        }
        slot = slot_with_old_image(&base);
        ctx = context_on(&package, &slot, image_length, 4096, false);
        if (row->capacity != 0) {
            ctx.slot.capacity = row->capacity;
        }
        ctx.buffer_size = 997;
        EXPECT_REFUSAL(brenvik_check_package(&ctx), BRENVIK_OK, &ctx, &base, "check_package");
        result = brenvik_apply(&ctx);
        EXPECT_REFUSAL(result, row->stored, &ctx, &base, "apply");
        EXPECT(result != row->stored
                   || (ctx.report.error_record == NO_RECORD && ctx.report.error_offset == row->error_offset),
               "error at %u, %u", ctx.report.error_record, ctx.report.error_offset);
        expect_untouched(&slot, &base, &ctx);
        ctx.buffer_size = 4096;
        result = stream_package(&ctx, base.package, base.package_length, 4096);
        EXPECT_REFUSAL(result, row->stream, &ctx, &base, "stream");
        if (row->stream_untouched || base.off_units != NEVER) {
            expect_untouched(&slot, &base, &ctx);
        }
        context_free(&ctx);
        ram_slot_free(&slot);
        free_case(&base);
    }
}

/* Where bytes 372 to 383 cannot be known, neither can a wrong base image:
 * the result says so instead of claiming success. */
static void test_unknown_header_words_hide_the_base(void)
{
    loaded_case base = load_case("block0_words_not_valid");
    ram_package package = ram_package_of(base.package, (uint32_t)base.package_length);
    ram_slot slot;
    brenvik_context ctx;
    test_scope("unknown header words, wrong base image");
    base.old_image[5000] ^= 0x01;
    slot = slot_with_old_image(&base);
    ctx = context_on(&package, &slot, base.pair->old_length, 4096, false);
    EXPECT_REFUSAL(brenvik_check_slot(&ctx), BRENVIK_UNCONFIRMED, &ctx, &base, "check_slot");
    EXPECT_REFUSAL(brenvik_apply(&ctx), BRENVIK_UNCONFIRMED, &ctx, &base, "apply");
    context_free(&ctx);
    ram_slot_free(&slot);
    free_case(&base);
}

/* Power lost at any write or erase, between two or in the middle of one:
 * the slot is accepted as it is, and applying again gives the new image. */
static brenvik_result apply_or_stream(brenvik_context *ctx, const loaded_case *base, bool stream)
{
    return stream ? stream_package(ctx, base->package, base->package_length, 700) : brenvik_apply(ctx);
}

/* What the slot's record says of the last operation: it is touched once an
 * erase or a write was called, and the bytes written count only writes that
 * succeeded. */
static void expect_touched_as_recorded(const brenvik_context *ctx, const ram_slot *slot)
{
    EXPECT(ctx->report.touched == (slot->writes + slot->erases != 0)
               && ctx->report.written == slot->bytes_written,
           "touched %d and %u bytes written, after %u writes and %u erases that wrote %u bytes",
           ctx->report.touched, ctx->report.written, slot->writes, slot->erases, slot->bytes_written);
}

static void test_power_cuts(uint32_t buffer_size, bool erase, bool stream)
{
    loaded_case base = load_case(flash->base);
    ram_package package = ram_package_of(base.package, (uint32_t)base.package_length);
    ram_slot slot = slot_on_flash(&base, erase);
    brenvik_context ctx = context_on(&package, &slot, base.pair->old_length, buffer_size, erase);
    uint32_t events;
    uint32_t cut;
    unsigned inside;
    test_scope("power cuts, buffer %u%s", buffer_size, stream ? ", stream" : "");
    apply_or_stream(&ctx, &base, stream);
    events = slot.writes + slot.erases;
    /* Two records at least, each erased and written. */
    EXPECT(events >= 4, "only %u writes and erases", events);
    ram_slot_free(&slot);
    for (cut = 0; cut < events; ++cut) {
        for (inside = 0; inside < 2; ++inside) {
            brenvik_result result;
            slot = slot_on_flash(&base, erase);
            test_scope("power cut at event %u%s, buffer %u%s%s", cut, inside ? " inside the write" : "",
                       buffer_size, slot.nor ? ", NOR flash with erase" : "", stream ? ", stream" : "");
            slot.cut_at = cut;
            slot.cut_inside = inside != 0;
            result = apply_or_stream(&ctx, &base, stream);
            EXPECT(result == BRENVIK_E_SLOT_WRITE || result == BRENVIK_E_SLOT_ERASE, "cut apply: %s",
                   brenvik_strerror(result));
            expect_touched_as_recorded(&ctx, &slot);
            slot.cut_at = NEVER;
            slot.powered_off = false;
            EXPECT_RESULT(brenvik_check_slot(&ctx), BRENVIK_OK, "check_slot after the cut");
            EXPECT_RESULT(apply_or_stream(&ctx, &base, stream), BRENVIK_OK, "apply after the cut");
            expect_new_image_in(&slot, &base);
            ram_slot_free(&slot);
        }
    }
    context_free(&ctx);
    free_case(&base);
}

/* Each failing callback is reported as such, at any call, with the value it
 * returned, the slot touched exactly when an erase or a write was called, and a retry with
 * working storage gives the new image. The smallest buffer reads a record in
 * several pieces, so that reads fail after a record's erase too. */
static void test_failing_callbacks(void)
{
    enum { PACKAGE_READ, SLOT_READ, SLOT_WRITE, SLOT_ERASE, KINDS };
    static const brenvik_result expected[KINDS] = {BRENVIK_E_PACKAGE_READ, BRENVIK_E_SLOT_READ,
                                                   BRENVIK_E_SLOT_WRITE, BRENVIK_E_SLOT_ERASE};
    static const int returned[KINDS] = {RAM_PACKAGE_READ_FAILED, RAM_SLOT_READ_FAILED, RAM_SLOT_WRITE_FAILED,
                                        RAM_SLOT_ERASE_FAILED};
    loaded_case base = load_case(flash->base);
    ram_package package = ram_package_of(base.package, (uint32_t)base.package_length);
    ram_slot slot = slot_on_flash(&base, true);
    brenvik_context ctx = context_on(&package, &slot, base.pair->old_length, flash->small_buffer, true);
    uint32_t calls[KINDS];
    unsigned kind;
    uint32_t failing;
    brenvik_apply(&ctx);
    calls[PACKAGE_READ] = package.reads;
    calls[SLOT_READ] = slot.reads;
    calls[SLOT_WRITE] = slot.writes;
    calls[SLOT_ERASE] = slot.erases;
    ram_slot_free(&slot);
    for (kind = 0; kind < KINDS; ++kind) {
        for (failing = 0; failing < calls[kind]; ++failing) {
            test_scope("%s at call %u", brenvik_strerror(expected[kind]), failing);
            slot = slot_on_flash(&base, true);
            package.reads = 0;
            package.fail_read_at = kind == PACKAGE_READ ? failing : NEVER;
            slot.fail_read_at = kind == SLOT_READ ? failing : NEVER;
            slot.fail_write_at = kind == SLOT_WRITE ? failing : NEVER;
            slot.fail_erase_at = kind == SLOT_ERASE ? failing : NEVER;
            EXPECT_RESULT(brenvik_apply(&ctx), expected[kind], "apply");
            EXPECT(ctx.report.callback_error == returned[kind], "callback_error %d",
                   ctx.report.callback_error);
            expect_touched_as_recorded(&ctx, &slot);
            if (!ctx.report.touched) {
                expect_untouched(&slot, &base, &ctx);
            }
            package.fail_read_at = slot.fail_read_at = slot.fail_write_at = slot.fail_erase_at = NEVER;
            EXPECT_RESULT(brenvik_apply(&ctx), BRENVIK_OK, "retry");
            EXPECT(ctx.report.callback_error == 0, "callback_error %d after a success",
                   ctx.report.callback_error);
            expect_new_image_in(&slot, &base);
            ram_slot_free(&slot);
        }
    }
    context_free(&ctx);
    free_case(&base);
}

/* A context the library cannot work with is refused before it reads anything. */
static void test_bad_contexts(void)
{
    loaded_case base = load_case(flash->base);
    ram_package package = ram_package_of(base.package, (uint32_t)base.package_length);
    ram_slot slot = slot_with_old_image(&base);
    brenvik_context good = context_on(&package, &slot, base.pair->old_length, 4096, false);
    brenvik_context ctx;
    brenvik_stream stream;
    test_scope("bad contexts");
    ctx = good;
    ctx.buffer_size = BRENVIK_MIN_BUFFER - 1;
    EXPECT(brenvik_check_package(&ctx) == BRENVIK_E_BAD_CONTEXT, "buffer of 63 bytes");
    ctx = good;
    ctx.buffer = NULL;
    EXPECT(brenvik_apply(&ctx) == BRENVIK_E_BAD_CONTEXT, "no buffer");
    ctx = good;
    ctx.read_package = NULL;
    EXPECT(brenvik_check_package(&ctx) == BRENVIK_E_BAD_CONTEXT, "no read_package");
    ctx = good;
    ctx.slot.read = NULL;
    EXPECT(brenvik_check_package(&ctx) == BRENVIK_OK, "check_package needs no slot");
    EXPECT(brenvik_check_slot(&ctx) == BRENVIK_E_BAD_CONTEXT, "check_slot without slot.read");
    EXPECT(brenvik_stream_start(&ctx, &stream) == BRENVIK_E_BAD_CONTEXT, "stream without slot.read");
    ctx = good;
    ctx.slot.write = NULL;
    EXPECT(brenvik_check_slot(&ctx) == BRENVIK_OK, "check_slot needs no slot.write");
    EXPECT(brenvik_apply(&ctx) == BRENVIK_E_BAD_CONTEXT, "apply without slot.write");
    EXPECT(brenvik_stream_start(&ctx, &stream) == BRENVIK_E_BAD_CONTEXT
               && brenvik_stream_push(&ctx, &stream, base.package, 10) == BRENVIK_E_BAD_CONTEXT,
           "stream without slot.write");
    /* A target's write lets a stream start, as for a delta package for two
     * slots; a block package still needs the slot's. */
    ctx = good;
    ctx.slot.write = NULL;
    ctx.target = ram_area(&slot);
    EXPECT(brenvik_apply(&ctx) == BRENVIK_E_BAD_CONTEXT, "apply without slot.write, with a target");
    EXPECT(brenvik_stream_start(&ctx, &stream) == BRENVIK_OK
               && brenvik_stream_push(&ctx, &stream, base.package, base.package_length)
                      == BRENVIK_E_BAD_CONTEXT,
           "stream without slot.write, with a target");
    ctx = good;
    ctx.slot_image_length = ctx.slot.capacity + 1;
    EXPECT(brenvik_check_slot(&ctx) == BRENVIK_E_BAD_CONTEXT, "image longer than the slot");
    ctx = good;
    ctx.erase_unit = 3u * 4096u;
    EXPECT(brenvik_check_package(&ctx) == BRENVIK_E_BAD_CONTEXT, "an erase unit that is not a power of two");
    EXPECT(brenvik_stream_start(&ctx, &stream) == BRENVIK_E_BAD_CONTEXT, "stream with that erase unit");
    expect_untouched(&slot, &base, &ctx);
    context_free(&good);
    ram_slot_free(&slot);
    free_case(&base);
}

typedef struct unit_fit {
    const char *name;
    const char *base;
    uint32_t erase_unit;
    brenvik_result expected;
} unit_fit;

/* clang-format off */
static const unit_fit unit_fits[] = {
    /* name                                          base                           unit    expected */
    {"4K blocks, 4K units",                          GROW,                          4096,   BRENVIK_OK},
    {"4K blocks, 8K units",                          GROW,                          8192,   BRENVIK_E_ERASE_UNIT},
    {"64K blocks, 128K units",                       "grow_64k_old_ends_mid_block", 131072, BRENVIK_E_ERASE_UNIT},
    {"128K blocks, 128K units",                      "same_length_128k_no_tail",    131072, BRENVIK_OK},
    {"one 4K block, not the image's end, 8K units",  "same_length_4k_no_tail",      8192,   BRENVIK_E_ERASE_UNIT},
    {"one record shorter than a block, 128K units",  "new_shorter_than_a_block",    131072, BRENVIK_OK},
    {"units of 12K",                                 GROW,                          12288,  BRENVIK_E_BAD_CONTEXT},
};
/* clang-format on */

/* The context's erase unit, whatever the flash: a package whose records do
 * not all cover whole units is refused, stored or streamed, before anything
 * is erased or written; the first such record is named. */
static void test_erase_units(void)
{
    size_t index;
    for (index = 0; index < sizeof unit_fits / sizeof unit_fits[0]; ++index) {
        const unit_fit *row = &unit_fits[index];
        loaded_case base = load_case(row->base);
        ram_package package = ram_package_of(base.package, (uint32_t)base.package_length);
        ram_slot slot = slot_with_old_image(&base);
        brenvik_context ctx;
        slot.erase_unit = 0;
        slot.nor = false;
        ctx = context_on(&package, &slot, base.pair->old_length, LARGEST_BLOCK, false);
        ctx.erase_unit = row->erase_unit;
        test_scope("erase unit: %s", row->name);
        EXPECT_RESULT(brenvik_check_package(&ctx), row->expected, "check_package");
        EXPECT_RESULT(brenvik_check_slot(&ctx), row->expected, "check_slot");
        EXPECT_RESULT(brenvik_apply(&ctx), row->expected, "apply");
        EXPECT(row->expected != BRENVIK_E_ERASE_UNIT
                   || (ctx.report.error_record == 0 && ctx.report.error_offset == HEADER_SIZE),
               "error at record %u, offset %u", ctx.report.error_record, ctx.report.error_offset);
        if (row->expected == BRENVIK_OK) {
            expect_new_image_in(&slot, &base);
        } else {
            expect_untouched(&slot, &base, &ctx);
            EXPECT_RESULT(stream_package(&ctx, base.package, base.package_length, 1000), row->expected,
                          "stream");
            expect_untouched(&slot, &base, &ctx);
        }
        context_free(&ctx);
        ram_slot_free(&slot);
        free_case(&base);
    }
}

/* Stream mode needs the whole record in its buffer, and says so before writing. */
static void test_stream_buffer_too_small(void)
{
    loaded_case base = load_case(flash->base);
    ram_package unused = ram_package_of(NULL, 0);
    ram_slot slot = slot_with_old_image(&base);
    brenvik_context ctx = context_on(&unused, &slot, base.pair->old_length, base.block_size - 1u, false);
    test_scope("stream with a buffer below one block");
    EXPECT_RESULT(stream_package(&ctx, base.package, base.package_length, 100), BRENVIK_E_RECORD_TOO_LARGE,
                  "stream");
    EXPECT(ctx.report.error_record == 0 && ctx.report.error_offset == HEADER_SIZE,
           "error at record %u, offset %u", ctx.report.error_record, ctx.report.error_offset);
    expect_untouched(&slot, &base, &ctx);
    context_free(&ctx);
    ram_slot_free(&slot);
    free_case(&base);
}

/* A stream that goes on after its end, or is pushed after a failure, keeps failing. */
static void test_stream_after_its_end(void)
{
    loaded_case base = load_case(flash->base);
    ram_package unused = ram_package_of(NULL, 0);
    ram_slot slot = slot_on_flash(&base, false);
    brenvik_context ctx = context_on(&unused, &slot, base.pair->old_length, LARGEST_BLOCK, false);
    brenvik_stream stream;
    const uint8_t extra = 0;
    test_scope("stream after its end");
    EXPECT(brenvik_stream_start(&ctx, &stream) == BRENVIK_OK, "start");
    EXPECT(brenvik_stream_push(&ctx, &stream, base.package, base.package_length) == BRENVIK_OK, "push");
    EXPECT(brenvik_stream_push(&ctx, &stream, &extra, 1) == BRENVIK_E_PACKAGE_LENGTH, "a byte past the end");
    EXPECT(brenvik_stream_push(&ctx, &stream, &extra, 0) == BRENVIK_E_PACKAGE_LENGTH, "push after a failure");
    EXPECT(brenvik_stream_finish(&ctx, &stream) == BRENVIK_E_PACKAGE_LENGTH, "finish after a failure");
    context_free(&ctx);
    ram_slot_free(&slot);
    free_case(&base);
}

/* A stream keeps its header and the bytes it collects in its context. Another
 * call on that context before brenvik_stream_finish, a check or a new
 * stream, ends the stream: it writes nothing more and leaves the context to
 * that call. The interrupting package's image is longer than the slot. */
static void test_stream_interrupted(void)
{
    loaded_case base = load_case(flash->base);
    loaded_case other = load_case("shrink_128k_tail_words_restored");
    const layout records = layout_of(base.package, base.package_length);
    /* The first record whole, and part of the second one's header. */
    const size_t first_part = records.positions[1] + 10;
    ram_package package = ram_package_of(other.package, (uint32_t)other.package_length);
    ram_slot slot = slot_on_flash(&base, true);
    brenvik_context ctx = context_on(&package, &slot, base.pair->old_length, LARGEST_BLOCK, true);
    brenvik_stream interrupted;
    uint32_t events;
    unsigned by_a_stream;
    for (by_a_stream = 0; by_a_stream < 2; ++by_a_stream) {
        test_scope("stream interrupted by %s", by_a_stream ? "another stream" : "a check");
        EXPECT(brenvik_stream_start(&ctx, &interrupted) == BRENVIK_OK
                   && brenvik_stream_push(&ctx, &interrupted, base.package, first_part) == BRENVIK_OK,
               "the first part of the stream");
        if (by_a_stream) {
            EXPECT_RESULT(stream_package(&ctx, base.package, base.package_length, 4096), BRENVIK_OK,
                          "the other stream");
        } else {
            brenvik_check_package(&ctx);
            EXPECT(ctx.report.header.n_file_len == other.pair->new_length, "the check read its own package");
        }
        events = slot.writes + slot.erases;
        EXPECT_RESULT(brenvik_stream_push(&ctx, &interrupted, base.package + first_part,
                                          base.package_length - first_part),
                      BRENVIK_E_STREAM_INTERRUPTED, "push after it");
        EXPECT_RESULT(brenvik_stream_finish(&ctx, &interrupted), BRENVIK_E_STREAM_INTERRUPTED, "finish");
        EXPECT(slot.writes + slot.erases == events && !slot.out_of_range,
               "%u writes and erases after the interruption", slot.writes + slot.erases - events);
        EXPECT(by_a_stream || ctx.report.header.n_file_len == other.pair->new_length,
               "the check's header was replaced");
    }
    expect_new_image_in(&slot, &base);
    context_free(&ctx);
    ram_slot_free(&slot);
    free_case(&base);
    free_case(&other);
}

/* The apply reads the package again to write it: a package that then reads
 * differently (flaky external flash, a download area being rewritten) is
 * caught by its record's CRC. A buffer that holds the whole record checks it
 * before any of it is erased or written; a smaller one may have written part
 * of it. Either way, applying again with sound reads gives the new image. */
static void test_package_read_differently_for_writing(void)
{
    loaded_case base = load_case(flash->base);
    const layout records = layout_of(base.package, base.package_length);
    const uint8_t *record = base.package + records.positions[1];
    const uint32_t offset = get_big_endian(record);
    const uint32_t length = get_big_endian(record + 4);
    const uint32_t buffers[2] = {length, 997};
    unsigned index;
    for (index = 0; index < 2; ++index) {
        ram_package package = ram_package_of(base.package, (uint32_t)base.package_length);
        ram_slot slot = slot_on_flash(&base, true);
        ram_slot before = slot_with_old_image(&base);
        brenvik_context ctx = context_on(&package, &slot, base.pair->old_length, buffers[index], true);
        test_scope("package read differently for writing, buffer %u", buffers[index]);
        /* The apply makes the same reads as check_slot before its write pass. */
        EXPECT_RESULT(brenvik_check_slot(&ctx), BRENVIK_OK, "check_slot");
        package.change_from = package.reads;
        package.changed_offset = records.positions[1] + RECORD_HEADER_SIZE + 100u;
        package.reads = 0;
        EXPECT_RESULT(brenvik_apply(&ctx), BRENVIK_E_RECORD_CRC, "apply");
        EXPECT(ctx.report.error_record == 1 && ctx.report.touched, "error at record %u, touched %d",
               ctx.report.error_record, ctx.report.touched);
        if (buffers[index] >= length) {
            same_bytes(slot.bytes + offset, before.bytes + offset, length, "the damaged record's place");
        }
        package.change_from = NEVER;
        EXPECT_RESULT(brenvik_apply(&ctx), BRENVIK_OK, "apply again");
        expect_new_image_in(&slot, &base);
        context_free(&ctx);
        ram_slot_free(&slot);
        ram_slot_free(&before);
    }
    free_case(&base);
}

static void test_crc(void)
{
    static const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    static const uint8_t one[] = {0x01};
    static const uint8_t ones[] = {0xFF, 0xFF, 0xFF, 0xFF};
    test_scope("crc");
    EXPECT(brenvik_crc32(0, digits, sizeof digits) == 0x2DFD2D88u, "123456789");
    EXPECT(brenvik_crc32(0, one, 1) == 0x77073096u, "0x01");
    EXPECT(brenvik_crc32(0, ones, 4) == 0xDEBB20E3u, "four 0xFF");
    EXPECT(brenvik_crc32(0, NULL, 0) == 0u, "no bytes");
    EXPECT(brenvik_crc32(brenvik_crc32(0, digits, 4), digits + 4, 5) == 0x2DFD2D88u, "in two pieces");
}

/* Every result by its name, in the order of its value. */
#define NAMED(result)                                                                                        \
    {                                                                                                        \
        result, #result                                                                                      \
    }
static const struct named_result {
    brenvik_result result;
    const char *name;
} named_results[] = {
    NAMED(BRENVIK_OK),
    NAMED(BRENVIK_UNCONFIRMED),
    NAMED(BRENVIK_E_HEADER_INCOMPLETE),
    NAMED(BRENVIK_E_MAGIC),
    NAMED(BRENVIK_E_HEADER_CRC),
    NAMED(BRENVIK_E_PACKAGE_LENGTH),
    NAMED(BRENVIK_E_RECORD_AREA_CRC),
    NAMED(BRENVIK_E_NO_RECORDS),
    NAMED(BRENVIK_E_NEW_IMAGE_LENGTH),
    NAMED(BRENVIK_E_UI_CRC_NO_WORDS),
    NAMED(BRENVIK_E_RECORD_BOUNDS),
    NAMED(BRENVIK_E_OFFSET_ORDER),
    NAMED(BRENVIK_E_OUTSIDE_IMAGE),
    NAMED(BRENVIK_E_RECORD_CRC),
    NAMED(BRENVIK_E_BLOCK_SIZE),
    NAMED(BRENVIK_E_RECORD_COUNT),
    NAMED(BRENVIK_E_TRAILING_BYTES),
    NAMED(BRENVIK_E_SLOT_TOO_SMALL),
    NAMED(BRENVIK_E_NOT_IN_OLD_IMAGE),
    NAMED(BRENVIK_E_WRONG_BASE_IMAGE),
    NAMED(BRENVIK_E_RECORD_TOO_LARGE),
    NAMED(BRENVIK_E_FINAL_CRC),
    NAMED(BRENVIK_E_PACKAGE_READ),
    NAMED(BRENVIK_E_SLOT_READ),
    NAMED(BRENVIK_E_SLOT_WRITE),
    NAMED(BRENVIK_E_SLOT_ERASE),
    NAMED(BRENVIK_E_BAD_CONTEXT),
    NAMED(BRENVIK_E_ERASE_UNIT),
    NAMED(BRENVIK_E_STREAM_INTERRUPTED),
    NAMED(BRENVIK_E_VERSION),
    NAMED(BRENVIK_E_HEADER_FIELDS),
    NAMED(BRENVIK_E_BUFFER_TOO_SMALL),
    NAMED(BRENVIK_E_TABLES),
    NAMED(BRENVIK_E_TABLES_CRC),
    NAMED(BRENVIK_E_SEGMENT_BOUNDS),
    NAMED(BRENVIK_E_SEGMENT_CRC),
    NAMED(BRENVIK_E_SEGMENT_LAYOUT),
    NAMED(BRENVIK_E_UNCHANGED_PIECES),
    NAMED(BRENVIK_E_SEGMENT_COUNT),
    NAMED(BRENVIK_E_INSTRUCTIONS),
    NAMED(BRENVIK_E_NO_TARGET),
    NAMED(BRENVIK_E_NO_SCRATCH),
    NAMED(BRENVIK_E_TARGET_READ),
    NAMED(BRENVIK_E_TARGET_WRITE),
    NAMED(BRENVIK_E_TARGET_ERASE),
    NAMED(BRENVIK_E_SCRATCH_READ),
    NAMED(BRENVIK_E_SCRATCH_WRITE),
    NAMED(BRENVIK_E_SCRATCH_ERASE),
    NAMED(BRENVIK_E_NO_SIGNATURE),
    NAMED(BRENVIK_E_SIGNATURE_FORMAT),
    NAMED(BRENVIK_E_SIGNATURE_REFUSED),
    NAMED(BRENVIK_E_STATEMENT_MISMATCH),
    NAMED(BRENVIK_E_MINIMUM_VERSION),
    NAMED(BRENVIK_E_SIGNED_STREAM),
    NAMED(BRENVIK_E_LEFT_OUT),
};

/* Each result's text starts with its own name and a colon, and says more;
 * a value past the last result has none. */
static void test_result_texts(void)
{
    const size_t count = sizeof named_results / sizeof named_results[0];
    size_t index;
    test_scope("result texts");
    for (index = 0; index < count; ++index) {
        const struct named_result *row = &named_results[index];
        const char *text = brenvik_strerror(row->result);
        const size_t name_length = strlen(row->name);
        EXPECT((size_t)row->result == index, "%s has the value %d, not %u", row->name, (int)row->result,
               (unsigned)index);
        EXPECT(strncmp(text, row->name, name_length) == 0 && text[name_length] == ':'
                   && strlen(text) > name_length + 10,
               "%s: %s", row->name, text);
    }
    EXPECT(strcmp(brenvik_strerror((brenvik_result)count), "unknown result") == 0,
           "a value past the last result");
}

int main(int argc, char **argv)
{
    const unsigned long erase_unit = argc == 3 ? strtoul(argv[2], NULL, 10) : 0;
    size_t index;
    for (index = 0; index < sizeof flash_kinds / sizeof flash_kinds[0]; ++index) {
        if (flash_kinds[index].erase_unit == erase_unit) {
            flash = &flash_kinds[index];
        }
    }
    if ((argc != 2 && argc != 3) || flash == NULL) {
        fprintf(stderr, "usage: %s FIXTURE_FOLDER [4096|131072]\n", argv[0]);
        return 2;
    }
    fixture_folder = argv[1];
    test_crc();
    test_result_texts();
    test_cases();
    test_empty_package();
    test_damaged_packages();
    test_truncated_packages();
    test_slot_mismatches();
    test_unknown_header_words_hide_the_base();
    test_power_cuts(flash->small_buffer, true, false);
    test_power_cuts(997, false, false);
    test_power_cuts(LARGEST_BLOCK, true, true);
    test_failing_callbacks();
    test_package_read_differently_for_writing();
    test_bad_contexts();
    test_erase_units();
    test_stream_buffer_too_small();
    test_stream_after_its_end();
    test_stream_interrupted();
    return test_summary(argv[0]);
}
