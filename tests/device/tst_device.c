/*
 * The device library against packages that brenvik-cli made (see
 * make_fixtures.c): every case applied with several work buffers and as a
 * stream, damaged packages refused before the first write, power lost at
 * every write, and failing callbacks.
 *
 * Usage: tst_device FIXTURE_FOLDER
 */
#include "brenvik_device.h"
#include "check.h"
#include "devicecases.h"
#include "ramflash.h"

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

/* One case's files. */
typedef struct loaded_case {
    const device_case *pair;
    uint8_t *old_image;
    uint8_t *new_image;
    uint8_t *package;
    uint8_t *reference;
    size_t package_length;
    uint8_t *expected; /* the new image as the device ends up with it */
} loaded_case;

static uint32_t get_big_endian(const uint8_t *bytes)
{
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
}

static void put_big_endian(uint8_t *bytes, uint32_t value)
{
    bytes[0] = (uint8_t)(value >> 24);
    bytes[1] = (uint8_t)(value >> 16);
    bytes[2] = (uint8_t)(value >> 8);
    bytes[3] = (uint8_t)value;
}

/* Fails the test when got is not expected, naming both. */
#define EXPECT_RESULT(got, expected, what) expect_result((got), (expected), (what), __FILE__, __LINE__)

static bool expect_result(brenvik_result got, brenvik_result expected, const char *what, const char *file,
                          int line)
{
    return test_expect(got == expected, file, line, "%s: %s, expected %s", what, brenvik_strerror(got),
                       brenvik_strerror(expected));
}

static uint8_t *read_fixture(const device_case *pair, const char *ending, size_t *length)
{
    uint8_t *bytes = read_file(file_in(fixture_folder, pair->name, ending), length);
    if (bytes == NULL) {
        fprintf(stderr, "tst_device: cannot read the fixture %s%s in %s (made by make_fixtures)\n",
                pair->name, ending, fixture_folder);
        exit(2);
    }
    return bytes;
}

static loaded_case load_case(const char *name)
{
    loaded_case loaded;
    size_t length;
    memset(&loaded, 0, sizeof loaded);
    loaded.pair = find_device_case(name);
    loaded.old_image = read_fixture(loaded.pair, ".old", &length);
    loaded.new_image = read_fixture(loaded.pair, ".new", &length);
    if (loaded.pair->identical) {
        return loaded;
    }
    loaded.package = read_fixture(loaded.pair, ".pkg", &loaded.package_length);
    loaded.reference = read_fixture(loaded.pair, ".ref", &length);
    EXPECT(length == loaded.pair->new_length, "brenvik-cli apply gave %zu bytes", length);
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

static uint32_t slot_capacity_for(const device_case *pair)
{
    return (pair->old_length > pair->new_length ? pair->old_length : pair->new_length) + SLOT_SPARE;
}

static uint32_t record_data_bytes(const uint8_t *package)
{
    return get_big_endian(package + 4) - get_big_endian(package + 12) * RECORD_HEADER_SIZE;
}

static brenvik_result expected_result(const loaded_case *loaded)
{
    return loaded->pair->unconfirmed ? BRENVIK_UNCONFIRMED : BRENVIK_OK;
}

static bool same_bytes(const uint8_t *first, const uint8_t *second, size_t length, const char *what)
{
    size_t index;
    for (index = 0; index < length; ++index) {
        if (first[index] != second[index]) {
            return EXPECT(false, "%s: byte %zu is 0x%02X, expected 0x%02X", what, index, first[index],
                          second[index]);
        }
    }
    return true;
}

/* A slot as the old image leaves it. */
static ram_slot slot_with_old_image(const loaded_case *loaded)
{
    return ram_slot_holding(loaded->old_image, loaded->pair->old_length, slot_capacity_for(loaded->pair));
}

/* The slot holds the expected new image, and every byte after it is as it was. */
static void expect_new_image_in(const ram_slot *slot, const loaded_case *loaded)
{
    ram_slot before = slot_with_old_image(loaded);
    const uint32_t length = loaded->pair->new_length;
    same_bytes(slot->bytes, loaded->expected, length, "new image in the slot");
    same_bytes(slot->bytes + length, before.bytes + length, slot->capacity - length,
               "slot past the new image");
    EXPECT(!slot->out_of_range, "a callback was asked for bytes past the slot");
    ram_slot_free(&before);
}

static void expect_untouched(const ram_slot *slot, const loaded_case *loaded, const brenvik_context *ctx)
{
    ram_slot before = slot_with_old_image(loaded);
    EXPECT(slot->writes == 0 && slot->erases == 0 && ctx->written == 0, "%u writes and %u erases",
           slot->writes, slot->erases);
    same_bytes(slot->bytes, before.bytes, slot->capacity, "untouched slot");
    ram_slot_free(&before);
}

/* Pushes the package in pieces of piece bytes and finishes the stream. */
static brenvik_result stream_package(brenvik_context *ctx, const uint8_t *package, size_t length,
                                     size_t piece)
{
    brenvik_stream stream;
    size_t done;
    brenvik_result result = brenvik_stream_start(ctx, &stream);
    for (done = 0; result == BRENVIK_OK && done < length; done += piece) {
        result =
            brenvik_stream_push(ctx, &stream, package + done, length - done < piece ? length - done : piece);
    }
    return result != BRENVIK_OK ? result : brenvik_stream_finish(ctx, &stream);
}

typedef struct progress_log {
    uint32_t calls;
    uint32_t last_done;
    uint32_t last_total;
    bool went_back;
} progress_log;

static void log_progress(void *user, uint32_t done, uint32_t total)
{
    progress_log *log = user;
    log->went_back = log->went_back || done < log->last_done || total != log->last_total;
    if (log->calls++ == 0) {
        log->went_back = false;
    }
    log->last_done = done;
    log->last_total = total;
}

static void apply_with_buffer(const loaded_case *loaded, uint32_t buffer_size, bool erase)
{
    const uint32_t data_bytes = record_data_bytes(loaded->package);
    ram_package package = ram_package_of(loaded->package, (uint32_t)loaded->package_length);
    ram_slot slot = slot_with_old_image(loaded);
    brenvik_context ctx = context_on(&package, &slot, loaded->pair->old_length, buffer_size, erase);
    progress_log progress = {0, 0, 0, false};
    test_scope("%s, buffer %u%s", loaded->pair->name, buffer_size, erase ? ", NOR flash with erase" : "");
    slot.nor = erase;
    ctx.progress = log_progress;
    ctx.progress_user = &progress;

    EXPECT_RESULT(brenvik_check_package(&ctx), BRENVIK_OK, "check_package");
    EXPECT_RESULT(brenvik_check_slot(&ctx), expected_result(loaded), "check_slot");
    EXPECT(slot.writes == 0 && slot.erases == 0 && progress.calls == 0, "the checks wrote to the slot");
    EXPECT(ctx.header.n_file_len == loaded->pair->new_length, "header n_file_len %u", ctx.header.n_file_len);

    EXPECT_RESULT(brenvik_apply(&ctx), expected_result(loaded), "apply");
    EXPECT(ctx.written == data_bytes, "wrote %u bytes, the records hold %u", ctx.written, data_bytes);
    EXPECT(progress.last_done == data_bytes && progress.last_total == data_bytes && !progress.went_back,
           "progress ended at %u of %u", progress.last_done, progress.last_total);
    EXPECT(erase == (slot.erases == get_big_endian(loaded->package + 12)), "%u erases", slot.erases);
    EXPECT(!slot.misaligned_erase, "an erase did not start at a 4K boundary");
    expect_new_image_in(&slot, loaded);

    /* Applying again, as after a power cut past the last write, changes nothing. */
    EXPECT_RESULT(brenvik_apply(&ctx), expected_result(loaded), "second apply");
    expect_new_image_in(&slot, loaded);

    context_free(&ctx);
    ram_slot_free(&slot);
}

static void stream_in_pieces(const loaded_case *loaded, size_t piece, bool erase)
{
    ram_package unused = ram_package_of(NULL, 0);
    ram_slot slot = slot_with_old_image(loaded);
    brenvik_context ctx = context_on(&unused, &slot, loaded->pair->old_length, LARGEST_BLOCK, erase);
    brenvik_result result;
    test_scope("%s, stream in pieces of %zu%s", loaded->pair->name, piece,
               erase ? ", NOR flash with erase" : "");
    slot.nor = erase;
    ctx.read_package = NULL;
    result = stream_package(&ctx, loaded->package, loaded->package_length, piece);
    EXPECT_RESULT(result, expected_result(loaded), "stream");
    EXPECT(ctx.written == record_data_bytes(loaded->package), "wrote %u bytes", ctx.written);
    expect_new_image_in(&slot, loaded);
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

#define GROW "grow_4k_tail_words_restored"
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
    EXPECT(ctx->error_record == row->stored_record && ctx->error_offset == offset,
           "error at record %u, offset %u; expected record %u, offset %u", ctx->error_record,
           ctx->error_offset, row->stored_record, offset);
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
        brenvik_result result;
        test_scope("damage: %s", row->name);
        ctx.buffer_size = 997;

        EXPECT_RESULT(brenvik_check_package(&ctx), (package_alone ? row->stored : BRENVIK_OK),
                      "check_package");
        EXPECT_RESULT(brenvik_check_slot(&ctx), row->stored, "check_slot");
        EXPECT_RESULT(brenvik_apply(&ctx), row->stored, "apply");
        expect_error_details(&ctx, row, &records);
        expect_untouched(&slot, &base, &ctx);

        ram_slot_free(&slot);
        slot = slot_with_old_image(&base);
        ctx.buffer_size = LARGEST_BLOCK;
        result = stream_package(&ctx, bytes, length, 1000);
        EXPECT_RESULT(result, row->stream, "stream");
        if (row->stream_untouched) {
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
        test_scope("slot: %s", row->name);
        if (row->changed_byte != NEVER) {
            base.old_image[row->changed_byte] ^= 0x01;
        }
        slot = slot_with_old_image(&base);
        ctx = context_on(&package, &slot, image_length, 4096, false);
        if (row->capacity != 0) {
            ctx.slot_capacity = row->capacity;
        }
        ctx.buffer_size = 997;
        EXPECT_RESULT(brenvik_check_package(&ctx), BRENVIK_OK, "check_package");
        EXPECT_RESULT(brenvik_apply(&ctx), row->stored, "apply");
        EXPECT(ctx.error_record == NO_RECORD && ctx.error_offset == row->error_offset, "error at %u, %u",
               ctx.error_record, ctx.error_offset);
        expect_untouched(&slot, &base, &ctx);
        ctx.buffer_size = 4096;
        EXPECT_RESULT(stream_package(&ctx, base.package, base.package_length, 4096), row->stream, "stream");
        if (row->stream_untouched) {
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
    EXPECT_RESULT(brenvik_check_slot(&ctx), BRENVIK_UNCONFIRMED, "check_slot");
    EXPECT_RESULT(brenvik_apply(&ctx), BRENVIK_UNCONFIRMED, "apply");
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

static void test_power_cuts(uint32_t buffer_size, bool erase, bool stream)
{
    loaded_case base = load_case(GROW);
    ram_package package = ram_package_of(base.package, (uint32_t)base.package_length);
    ram_slot slot = slot_with_old_image(&base);
    brenvik_context ctx = context_on(&package, &slot, base.pair->old_length, buffer_size, erase);
    uint32_t events;
    uint32_t cut;
    unsigned inside;
    apply_or_stream(&ctx, &base, stream);
    events = slot.writes + slot.erases;
    EXPECT(events > 6, "only %u writes and erases", events);
    ram_slot_free(&slot);
    for (cut = 0; cut < events; ++cut) {
        for (inside = 0; inside < 2; ++inside) {
            brenvik_result result;
            test_scope("power cut at event %u%s, buffer %u%s%s", cut, inside ? " inside the write" : "",
                       buffer_size, erase ? ", NOR flash with erase" : "", stream ? ", stream" : "");
            slot = slot_with_old_image(&base);
            slot.nor = erase;
            slot.cut_at = cut;
            slot.cut_inside = inside != 0;
            result = apply_or_stream(&ctx, &base, stream);
            EXPECT(result == BRENVIK_E_SLOT_WRITE || result == BRENVIK_E_SLOT_ERASE, "cut apply: %s",
                   brenvik_strerror(result));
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

/* Each failing callback is reported as such, at any call, and a retry with
 * working storage gives the new image. */
static void test_failing_callbacks(void)
{
    static const brenvik_result expected[3] = {BRENVIK_E_PACKAGE_READ, BRENVIK_E_SLOT_READ,
                                               BRENVIK_E_SLOT_ERASE};
    loaded_case base = load_case(GROW);
    ram_package package = ram_package_of(base.package, (uint32_t)base.package_length);
    ram_slot slot = slot_with_old_image(&base);
    brenvik_context ctx = context_on(&package, &slot, base.pair->old_length, 4096, true);
    uint32_t calls[3];
    unsigned kind;
    uint32_t failing;
    brenvik_apply(&ctx);
    calls[0] = package.reads;
    calls[1] = slot.reads;
    calls[2] = slot.erases;
    ram_slot_free(&slot);
    for (kind = 0; kind < 3; ++kind) {
        for (failing = 0; failing < calls[kind]; ++failing) {
            test_scope("%s at call %u", brenvik_strerror(expected[kind]), failing);
            slot = slot_with_old_image(&base);
            slot.nor = true;
            package.reads = 0;
            package.fail_read_at = kind == 0 ? failing : NEVER;
            slot.fail_read_at = kind == 1 ? failing : NEVER;
            slot.fail_erase_at = kind == 2 ? failing : NEVER;
            EXPECT_RESULT(brenvik_apply(&ctx), expected[kind], "apply");
            package.fail_read_at = slot.fail_read_at = slot.fail_erase_at = NEVER;
            EXPECT_RESULT(brenvik_apply(&ctx), BRENVIK_OK, "retry");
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
    loaded_case base = load_case(GROW);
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
    ctx.read_slot = NULL;
    EXPECT(brenvik_check_package(&ctx) == BRENVIK_OK, "check_package needs no slot");
    EXPECT(brenvik_check_slot(&ctx) == BRENVIK_E_BAD_CONTEXT, "check_slot without read_slot");
    EXPECT(brenvik_stream_start(&ctx, &stream) == BRENVIK_E_BAD_CONTEXT, "stream without read_slot");
    ctx = good;
    ctx.write_slot = NULL;
    EXPECT(brenvik_check_slot(&ctx) == BRENVIK_OK, "check_slot needs no write_slot");
    EXPECT(brenvik_apply(&ctx) == BRENVIK_E_BAD_CONTEXT, "apply without write_slot");
    EXPECT(brenvik_stream_start(&ctx, &stream) == BRENVIK_E_BAD_CONTEXT
               && brenvik_stream_push(&ctx, &stream, base.package, 10) == BRENVIK_E_BAD_CONTEXT,
           "stream without write_slot");
    ctx = good;
    ctx.slot_image_length = ctx.slot_capacity + 1;
    EXPECT(brenvik_check_slot(&ctx) == BRENVIK_E_BAD_CONTEXT, "image longer than the slot");
    expect_untouched(&slot, &base, &ctx);
    context_free(&good);
    ram_slot_free(&slot);
    free_case(&base);
}

/* Stream mode needs the whole record in its buffer, and says so before writing. */
static void test_stream_buffer_too_small(void)
{
    loaded_case base = load_case(GROW);
    ram_package unused = ram_package_of(NULL, 0);
    ram_slot slot = slot_with_old_image(&base);
    brenvik_context ctx = context_on(&unused, &slot, base.pair->old_length, 4095, false);
    test_scope("stream with a buffer below one block");
    EXPECT_RESULT(stream_package(&ctx, base.package, base.package_length, 100), BRENVIK_E_RECORD_TOO_LARGE,
                  "stream");
    EXPECT(ctx.error_record == 0 && ctx.error_offset == HEADER_SIZE, "error at record %u, offset %u",
           ctx.error_record, ctx.error_offset);
    expect_untouched(&slot, &base, &ctx);
    context_free(&ctx);
    ram_slot_free(&slot);
    free_case(&base);
}

/* A stream that goes on after its end, or is pushed after a failure, keeps failing. */
static void test_stream_after_its_end(void)
{
    loaded_case base = load_case(GROW);
    ram_package unused = ram_package_of(NULL, 0);
    ram_slot slot = slot_with_old_image(&base);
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

static void test_result_texts(void)
{
    int first;
    int second;
    test_scope("result texts");
    for (first = BRENVIK_OK; first <= BRENVIK_E_BAD_CONTEXT; ++first) {
        const char *text = brenvik_strerror((brenvik_result)first);
        EXPECT(strncmp(text, "BRENVIK_", 8) == 0 && strlen(text) > 20, "result %d: %s", first, text);
        for (second = BRENVIK_OK; second < first; ++second) {
            EXPECT(strcmp(text, brenvik_strerror((brenvik_result)second)) != 0,
                   "results %d and %d share a text", first, second);
        }
    }
    EXPECT(strcmp(brenvik_strerror((brenvik_result)(BRENVIK_E_BAD_CONTEXT + 1)), "unknown result") == 0,
           "a value past the last result");
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s FIXTURE_FOLDER\n", argv[0]);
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
    test_power_cuts(BRENVIK_MIN_BUFFER, true, false);
    test_power_cuts(997, false, false);
    test_power_cuts(LARGEST_BLOCK, true, true);
    test_failing_callbacks();
    test_bad_contexts();
    test_stream_buffer_too_small();
    test_stream_after_its_end();
    return test_summary(argv[0]);
}
