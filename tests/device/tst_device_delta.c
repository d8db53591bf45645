/*
 * The device library's delta kind against packages that brenvik-cli made
 * (see make_fixtures.c): every case applied stored and as a stream, in place
 * and into a second slot, with the smallest buffer and larger ones, on RAM and
 * on NOR flash; power lost at every write and erase and the apply run again;
 * damaged, truncated and misplaced packages, wrong bases and contexts that
 * cannot take the package refused before any write.
 *
 * Usage: tst_device_delta FIXTURE_FOLDER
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

#define HEADER_SIZE 72u
#define SEGMENT_HEADER_SIZE 13u
#define SEGMENT_FRAME 17u
#define RELOCATION_SIZE 12u
/* Room after the larger image, to see that nothing is written there. */
#define SLOT_SPARE 4096u
#define LARGE_BUFFER (1u << 20)

static const char *fixture_folder;

/* Where a package's parts lie, read here independently of the library. */
typedef struct package_map {
    uint32_t erase_unit;
    uint32_t segment_bytes;
    bool two_slots;
    uint32_t read_map; /* offset of the read map */
    uint32_t old_units;
    uint32_t relocations; /* offset of the relocation map */
    uint32_t tables_crc;  /* offset of the tables' CRC */
    uint32_t segment_count;
    uint32_t segments[1024];  /* offset of each segment; segments[segment_count] is the end */
    uint32_t largest_segment; /* bytes of the longest segment, header and CRC included */
} package_map;

static void map_package(const uint8_t *package, package_map *map)
{
    const uint32_t old_length = get_big_endian(package + 8);
    uint32_t index;
    map->erase_unit = get_big_endian(package + 28);
    map->segment_bytes = get_big_endian(package + 32);
    map->two_slots = package[5] == 1;
    map->old_units = (old_length + map->erase_unit - 1) / map->erase_unit;
    map->read_map = HEADER_SIZE;
    map->relocations = HEADER_SIZE + (map->old_units + 7) / 8;
    map->tables_crc = map->relocations + RELOCATION_SIZE * get_big_endian(package + 56);
    map->segment_count = get_big_endian(package + 60);
    map->segments[0] = map->tables_crc + 4;
    map->largest_segment = 0;
    for (index = 0; index < map->segment_count; ++index) {
        const uint32_t length = SEGMENT_FRAME + get_big_endian(package + map->segments[index] + 8);
        map->segments[index + 1] = map->segments[index] + length;
        map->largest_segment = length > map->largest_segment ? length : map->largest_segment;
    }
}

/* One case's files. */
typedef struct loaded_case {
    const delta_case *pair;
    uint8_t *old_image;
    uint8_t *new_image;
    uint8_t *package;
    uint8_t *reference;
    size_t old_length;
    size_t new_length;
    size_t package_length;
    package_map map;
} loaded_case;

static loaded_case load_case(const char *name)
{
    loaded_case loaded;
    size_t length = 0;
    memset(&loaded, 0, sizeof loaded);
    loaded.pair = find_delta_case(name);
    loaded.old_image = read_fixture(fixture_folder, name, ".old", &loaded.old_length);
    loaded.new_image = read_fixture(fixture_folder, name, ".new", &loaded.new_length);
    loaded.map.erase_unit = loaded.pair->erase_unit;
    if (!loaded.pair->identical) {
        loaded.package = read_fixture(fixture_folder, name, ".pkg", &loaded.package_length);
        loaded.reference = read_fixture(fixture_folder, name, ".ref", &length);
        map_package(loaded.package, &loaded.map);
    }
    return loaded;
}

static void free_case(loaded_case *loaded)
{
    free(loaded->old_image);
    free(loaded->new_image);
    free(loaded->package);
    free(loaded->reference);
}

/* The flash a device applies a package on (see ram_device). */
typedef ram_device device;

typedef enum flash_kind {
    RAM,      /* written over without an erase; the context declares no erase unit */
    NOR_FLASH /* erased in the package's units, which the context declares */
} flash_kind;

static uint32_t rounded_up(uint32_t value, uint32_t unit)
{
    return (value + unit - 1) / unit * unit;
}

/* The slot holds slot_image (the old image, as a rule); the target is erased. */
static void set_up(device *dev, const loaded_case *loaded, const uint8_t *slot_image, size_t slot_length,
                   uint32_t buffer_size, flash_kind flash)
{
    const uint32_t unit = loaded->map.erase_unit;
    const size_t larger = loaded->old_length > loaded->new_length ? loaded->old_length : loaded->new_length;
    ram_device_set_up(dev, loaded->package, loaded->package_length, slot_image, slot_length,
                      (uint32_t)loaded->old_length, rounded_up((uint32_t)larger + SLOT_SPARE, unit), unit,
                      flash == NOR_FLASH, buffer_size);
}

static uint32_t writes_and_erases(const device *dev)
{
    return dev->slot.events;
}

/* Power back on, every fault disarmed. */
static void restore_power(device *dev)
{
    dev->slot.powered_off = false;
    dev->slot.cut_at = NEVER;
    dev->slot.events = 0;
}

/* The new image where the package puts it; in place, every byte after it as
 * it was, but for the rest of the erase unit the image ends in, which an
 * erase may have set to 0xFF; for two slots, the slot as it was. */
static void expect_new_image(const device *dev, const loaded_case *loaded)
{
    const ram_slot *output = loaded->map.two_slots ? &dev->target : &dev->slot;
    const uint32_t unit_end = rounded_up((uint32_t)loaded->new_length, loaded->map.erase_unit);
    size_t index;
    bool kept = true;
    same_bytes(output->bytes, loaded->new_image, loaded->new_length, "the new image");
    if (loaded->map.two_slots) {
        same_bytes(dev->slot.bytes, loaded->old_image, loaded->old_length, "the old slot");
    }
    for (index = loaded->new_length; !loaded->map.two_slots && index < dev->slot.capacity; ++index) {
        const uint8_t before = index < loaded->old_length ? loaded->old_image[index] : 0xFF;
        kept = kept
               && (dev->slot.bytes[index] == before || (index < unit_end && dev->slot.bytes[index] == 0xFF));
    }
    EXPECT(kept, "a byte past the new image changed");
    EXPECT(!dev->slot.out_of_range && !dev->target.out_of_range && !dev->scratch.out_of_range,
           "a callback was asked for bytes past an area");
    EXPECT(!dev->slot.bit_set && !dev->target.bit_set && !dev->scratch.bit_set,
           "a write would have set a bit on NOR flash");
    EXPECT(!dev->slot.empty_call && !dev->target.empty_call && !dev->scratch.empty_call
               && !dev->package.empty_read,
           "a callback was called for 0 bytes");
}

/* Nothing was erased or written anywhere, and the context says so. */
static void expect_untouched(const device *dev, const loaded_case *loaded, const uint8_t *slot_image,
                             size_t slot_length)
{
    EXPECT(writes_and_erases(dev) == 0 && dev->ctx.report.written == 0 && !dev->ctx.report.touched,
           "%u writes and erases, %u bytes written, touched %d", writes_and_erases(dev),
           dev->ctx.report.written, dev->ctx.report.touched);
    same_bytes(dev->slot.bytes, slot_image, slot_length, "the untouched slot");
    (void)loaded;
}

/* The buffer a package needs, as the library tells it once it knows the
 * header; a stream's holds the largest segment too. */
static uint32_t needed_buffer(const loaded_case *loaded, bool stream)
{
    device dev;
    uint32_t needed;
    set_up(&dev, loaded, loaded->old_image, loaded->old_length, HEADER_SIZE, RAM);
    if (stream) {
        EXPECT_RESULT(stream_package(&dev.ctx, loaded->package, loaded->package_length, 100),
                      BRENVIK_E_BUFFER_TOO_SMALL, "stream with the header's room");
    } else {
        EXPECT_RESULT(brenvik_check_package(&dev.ctx), BRENVIK_E_BUFFER_TOO_SMALL,
                      "check with the header's room");
    }
    needed = dev.ctx.report.buffer_needed;
    EXPECT(dev.ctx.report.kind == BRENVIK_KIND_DELTA && needed > HEADER_SIZE,
           "no buffer size for the header");
    ram_device_tear_down(&dev);
    return needed + (stream ? loaded->map.largest_segment : 0u);
}

/* The pieces an apply finds done where the slot already holds the new image. */
static uint32_t pieces_of(const loaded_case *loaded)
{
    return loaded->map.two_slots
               ? ((uint32_t)loaded->new_length + loaded->map.segment_bytes - 1) / loaded->map.segment_bytes
               : loaded->map.segment_count;
}

/* Stored: the checks write nothing, the apply gives the new image with each
 * erase unit erased once, and applying again finds every piece done and
 * changes nothing. */
static void apply_stored(const loaded_case *loaded, uint32_t buffer_size, flash_kind flash)
{
    device dev;
    uint32_t events;
    brenvik_context set;
    test_scope("%s, stored, buffer %u%s", loaded->pair->name, buffer_size, flash == NOR_FLASH ? ", NOR" : "");
    set_up(&dev, loaded, loaded->old_image, loaded->old_length, buffer_size, flash);
    ram_slot_count_erases(&dev.slot);
    ram_slot_count_erases(&dev.target);
    set = dev.ctx;
    EXPECT_RESULT(brenvik_check_package(&dev.ctx), BRENVIK_OK, "check_package");
    EXPECT_RESULT(brenvik_check_slot(&dev.ctx), BRENVIK_OK, "check_slot");
    EXPECT(writes_and_erases(&dev) == 0, "the checks wrote");
    EXPECT_RESULT(brenvik_apply(&dev.ctx), BRENVIK_OK, "apply");
    only_report_changed(&dev.ctx, &set, "the context after the checks and the apply");
    EXPECT(dev.ctx.report.pieces_done == 0 && dev.ctx.report.touched, "%u pieces found done",
           dev.ctx.report.pieces_done);
    EXPECT(ram_slot_most_erases(&dev.slot) <= 1 && ram_slot_most_erases(&dev.target) <= 1,
           "a unit was erased twice");
    EXPECT(dev.ctx.report.header.n_file_len == loaded->new_length
               && dev.ctx.report.kind == BRENVIK_KIND_DELTA,
           "the header's new image length %u", dev.ctx.report.header.n_file_len);
    expect_new_image(&dev, loaded);
    events = writes_and_erases(&dev);
    EXPECT_RESULT(brenvik_apply(&dev.ctx), BRENVIK_OK, "apply again");
    EXPECT(writes_and_erases(&dev) == events && !dev.ctx.report.touched
               && dev.ctx.report.pieces_done == pieces_of(loaded),
           "applying again wrote, or found %u pieces done", dev.ctx.report.pieces_done);
    expect_new_image(&dev, loaded);
    ram_device_tear_down(&dev);
}

static void apply_streamed(const loaded_case *loaded, uint32_t buffer_size, size_t piece, flash_kind flash)
{
    device dev;
    brenvik_context set;
    test_scope("%s, streamed in pieces of %zu, buffer %u%s", loaded->pair->name, piece, buffer_size,
               flash == NOR_FLASH ? ", NOR" : "");
    set_up(&dev, loaded, loaded->old_image, loaded->old_length, buffer_size, flash);
    dev.ctx.read_package = NULL;
    set = dev.ctx;
    EXPECT_RESULT(stream_package(&dev.ctx, loaded->package, loaded->package_length, piece), BRENVIK_OK,
                  "stream");
    only_report_changed(&dev.ctx, &set, "the context after the stream");
    expect_new_image(&dev, loaded);
    EXPECT_RESULT(stream_package(&dev.ctx, loaded->package, loaded->package_length, piece), BRENVIK_OK,
                  "stream again");
    EXPECT(!dev.ctx.report.touched && dev.ctx.report.pieces_done == pieces_of(loaded),
           "streaming again wrote, or found %u done", dev.ctx.report.pieces_done);
    ram_device_tear_down(&dev);
}

/* A buffer one byte short of what the library says it needs is refused
 * before anything is written: stored at once, streamed at the header or at
 * the first segment that does not fit. */
static void refuse_short_buffers(const loaded_case *loaded, uint32_t stored, uint32_t streamed)
{
    device dev;
    test_scope("%s, buffers one byte short", loaded->pair->name);
    set_up(&dev, loaded, loaded->old_image, loaded->old_length, stored - 1, NOR_FLASH);
    EXPECT_RESULT(brenvik_apply(&dev.ctx), BRENVIK_E_BUFFER_TOO_SMALL, "apply");
    expect_untouched(&dev, loaded, loaded->old_image, loaded->old_length);
    context_free(&dev.ctx);
    dev.ctx = context_on(&dev.package, &dev.slot, (uint32_t)loaded->old_length, streamed - 1, false);
    dev.ctx.target = ram_area(&dev.target);
    dev.ctx.scratch = ram_area(&dev.scratch);
    EXPECT_RESULT(stream_package(&dev.ctx, loaded->package, loaded->package_length, 333),
                  BRENVIK_E_RECORD_TOO_LARGE, "stream");
    EXPECT(loaded->map.largest_segment
                   != SEGMENT_FRAME + get_big_endian(loaded->package + loaded->map.segments[0] + 8)
               || !dev.ctx.report.touched,
           "the stream wrote before the segment it cannot hold");
    ram_device_tear_down(&dev);
}

/* Every case gives the new image byte for byte, stored and streamed, with the
 * least buffer and larger ones, on RAM and on NOR flash, as brenvik-cli apply
 * gives it. */
static void test_cases(void)
{
    size_t index;
    for (index = 0; index < delta_case_count; ++index) {
        loaded_case loaded = load_case(delta_cases[index].name);
        if (!loaded.pair->identical) {
            const uint32_t stored = needed_buffer(&loaded, false);
            const uint32_t streamed = needed_buffer(&loaded, true);
            test_scope("%s", loaded.pair->name);
            EXPECT(loaded.map.erase_unit == loaded.pair->erase_unit
                       && loaded.map.two_slots == loaded.pair->two_slots,
                   "the package was made for another unit or mode");
            same_bytes(loaded.reference, loaded.new_image, loaded.new_length, "brenvik-cli apply's image");
            apply_stored(&loaded, stored, NOR_FLASH);
            apply_stored(&loaded, stored + 997, RAM);
            apply_stored(&loaded, LARGE_BUFFER, NOR_FLASH);
            apply_streamed(&loaded, streamed, 1, NOR_FLASH);
            apply_streamed(&loaded, streamed + 5, 333, RAM);
            apply_streamed(&loaded, LARGE_BUFFER, loaded.package_length, NOR_FLASH);
            refuse_short_buffers(&loaded, stored, streamed);
        }
        free_case(&loaded);
    }
}

/* The cases whose apply is cut short, the bytes a stored apply's buffer has
 * beyond the least (its writes are about half of them long, a stream's 64
 * bytes), and which events a stream is cut at: every one, or every 97th
 * where units of 128 KiB make thousands. */
typedef struct cut_case {
    const char *name;
    uint32_t stored_extra;
    uint32_t stream_stride;
} cut_case;

/* clang-format off */
static const cut_case cut_cases[] = {
    {"insert_near_start",           2048,  1},
    {"insert_near_start_two_slots", 2048,  1},
    {"delete_two_slots",            0,     1},
    {"code_grows",                  1024,  1},
    {"code_shrinks_small_units",    0,     1},
    {"units_of_128k",               65536, 97},
};
/* clang-format on */

/* An apply cut short at a write or an erase: the next one finds its way. */
static brenvik_result apply_or_stream(device *dev, const loaded_case *loaded, bool stream)
{
    return stream ? stream_package(&dev->ctx, loaded->package, loaded->package_length, 700)
                  : brenvik_apply(&dev->ctx);
}

static bool lost_power(brenvik_result result)
{
    return result == BRENVIK_E_SLOT_WRITE || result == BRENVIK_E_SLOT_ERASE
           || result == BRENVIK_E_TARGET_WRITE || result == BRENVIK_E_TARGET_ERASE
           || result == BRENVIK_E_SCRATCH_WRITE || result == BRENVIK_E_SCRATCH_ERASE;
}

/* Cuts the power at event cut (inside that write where asked) and expects
 * the apply to stop there. */
static void cut_at(device *dev, const loaded_case *loaded, bool stream, uint32_t cut, bool inside)
{
    brenvik_result result;
    dev->slot.cut_at = cut;
    dev->slot.cut_inside = inside;
    result = apply_or_stream(dev, loaded, stream);
    EXPECT(lost_power(result), "the cut apply at event %u: %s", cut, brenvik_strerror(result));
    restore_power(dev);
}

/* Power lost at every write and erase, between two or inside a write, then
 * again at some event of the apply that resumes: every time, applying the
 * same package once more ends with the new image, and a stored package's
 * checks accept the slot each time. */
static void test_power_cuts(bool stream)
{
    size_t index;
    for (index = 0; index < sizeof cut_cases / sizeof cut_cases[0]; ++index) {
        const cut_case *row = &cut_cases[index];
        loaded_case loaded = load_case(row->name);
        const uint32_t buffer = needed_buffer(&loaded, stream) + (stream ? 0u : row->stored_extra);
        device dev;
        uint32_t events;
        uint32_t cut;
        set_up(&dev, &loaded, loaded.old_image, loaded.old_length, buffer, NOR_FLASH);
        apply_or_stream(&dev, &loaded, stream);
        events = writes_and_erases(&dev);
        ram_device_tear_down(&dev);
        /* cut / 2 is the event, cut % 2 tells a cut inside it. */
        for (cut = 0; cut < 2 * events; cut += cut % 2 != 0 && stream ? 2 * row->stream_stride - 1 : 1) {
            uint32_t resumed;
            test_scope("%s, %s, power cut at event %u%s", loaded.pair->name, stream ? "streamed" : "stored",
                       cut / 2, cut % 2 != 0 ? " inside it" : "");
            set_up(&dev, &loaded, loaded.old_image, loaded.old_length, buffer, NOR_FLASH);
            cut_at(&dev, &loaded, stream, cut / 2, cut % 2 != 0);
            if (!stream) {
                EXPECT_RESULT(brenvik_check_slot(&dev.ctx), BRENVIK_OK, "check_slot after the cut");
            }
            /* The resumed apply, cut in turn at an event that moves with the first cut. */
            ram_slot_count_erases(&dev.slot);
            EXPECT_RESULT(apply_or_stream(&dev, &loaded, stream), BRENVIK_OK, "apply after the cut");
            EXPECT(ram_slot_most_erases(&dev.slot) <= 1, "a unit was erased twice by the resumed apply");
            resumed = writes_and_erases(&dev);
            expect_new_image(&dev, &loaded);
            ram_device_tear_down(&dev);
            /* A second cut, for every seventh first one. */
            if (resumed > 0 && cut % 7 == 0) {
                set_up(&dev, &loaded, loaded.old_image, loaded.old_length, buffer, NOR_FLASH);
                cut_at(&dev, &loaded, stream, cut / 2, cut % 2 != 0);
                cut_at(&dev, &loaded, stream, (cut * 7u + 3u) % resumed, cut % 3 == 0);
                EXPECT_RESULT(apply_or_stream(&dev, &loaded, stream), BRENVIK_OK,
                              "apply after the second cut");
                expect_new_image(&dev, &loaded);
                ram_device_tear_down(&dev);
            }
        }
        free_case(&loaded);
    }
}

/* An apply to the image it gives finds every piece done and writes nothing;
 * for two slots, a slot that holds the new image instead of the old one is
 * no base. */
static void test_applied_to_its_own_result(void)
{
    static const char *const names[] = {"insert_near_start", "code_grows", "shrink", "grow_two_slots"};
    size_t index;
    for (index = 0; index < sizeof names / sizeof names[0]; ++index) {
        loaded_case loaded = load_case(names[index]);
        device dev;
        unsigned stream;
        for (stream = 0; stream < 2; ++stream) {
            test_scope("%s applied to its own result%s", loaded.pair->name, stream ? ", streamed" : "");
            if (loaded.map.two_slots) {
                set_up(&dev, &loaded, loaded.new_image, loaded.new_length, LARGE_BUFFER, NOR_FLASH);
                EXPECT_RESULT(apply_or_stream(&dev, &loaded, stream != 0), BRENVIK_E_WRONG_BASE_IMAGE,
                              "the new image in the old slot");
                expect_untouched(&dev, &loaded, loaded.new_image, loaded.new_length);
                ram_device_tear_down(&dev);
            }
            set_up(&dev, &loaded, loaded.old_image, loaded.old_length, LARGE_BUFFER, NOR_FLASH);
            EXPECT_RESULT(brenvik_apply(&dev.ctx), BRENVIK_OK, "apply");
            restore_power(&dev);
            EXPECT_RESULT(apply_or_stream(&dev, &loaded, stream != 0), BRENVIK_OK, "apply to the result");
            EXPECT(writes_and_erases(&dev) == 0 && !dev.ctx.report.touched
                       && dev.ctx.report.pieces_done == pieces_of(&loaded),
                   "%u writes and erases, %u pieces found done", writes_and_erases(&dev),
                   dev.ctx.report.pieces_done);
            expect_new_image(&dev, &loaded);
            ram_device_tear_down(&dev);
        }
        free_case(&loaded);
    }
}

/* The first old unit the read map marks, or NEVER. */
static uint32_t first_unit(const loaded_case *loaded, bool marked)
{
    uint32_t unit;
    for (unit = 0; unit < loaded->map.old_units; ++unit) {
        if ((((unsigned)loaded->package[loaded->map.read_map + unit / 8] >> (unit % 8)) & 1u) == marked) {
            return unit;
        }
    }
    return NEVER;
}

/* A byte of the old image changed where the package reads: refused before any
 * write, stored and streamed. Where it does not read, the byte does not
 * matter, and the image after the apply holds it as it is. */
static void test_wrong_base(void)
{
    static const char *const names[] = {"insert_near_start", "insert_near_start_two_slots", "shrink",
                                        "code_grows"};
    size_t index;
    for (index = 0; index < sizeof names / sizeof names[0]; ++index) {
        loaded_case loaded = load_case(names[index]);
        unsigned marked;
        for (marked = 0; marked < 2; ++marked) {
            const uint32_t unit = first_unit(&loaded, marked != 0);
            uint8_t *changed = checked_malloc(loaded.old_length);
            unsigned stream;
            if (unit == NEVER) {
                free(changed);
                continue;
            }
            memcpy(changed, loaded.old_image, loaded.old_length);
            changed[unit * loaded.map.erase_unit] ^= 0x10;
            for (stream = 0; stream < 2; ++stream) {
                device dev;
                test_scope("%s, a byte changed in %s unit %u%s", loaded.pair->name,
                           marked ? "marked" : "unmarked", unit, stream ? ", streamed" : "");
                set_up(&dev, &loaded, changed, loaded.old_length, LARGE_BUFFER, NOR_FLASH);
                if (marked) {
                    if (!stream) {
                        EXPECT_RESULT(brenvik_check_slot(&dev.ctx), BRENVIK_E_WRONG_BASE_IMAGE, "check_slot");
                    }
                    EXPECT_RESULT(apply_or_stream(&dev, &loaded, stream != 0), BRENVIK_E_WRONG_BASE_IMAGE,
                                  "apply");
                    expect_untouched(&dev, &loaded, changed, loaded.old_length);
                } else {
                    EXPECT_RESULT(apply_or_stream(&dev, &loaded, stream != 0), BRENVIK_OK, "apply");
                    same_bytes(loaded.map.two_slots ? dev.target.bytes : dev.slot.bytes, loaded.new_image,
                               loaded.new_length, "the new image");
                }
                ram_device_tear_down(&dev);
            }
            free(changed);
        }
        free_case(&loaded);
    }
}

typedef enum part { IN_HEADER, IN_TABLES, IN_RELOCATIONS, IN_SEGMENT } part;

typedef enum change {
    FLIP,       /* flips the bits of value in the byte */
    ADD,        /* adds value to the big-endian word */
    SET,        /* sets the big-endian word to value */
    SET_BYTE,   /* sets the byte to value */
    APPEND,     /* adds value bytes at the package's end */
    UNMARK_KEPT /* clears the read map's bit of the first piece no segment rebuilds, and counts one unit less
                 */
} change;

enum fixes {
    FIX_HEADER_CRC = 1,  /* the header's CRC */
    FIX_TABLES_CRC = 2,  /* the tables' CRC */
    FIX_SEGMENT_CRC = 4, /* the damaged segment's CRC */
    FIX_LENGTH = 8       /* package_length, for bytes added */
};

#define LAST_SEGMENT 0xFFFFu

typedef struct damage {
    const char *name;
    const char *base;
    part where;
    uint32_t segment; /* IN_SEGMENT: its number, or LAST_SEGMENT */
    uint32_t
        at; /* offset in the part: the header, the tables (0 is the read map's first byte) or the segment */
    change how;
    uint32_t value;
    unsigned fixes;
    brenvik_result stored;
    uint32_t error_record; /* for stored: the failing segment, or BRENVIK_NO_RECORD */
    brenvik_result streamed;
    bool stream_untouched; /* the stream too refuses before its first write */
} damage;

#define NO_RECORD BRENVIK_NO_RECORD
#define FIX_TABLES (FIX_HEADER_CRC | FIX_TABLES_CRC)
#define CODE "code_grows"
#define EDIT "insert_near_start"
#define DELETE_2 "delete_two_slots"

/* clang-format off */
static const damage damages[] = {
    /* name                           base      where       seg at  how       value        fixes           stored                       record     streamed                     untouched */
    {"magic",                         EDIT,     IN_HEADER,  0,  3,  FLIP,     0x01,        0,              BRENVIK_E_MAGIC,             NO_RECORD, BRENVIK_E_MAGIC,             true},
    {"version",                       EDIT,     IN_HEADER,  0,  4,  SET_BYTE, 2,           FIX_HEADER_CRC, BRENVIK_E_VERSION,           NO_RECORD, BRENVIK_E_VERSION,           true},
    {"header crc",                    EDIT,     IN_HEADER,  0,  68, FLIP,     0x80,        0,              BRENVIK_E_HEADER_CRC,        NO_RECORD, BRENVIK_E_HEADER_CRC,        true},
    {"new_crc outside its header crc", EDIT,    IN_HEADER,  0,  24, FLIP,     0x01,        0,              BRENVIK_E_HEADER_CRC,        NO_RECORD, BRENVIK_E_HEADER_CRC,        true},
    {"package one byte longer",       EDIT,     IN_HEADER,  0,  64, ADD,      1,           FIX_HEADER_CRC, BRENVIK_E_PACKAGE_LENGTH,    NO_RECORD, BRENVIK_E_SEGMENT_COUNT,     false},
    {"byte appended",                 EDIT,     IN_HEADER,  0,  0,  APPEND,   1,           0,              BRENVIK_E_PACKAGE_LENGTH,    NO_RECORD, BRENVIK_E_PACKAGE_LENGTH,    false},
    {"byte appended and announced",   EDIT,     IN_HEADER,  0,  0,  APPEND,   1,           FIX_LENGTH | FIX_HEADER_CRC, BRENVIK_E_SEGMENT_COUNT, 10, BRENVIK_E_SEGMENT_COUNT, false},
    {"mode 2",                        EDIT,     IN_HEADER,  0,  5,  SET_BYTE, 2,           FIX_HEADER_CRC, BRENVIK_E_HEADER_FIELDS,     NO_RECORD, BRENVIK_E_HEADER_FIELDS,     true},
    {"unknown flag",                  EDIT,     IN_HEADER,  0,  7,  SET_BYTE, 4,           FIX_HEADER_CRC, BRENVIK_E_HEADER_FIELDS,     NO_RECORD, BRENVIK_E_HEADER_FIELDS,     true},
    {"old image past 2^27",           EDIT,     IN_HEADER,  0,  8,  SET,      0x08000001u, FIX_HEADER_CRC, BRENVIK_E_HEADER_FIELDS,     NO_RECORD, BRENVIK_E_HEADER_FIELDS,     true},
    {"new image of 0 bytes",          EDIT,     IN_HEADER,  0,  20, SET,      0,           FIX_HEADER_CRC, BRENVIK_E_HEADER_FIELDS,     NO_RECORD, BRENVIK_E_HEADER_FIELDS,     true},
    {"erase unit not a power of two", EDIT,     IN_HEADER,  0,  28, ADD,      4096,        FIX_HEADER_CRC, BRENVIK_E_HEADER_FIELDS,     NO_RECORD, BRENVIK_E_HEADER_FIELDS,     true},
    {"segment bytes not the unit",    EDIT,     IN_HEADER,  0,  32, SET,      8192,        FIX_HEADER_CRC, BRENVIK_E_HEADER_FIELDS,     NO_RECORD, BRENVIK_E_HEADER_FIELDS,     true},
    {"two-slot segments off the unit", DELETE_2, IN_HEADER, 0,  32, ADD,      1,           FIX_HEADER_CRC, BRENVIK_E_HEADER_FIELDS,     NO_RECORD, BRENVIK_E_HEADER_FIELDS,     true},
    {"window of 4097 bytes",          EDIT,     IN_HEADER,  0,  36, SET,      4097,        FIX_HEADER_CRC, BRENVIK_E_HEADER_FIELDS,     NO_RECORD, BRENVIK_E_HEADER_FIELDS,     true},
    {"model of another size",         EDIT,     IN_HEADER,  0,  40, ADD,      2,           FIX_HEADER_CRC, BRENVIK_E_HEADER_FIELDS,     NO_RECORD, BRENVIK_E_HEADER_FIELDS,     true},
    {"two scratch units",             EDIT,     IN_HEADER,  0,  44, SET,      2,           FIX_HEADER_CRC, BRENVIK_E_HEADER_FIELDS,     NO_RECORD, BRENVIK_E_HEADER_FIELDS,     true},
    {"scratch for two slots",         DELETE_2, IN_HEADER,  0,  44, SET,      1,           FIX_HEADER_CRC, BRENVIK_E_HEADER_FIELDS,     NO_RECORD, BRENVIK_E_HEADER_FIELDS,     true},
    {"image base without pointers",   EDIT,     IN_HEADER,  0,  48, SET,      0x08000000u, FIX_HEADER_CRC, BRENVIK_E_HEADER_FIELDS,     NO_RECORD, BRENVIK_E_HEADER_FIELDS,     true},
    {"more segments than pieces",     EDIT,     IN_HEADER,  0,  60, SET,      11,          FIX_HEADER_CRC, BRENVIK_E_HEADER_FIELDS,     NO_RECORD, BRENVIK_E_HEADER_FIELDS,     true},
    {"more units read than exist",    EDIT,     IN_HEADER,  0,  52, SET,      11,          FIX_HEADER_CRC, BRENVIK_E_HEADER_FIELDS,     NO_RECORD, BRENVIK_E_HEADER_FIELDS,     true},
    {"units read one fewer",          EDIT,     IN_HEADER,  0,  52, ADD,      0xFFFFFFFFu, FIX_HEADER_CRC, BRENVIK_E_TABLES,            NO_RECORD, BRENVIK_E_TABLES,            true},
    {"read map past the old units",   EDIT,     IN_TABLES,  0,  1,  FLIP,     0x80,        FIX_TABLES,        BRENVIK_E_TABLES,            NO_RECORD, BRENVIK_E_TABLES,            true},
    {"relocation entries in a loop",  CODE,     IN_HEADER,  0,  56, SET,      0x00FFFFFFu, FIX_HEADER_CRC, BRENVIK_E_TABLES,            NO_RECORD, BRENVIK_E_TABLES,            true},
    {"relocation entry empty",        CODE,     IN_RELOCATIONS, 0, 4, SET,    0,           FIX_TABLES,        BRENVIK_E_TABLES,            NO_RECORD, BRENVIK_E_TABLES,            true},
    {"relocation entries overlap",    CODE,     IN_RELOCATIONS, 0, 12, SET,   0,           FIX_TABLES,        BRENVIK_E_TABLES,            NO_RECORD, BRENVIK_E_TABLES,            true},
    {"relocation entry past the image", CODE,   IN_RELOCATIONS, 0, 4, SET,    0x01000000u, FIX_TABLES,        BRENVIK_E_TABLES,            NO_RECORD, BRENVIK_E_TABLES,            true},
    {"tables damaged in transit",     CODE,     IN_RELOCATIONS, 0, 8, FLIP,   0x01,        0,              BRENVIK_E_TABLES_CRC,        NO_RECORD, BRENVIK_E_TABLES_CRC,        true},
    {"first segment in transit",      EDIT,     IN_SEGMENT, 0,  14, FLIP,     0x01,        0,              BRENVIK_E_SEGMENT_CRC,       0,         BRENVIK_E_SEGMENT_CRC,       true},
    {"later segment in transit",      EDIT,     IN_SEGMENT, 3,  14, FLIP,     0x01,        0,              BRENVIK_E_SEGMENT_CRC,       3,         BRENVIK_E_SEGMENT_CRC,       false},
    {"last segment past the end",     EDIT,     IN_SEGMENT, LAST_SEGMENT, 8, ADD, 1,       0,              BRENVIK_E_SEGMENT_BOUNDS,    9,         BRENVIK_E_SEGMENT_BOUNDS,    false},
    {"piece past the new image",      EDIT,     IN_SEGMENT, 2,  0,  SET,      10,          FIX_SEGMENT_CRC, BRENVIK_E_SEGMENT_LAYOUT,   2,         BRENVIK_E_SEGMENT_LAYOUT,    false},
    {"piece rebuilt twice",           EDIT,     IN_SEGMENT, 2,  0,  SET,      9,           FIX_SEGMENT_CRC, BRENVIK_E_SEGMENT_LAYOUT,   2,         BRENVIK_E_SEGMENT_LAYOUT,    false},
    {"two slots out of order",        DELETE_2, IN_SEGMENT, 1,  0,  SET,      0,           FIX_SEGMENT_CRC, BRENVIK_E_SEGMENT_LAYOUT,   1,         BRENVIK_E_SEGMENT_LAYOUT,    false},
    {"unknown segment flag",          EDIT,     IN_SEGMENT, 0,  12, SET_BYTE, 3,           FIX_SEGMENT_CRC, BRENVIK_E_SEGMENT_LAYOUT,   0,         BRENVIK_E_SEGMENT_LAYOUT,    true},
    {"saving an unread unit",         "grow_past_the_old_end", IN_SEGMENT, 0, 12, SET_BYTE, 1, FIX_SEGMENT_CRC, BRENVIK_E_SEGMENT_LAYOUT, 0, BRENVIK_E_SEGMENT_LAYOUT, true},
    {"kept piece not read",           "delete_in_the_middle", IN_TABLES, 0, 0, UNMARK_KEPT, 0, FIX_TABLES,      BRENVIK_E_UNCHANGED_PIECES,  NO_RECORD, BRENVIK_E_WRONG_BASE_IMAGE,  true},
    {"instructions, crc put right",   EDIT,     IN_SEGMENT, 0,  15, FLIP,     0x08,        FIX_SEGMENT_CRC, BRENVIK_E_INSTRUCTIONS,     0,         BRENVIK_E_INSTRUCTIONS,      true},
    {"output crc, crc put right",     CODE,     IN_SEGMENT, 1,  4,  FLIP,     0x01,        FIX_SEGMENT_CRC, BRENVIK_E_INSTRUCTIONS,     1,         BRENVIK_E_INSTRUCTIONS,      false},
    {"new_crc, header crc put right", EDIT,     IN_HEADER,  0,  24, FLIP,     0x01,        FIX_HEADER_CRC, BRENVIK_E_FINAL_CRC,         NO_RECORD, BRENVIK_E_FINAL_CRC,         false},
};
/* clang-format on */

/* Where a row's part starts in the package. */
static uint32_t part_offset(const loaded_case *base, const damage *row)
{
    if (row->where == IN_SEGMENT) {
        return base->map.segments[row->segment == LAST_SEGMENT ? base->map.segment_count - 1 : row->segment];
    }
    return row->where == IN_TABLES        ? base->map.read_map
           : row->where == IN_RELOCATIONS ? base->map.relocations
                                          : 0u;
}

/* The first piece no segment rebuilds. */
static uint32_t first_kept_piece(const loaded_case *base)
{
    uint32_t piece = 0;
    uint32_t index = 0;
    while (index < base->map.segment_count) {
        for (index = 0; index < base->map.segment_count
                        && get_big_endian(base->package + base->map.segments[index]) != piece;
             ++index) {
        }
        piece += index < base->map.segment_count ? 1u : 0u;
    }
    return piece;
}

/* The CRCs the row puts right after its change, so that a later check is reached. */
static void put_right(uint8_t *package, size_t length, const package_map *map, const damage *row,
                      uint32_t start)
{
    if (row->fixes & FIX_LENGTH) {
        put_big_endian(package + 64, (uint32_t)length);
    }
    if (row->fixes & FIX_SEGMENT_CRC) {
        const uint32_t coded = get_big_endian(package + start + 8);
        put_big_endian(package + start + SEGMENT_HEADER_SIZE + coded,
                       brenvik_crc32(0, package + start, SEGMENT_HEADER_SIZE + coded));
    }
    if (row->fixes & FIX_TABLES_CRC) {
        put_big_endian(package + map->tables_crc,
                       brenvik_crc32(0, package + HEADER_SIZE, map->tables_crc - HEADER_SIZE));
    }
    if (row->fixes & FIX_HEADER_CRC) {
        put_big_endian(package + 68, brenvik_crc32(0, package, 68));
    }
}

/* The base package with the row's damage; its length in *length. */
static uint8_t *damaged_package(const loaded_case *base, const damage *row, size_t *length)
{
    const uint32_t start = part_offset(base, row);
    uint8_t *package = checked_malloc(base->package_length + 16);
    uint8_t *at = package + start + row->at;
    memcpy(package, base->package, base->package_length);
    *length = base->package_length;
    if (row->how == FLIP) {
        *at ^= (uint8_t)row->value;
    } else if (row->how == SET_BYTE) {
        *at = (uint8_t)row->value;
    } else if (row->how == ADD || row->how == SET) {
        put_big_endian(at, (row->how == ADD ? get_big_endian(at) : 0u) + row->value);
    } else if (row->how == APPEND) {
        memset(package + *length, 0xA5, row->value);
        *length += row->value;
    } else if (row->how == UNMARK_KEPT) {
        const uint32_t unit = first_kept_piece(base) * base->map.segment_bytes / base->map.erase_unit;
        package[base->map.read_map + unit / 8] &= (uint8_t) ~(1u << (unit % 8));
        put_big_endian(package + 52, get_big_endian(package + 52) - 1);
    }
    put_right(package, *length, &base->map, row, start);
    return package;
}

/* Every damaged package is refused with its own result, stored before any
 * write: by the checks of the package alone where it needs no slot. A stream
 * refuses it too, before its first write where the damage lies before the
 * first segment is complete. */
static void test_damaged_packages(void)
{
    size_t index;
    for (index = 0; index < sizeof damages / sizeof damages[0]; ++index) {
        const damage *row = &damages[index];
        loaded_case base = load_case(row->base);
        size_t length;
        uint8_t *bytes = damaged_package(&base, row, &length);
        const bool package_alone =
            row->stored != BRENVIK_E_INSTRUCTIONS && row->stored != BRENVIK_E_FINAL_CRC;
        device dev;
        test_scope("damage: %s", row->name);
        set_up(&dev, &base, base.old_image, base.old_length, LARGE_BUFFER, NOR_FLASH);
        dev.package = ram_package_of(bytes, (uint32_t)length);
        dev.ctx.package_length = (uint32_t)length;
        EXPECT_RESULT(brenvik_check_package(&dev.ctx), package_alone ? row->stored : BRENVIK_OK,
                      "check_package");
        EXPECT_RESULT(brenvik_check_slot(&dev.ctx),
                      row->stored == BRENVIK_E_FINAL_CRC ? BRENVIK_OK : row->stored, "check_slot");
        EXPECT_RESULT(brenvik_apply(&dev.ctx), row->stored, "apply");
        EXPECT(dev.ctx.report.error_record == row->error_record, "error at segment %u, expected %u",
               dev.ctx.report.error_record, row->error_record);
        if (row->stored != BRENVIK_E_FINAL_CRC) {
            expect_untouched(&dev, &base, base.old_image, base.old_length);
        }
        ram_device_tear_down(&dev);

        set_up(&dev, &base, base.old_image, base.old_length, LARGE_BUFFER, NOR_FLASH);
        EXPECT_RESULT(stream_package(&dev.ctx, bytes, length, 1000), row->streamed, "stream");
        if (row->stream_untouched) {
            expect_untouched(&dev, &base, base.old_image, base.old_length);
        }
        ram_device_tear_down(&dev);
        free(bytes);
        free_case(&base);
    }
}

/* A bit flipped anywhere in the package is refused, stored before any write;
 * and a package cut short at any length is refused, stored before any write,
 * streamed at its end. */
static void test_every_byte_and_length(void)
{
    static const char *const names[] = {"code_grows", "delete_two_slots", "tiny"};
    size_t index;
    for (index = 0; index < sizeof names / sizeof names[0]; ++index) {
        loaded_case base = load_case(names[index]);
        size_t at;
        for (at = 0; at < base.package_length; ++at) {
            device dev;
            test_scope("%s, bit %zu of byte %zu flipped, and cut to %zu bytes", base.pair->name, at % 8, at,
                       at);
            set_up(&dev, &base, base.old_image, base.old_length, LARGE_BUFFER, NOR_FLASH);
            base.package[at] ^= (uint8_t)(1u << (at % 8));
            EXPECT(brenvik_apply(&dev.ctx) != BRENVIK_OK, "a damaged package was applied");
            expect_untouched(&dev, &base, base.old_image, base.old_length);
            EXPECT(stream_package(&dev.ctx, base.package, base.package_length, 97) != BRENVIK_OK,
                   "a damaged package was streamed");
            base.package[at] ^= (uint8_t)(1u << (at % 8));
            restore_power(&dev);
            ram_device_tear_down(&dev);

            set_up(&dev, &base, base.old_image, base.old_length, LARGE_BUFFER, NOR_FLASH);
            dev.package.length = (uint32_t)at;
            dev.ctx.package_length = (uint32_t)at;
            EXPECT_RESULT(brenvik_apply(&dev.ctx),
                          at < HEADER_SIZE ? BRENVIK_E_HEADER_INCOMPLETE : BRENVIK_E_PACKAGE_LENGTH, "apply");
            expect_untouched(&dev, &base, base.old_image, base.old_length);
            EXPECT_RESULT(stream_package(&dev.ctx, base.package, at, 97),
                          at < HEADER_SIZE ? BRENVIK_E_HEADER_INCOMPLETE : BRENVIK_E_PACKAGE_LENGTH,
                          "stream");
            ram_device_tear_down(&dev);
        }
        free_case(&base);
    }
}

/* A context that cannot take the package: refused before anything is read of
 * the slot, or at least before anything is written, with its own result. */
typedef enum context_fault {
    OTHER_ERASE_UNIT, /* the context declares another erase unit than the package's */
    NO_TARGET_AREA,   /* a package for two slots, and no target */
    SMALL_TARGET,     /* the target cannot hold the new image */
    NO_SCRATCH_AREA,  /* a package that saves units, and no scratch */
    SMALL_SCRATCH,    /* a scratch area below one erase unit */
    SMALL_SLOT,       /* a slot that cannot hold the new image (in place) or the old one */
    TINY_BUFFER       /* a buffer that cannot hold the header */
} context_fault;

typedef struct context_case {
    const char *name;
    const char *base;
    context_fault fault;
    brenvik_result expected;
} context_case;

/* clang-format off */
static const context_case context_cases[] = {
    {"another erase unit",          "insert_near_start",           OTHER_ERASE_UNIT, BRENVIK_E_ERASE_UNIT},
    {"no target",                   "insert_near_start_two_slots", NO_TARGET_AREA,   BRENVIK_E_NO_TARGET},
    {"target too small",            "grow_two_slots",              SMALL_TARGET,     BRENVIK_E_NO_TARGET},
    {"no scratch",                  "insert_near_start",           NO_SCRATCH_AREA,  BRENVIK_E_NO_SCRATCH},
    {"scratch below one unit",      "code_grows",                  SMALL_SCRATCH,    BRENVIK_E_NO_SCRATCH},
    {"slot too small for the new image", "grow_past_the_old_end",  SMALL_SLOT,       BRENVIK_E_SLOT_TOO_SMALL},
    {"slot too small for the old image", "shrink",                 SMALL_SLOT,       BRENVIK_E_SLOT_TOO_SMALL},
    {"buffer below the header",     "insert_near_start",           TINY_BUFFER,      BRENVIK_E_BUFFER_TOO_SMALL},
};
/* clang-format on */

static void break_context(brenvik_context *ctx, const loaded_case *loaded, context_fault fault)
{
    const uint32_t larger =
        loaded->old_length > loaded->new_length ? (uint32_t)loaded->old_length : (uint32_t)loaded->new_length;
    if (fault == OTHER_ERASE_UNIT) {
        ctx->erase_unit = 2 * loaded->map.erase_unit;
    } else if (fault == NO_TARGET_AREA) {
        ctx->target.write = NULL;
    } else if (fault == SMALL_TARGET) {
        ctx->target.capacity = (uint32_t)loaded->new_length - 1;
    } else if (fault == NO_SCRATCH_AREA) {
        ctx->scratch.read = NULL;
    } else if (fault == SMALL_SCRATCH) {
        ctx->scratch.capacity = loaded->map.erase_unit - 1;
    } else if (fault == SMALL_SLOT) {
        ctx->slot.capacity = larger - 1;
        ctx->slot_image_length = ctx->slot.capacity;
    } else {
        ctx->buffer_size = HEADER_SIZE - 1;
    }
}

static void test_contexts(void)
{
    size_t index;
    for (index = 0; index < sizeof context_cases / sizeof context_cases[0]; ++index) {
        const context_case *row = &context_cases[index];
        loaded_case loaded = load_case(row->base);
        const bool package_alone = row->fault == OTHER_ERASE_UNIT || row->fault == TINY_BUFFER;
        unsigned stream;
        for (stream = 0; stream < 2; ++stream) {
            device dev;
            test_scope("context: %s%s", row->name, stream ? ", streamed" : "");
            set_up(&dev, &loaded, loaded.old_image, loaded.old_length, LARGE_BUFFER, NOR_FLASH);
            break_context(&dev.ctx, &loaded, row->fault);
            if (!stream) {
                EXPECT_RESULT(brenvik_check_package(&dev.ctx), package_alone ? row->expected : BRENVIK_OK,
                              "check_package");
                EXPECT_RESULT(brenvik_check_slot(&dev.ctx), row->expected, "check_slot");
            }
            EXPECT_RESULT(apply_or_stream(&dev, &loaded, stream != 0), row->expected, "apply");
            expect_untouched(&dev, &loaded, loaded.old_image, loaded.old_length);
            EXPECT(dev.slot.reads == 0 || package_alone == false, "the slot was read");
            ram_device_tear_down(&dev);
        }
        free_case(&loaded);
    }
}

/* Each callback failing, at any of its calls, is reported as that area's
 * failure, with the slot touched exactly when a write or an erase was called;
 * a retry with working flash gives the new image. */
static void test_failing_callbacks(void)
{
    static const char *const names[] = {"small_code", "small_two_slots"};
    enum { PACKAGE, SLOT, TARGET, SCRATCH, AREAS };
    size_t index;
    for (index = 0; index < sizeof names / sizeof names[0]; ++index) {
        loaded_case loaded = load_case(names[index]);
        const uint32_t buffer = needed_buffer(&loaded, false) + 1024;
        device dev;
        uint32_t calls[AREAS][3];
        unsigned area;
        unsigned access;
        uint32_t failing;
        set_up(&dev, &loaded, loaded.old_image, loaded.old_length, buffer, NOR_FLASH);
        brenvik_apply(&dev.ctx);
        {
            const ram_slot *areas[AREAS] = {NULL, &dev.slot, &dev.target, &dev.scratch};
            for (area = SLOT; area < AREAS; ++area) {
                calls[area][0] = areas[area]->reads;
                calls[area][1] = areas[area]->writes;
                calls[area][2] = areas[area]->erases;
            }
            calls[PACKAGE][0] = dev.package.reads;
            calls[PACKAGE][1] = calls[PACKAGE][2] = 0;
        }
        ram_device_tear_down(&dev);
        for (area = PACKAGE; area < AREAS; ++area) {
            for (access = 0; access < 3; ++access) {
                for (failing = 0; failing < calls[area][access]; ++failing) {
                    static const brenvik_result reads[AREAS] = {BRENVIK_E_PACKAGE_READ, BRENVIK_E_SLOT_READ,
                                                                BRENVIK_E_TARGET_READ,
                                                                BRENVIK_E_SCRATCH_READ};
                    static const int returned[3] = {RAM_SLOT_READ_FAILED, RAM_SLOT_WRITE_FAILED,
                                                    RAM_SLOT_ERASE_FAILED};
                    const brenvik_result expected = (brenvik_result)((unsigned)reads[area] + access);
                    ram_slot *areas[AREAS];
                    set_up(&dev, &loaded, loaded.old_image, loaded.old_length, buffer, NOR_FLASH);
                    areas[SLOT] = &dev.slot;
                    areas[TARGET] = &dev.target;
                    areas[SCRATCH] = &dev.scratch;
                    test_scope("%s, %s at call %u", loaded.pair->name, brenvik_strerror(expected), failing);
                    if (area == PACKAGE) {
                        dev.package.fail_read_at = failing;
                    } else if (access == 0) {
                        areas[area]->fail_read_at = failing;
                    } else if (access == 1) {
                        areas[area]->fail_write_at = failing;
                    } else {
                        areas[area]->fail_erase_at = failing;
                    }
                    EXPECT_RESULT(brenvik_apply(&dev.ctx), expected, "apply");
                    EXPECT(dev.ctx.report.callback_error
                               == (area == PACKAGE ? RAM_PACKAGE_READ_FAILED : returned[access]),
                           "callback_error %d", dev.ctx.report.callback_error);
                    EXPECT(dev.ctx.report.touched == (writes_and_erases(&dev) != 0),
                           "touched %d after %u writes and erases", dev.ctx.report.touched,
                           writes_and_erases(&dev));
                    if (!dev.ctx.report.touched) {
                        expect_untouched(&dev, &loaded, loaded.old_image, loaded.old_length);
                    }
                    dev.package.fail_read_at = NEVER;
                    if (area != PACKAGE) {
                        areas[area]->fail_read_at = areas[area]->fail_write_at = areas[area]->fail_erase_at =
                            NEVER;
                    }
                    EXPECT_RESULT(brenvik_apply(&dev.ctx), BRENVIK_OK, "retry");
                    expect_new_image(&dev, &loaded);
                    ram_device_tear_down(&dev);
                }
            }
        }
        free_case(&loaded);
    }
}

/* The apply reads the package again for its second pass: a package that then
 * reads differently (flaky storage, a download area being rewritten) is
 * caught by the decoding's output check, and applying again with sound reads
 * gives the new image. */
static void test_package_read_differently_for_writing(void)
{
    loaded_case loaded = load_case("code_grows");
    device dev;
    uint32_t reads_before_writing;
    test_scope("package read differently for writing");
    set_up(&dev, &loaded, loaded.old_image, loaded.old_length, LARGE_BUFFER, NOR_FLASH);
    EXPECT_RESULT(brenvik_check_slot(&dev.ctx), BRENVIK_OK, "check_slot");
    reads_before_writing = dev.package.reads;
    dev.package.reads = 0;
    dev.package.change_from = reads_before_writing;
    dev.package.changed_offset = loaded.map.segments[1] + SEGMENT_HEADER_SIZE + 1;
    EXPECT(brenvik_apply(&dev.ctx) == BRENVIK_E_INSTRUCTIONS && dev.ctx.report.touched
               && dev.ctx.report.error_record == 1,
           "the changed segment was not caught: error at segment %u", dev.ctx.report.error_record);
    dev.package.change_from = NEVER;
    EXPECT_RESULT(brenvik_apply(&dev.ctx), BRENVIK_OK, "apply again");
    expect_new_image(&dev, &loaded);
    ram_device_tear_down(&dev);
    free_case(&loaded);
}

/* The bytes of the new image's piece at index. */
static uint32_t piece_bytes(const loaded_case *loaded, uint32_t index)
{
    const uint32_t left = (uint32_t)loaded->new_length - index * loaded->map.segment_bytes;
    return left < loaded->map.segment_bytes ? left : loaded->map.segment_bytes;
}

static uint32_t writes_of(uint32_t length, uint32_t piece)
{
    return (length + piece - 1) / piece;
}

typedef struct write_count {
    uint32_t output;  /* to the slot in place, to the target for two slots */
    uint32_t scratch; /* to the scratch area */
} write_count;

/* The writes an apply from the old image makes, as docs/DEVICE.md gives
 * them: each segment's piece in writes of output bytes; in place, the own
 * unit of a segment that saves it, to the scratch area in writes of copy
 * bytes; for two slots, each piece no segment rebuilds, to the target in
 * writes of copy bytes. Read from the package here, apart from the library. */
static write_count writes_for(const loaded_case *loaded, uint32_t output, uint32_t copy)
{
    const package_map *map = &loaded->map;
    const uint32_t pieces = writes_of((uint32_t)loaded->new_length, map->segment_bytes);
    bool *rebuilt = checked_malloc(pieces);
    write_count count = {0, 0};
    uint32_t index;
    memset(rebuilt, 0, pieces);
    for (index = 0; index < map->segment_count; ++index) {
        const uint8_t *segment = loaded->package + map->segments[index];
        const uint32_t piece = get_big_endian(segment);
        const uint32_t unit_start = piece * map->erase_unit;
        const uint32_t old_left = (uint32_t)loaded->old_length - unit_start;
        rebuilt[piece] = true;
        count.output += writes_of(piece_bytes(loaded, piece), output);
        if ((segment[12] & 1u) != 0) {
            count.scratch += writes_of(old_left < map->erase_unit ? old_left : map->erase_unit, copy);
        }
    }
    for (index = 0; map->two_slots && index < pieces; ++index) {
        count.output += rebuilt[index] ? 0u : writes_of(piece_bytes(loaded, index), copy);
    }
    free(rebuilt);
    return count;
}

static void expect_writes(const device *dev, const loaded_case *loaded, write_count expected)
{
    const ram_slot *output = loaded->map.two_slots ? &dev->target : &dev->slot;
    EXPECT(output->writes == expected.output && dev->scratch.writes == expected.scratch
               && dev->ctx.report.pieces_done == 0,
           "%u writes and %u to the scratch area, expected %u and %u (%u pieces found done)", output->writes,
           dev->scratch.writes, expected.output, expected.scratch, dev->ctx.report.pieces_done);
}

/* How many writes an apply makes follows from the buffer: stored, the output
 * goes in writes of 64 bytes and half of what the buffer has beyond what the
 * package needs, in 64-byte steps, and copies between areas in writes of the
 * rest; a stream writes 64 bytes and copies 136 at a time. */
static void test_writes_follow_the_buffer(void)
{
    static const char *const bases[] = {"code_grows", "insert_near_start", "insert_near_start_two_slots",
                                        "grow_two_slots"};
    static const uint32_t beyond[] = {0, 127, 128, 5000};
    size_t index;
    size_t size;
    for (index = 0; index < sizeof bases / sizeof bases[0]; ++index) {
        loaded_case loaded = load_case(bases[index]);
        const uint32_t needed = needed_buffer(&loaded, false);
        device dev;
        for (size = 0; size < sizeof beyond / sizeof beyond[0]; ++size) {
            const uint32_t grown = beyond[size] / 2u / 64u * 64u;
            test_scope("%s, writes with a buffer of %u bytes beyond its need", loaded.pair->name,
                       beyond[size]);
            set_up(&dev, &loaded, loaded.old_image, loaded.old_length, needed + beyond[size], RAM);
            EXPECT_RESULT(brenvik_apply(&dev.ctx), BRENVIK_OK, "apply");
            expect_writes(&dev, &loaded, writes_for(&loaded, 64u + grown, 64u + beyond[size] - grown));
            ram_device_tear_down(&dev);
        }
        test_scope("%s, writes of a stream", loaded.pair->name);
        set_up(&dev, &loaded, loaded.old_image, loaded.old_length, needed_buffer(&loaded, true), RAM);
        EXPECT_RESULT(stream_package(&dev.ctx, loaded.package, loaded.package_length, 1000), BRENVIK_OK,
                      "stream");
        expect_writes(&dev, &loaded, writes_for(&loaded, 64u, 136u));
        ram_device_tear_down(&dev);
        free_case(&loaded);
    }
}

/* A package for two slots writes only the target: its apply and its stream
 * need neither the slot's write nor its erase. In place they need the
 * slot's write, and are refused without it before anything is written,
 * while check_slot, which writes nothing, is not. */
static void test_slot_callbacks_each_mode_needs(void)
{
    static const char *const bases[] = {"insert_near_start_two_slots", "insert_near_start"};
    size_t index;
    unsigned stream;
    for (index = 0; index < sizeof bases / sizeof bases[0]; ++index) {
        loaded_case loaded = load_case(bases[index]);
        const bool two_slots = loaded.map.two_slots;
        for (stream = 0; stream < 2; ++stream) {
            device dev;
            test_scope("%s without the slot's write and erase%s", loaded.pair->name,
                       stream ? ", streamed" : "");
            set_up(&dev, &loaded, loaded.old_image, loaded.old_length, LARGE_BUFFER, NOR_FLASH);
            dev.ctx.slot.write = NULL;
            dev.ctx.slot.erase = NULL;
            if (!stream) {
                EXPECT_RESULT(brenvik_check_slot(&dev.ctx), BRENVIK_OK, "check_slot");
            }
            EXPECT_RESULT(apply_or_stream(&dev, &loaded, stream != 0),
                          two_slots ? BRENVIK_OK : BRENVIK_E_BAD_CONTEXT, "apply");
            if (two_slots) {
                expect_new_image(&dev, &loaded);
            } else {
                expect_untouched(&dev, &loaded, loaded.old_image, loaded.old_length);
            }
            ram_device_tear_down(&dev);
        }
        free_case(&loaded);
    }
}

/* Nothing to package: what reaches the device is empty. */
static void test_identical_images(void)
{
    loaded_case loaded = load_case("identical");
    device dev;
    test_scope("identical images");
    set_up(&dev, &loaded, loaded.old_image, loaded.old_length, LARGE_BUFFER, NOR_FLASH);
    EXPECT_RESULT(brenvik_apply(&dev.ctx), BRENVIK_E_HEADER_INCOMPLETE, "apply");
    EXPECT_RESULT(stream_package(&dev.ctx, NULL, 0, 1), BRENVIK_E_HEADER_INCOMPLETE, "stream");
    expect_untouched(&dev, &loaded, loaded.old_image, loaded.old_length);
    ram_device_tear_down(&dev);
    free_case(&loaded);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s FIXTURE_FOLDER\n", argv[0]);
        return 2;
    }
    fixture_folder = argv[1];
    test_cases();
    test_applied_to_its_own_result();
    test_wrong_base();
    test_damaged_packages();
    test_every_byte_and_length();
    test_contexts();
    test_slot_callbacks_each_mode_needs();
    test_writes_follow_the_buffer();
    test_failing_callbacks();
    test_package_read_differently_for_writing();
    test_identical_images();
    test_power_cuts(false);
    test_power_cuts(true);
    return test_summary(argv[0]);
}
