/*
 * The complete example of docs/DEVICE.md, run as a bootloader runs it: on
 * emulated NOR flash of 128 KiB sectors, with a package of either kind that
 * its accept_download took in the download partition, through power cuts and
 * failing reads and writes, start after start. Whenever the example starts
 * the application, the slot must hold a whole image: the old one or the new
 * one, never a mix.
 *
 * Usage: tst_guide_example FIXTURE_FOLDER
 */
#include "guide_example.c" /* extracted from docs/DEVICE.md by check-guide-example.sh */

#include "check.h"
#include "devicecases.h"
#include "devicetest.h"
#include "ramflash.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define FLASH_BASE 0x08000000u
#define FLASH_SIZE 0x00100000u
#define SECTOR_SIZE 0x00020000u
/* A package of 128K blocks, whose record at offset 0 is written first, and a
 * delta package in place for units of 128 KiB, which saves each unit to the
 * scratch sector before it erases it. */
#define BASE "shrink_128k_tail_words_restored"
#define DELTA "units_of_128k"

/* The board the example runs on. */
static ram_slot flash;
boot_settings settings;
static boot_settings settings_sector;
static bool started_application;
static bool stayed_in_recovery;

/* The guide's flash driver takes size_t lengths; the example hands it the
 * library's, which are uint32_t. */
int flash_read(uint32_t address, uint8_t *data, size_t length)
{
    return ram_slot_read(&flash, address - FLASH_BASE, data, (uint32_t)length);
}

int flash_program(uint32_t address, const uint8_t *data, size_t length)
{
    return ram_slot_write(&flash, address - FLASH_BASE, data, (uint32_t)length);
}

int flash_erase(uint32_t address, uint32_t length)
{
    return ram_slot_erase(&flash, address - FLASH_BASE, length);
}

void jump_to_application(uint32_t address)
{
    EXPECT(address == SLOT_ADDRESS, "started the application at 0x%08X", address);
    started_application = true;
}

void stay_in_recovery(void)
{
    stayed_in_recovery = true;
}

/* The settings sector shares the flash's power. */
void save_settings(void)
{
    if (!flash.powered_off) {
        settings_sector = settings;
    }
}

typedef enum fault { NO_FAULT, POWER_CUT, PROGRAM_FAILS, READ_FAILS } fault;
typedef enum outcome { STARTS_APPLICATION, STAYS_IN_RECOVERY, POWER_LOST } outcome;

/* One start of the device: what goes wrong at which flash call, and what follows. */
typedef struct device_start {
    fault fault;
    uint32_t at; /* the erase or program (POWER_CUT), program or read that fails, from 0 */
    outcome expected;
} device_start;

#define MAX_STARTS 3

typedef struct scenario {
    const char *name;
    const char *base;
    bool accepted;         /* accept_download takes the package */
    uint32_t changed_byte; /* a byte of the slot, no record's, changed after the download was taken; NEVER */
    device_start starts[MAX_STARTS];
    bool ends_with_new_image; /* else with the image the slot held before */
} scenario;

/* clang-format off */
static const scenario scenarios[] = {
    {"applied", BASE, true, NEVER,
     {{NO_FAULT, 0, STARTS_APPLICATION}}, true},
    {"power cut after the first erase, then a read fails before any write", BASE, true, NEVER,
     {{POWER_CUT, 1, POWER_LOST}, {READ_FAILS, 0, STAYS_IN_RECOVERY}, {NO_FAULT, 0, STARTS_APPLICATION}}, true},
    {"power cut in the last record, then a read fails before any write", BASE, true, NEVER,
     {{POWER_CUT, 12, POWER_LOST}, {READ_FAILS, 5, STAYS_IN_RECOVERY}, {NO_FAULT, 0, STARTS_APPLICATION}}, true},
    {"the first write fails after its erase", BASE, true, NEVER,
     {{PROGRAM_FAILS, 0, STAYS_IN_RECOVERY}, {NO_FAULT, 0, STARTS_APPLICATION}}, true},
    {"the slot no longer holds the old image", BASE, true, 270000,
     {{NO_FAULT, 0, STARTS_APPLICATION}}, false},
    {"blocks smaller than the flash's sectors", "grow_4k_tail_words_restored", false, NEVER,
     {{NO_FAULT, 0, STARTS_APPLICATION}}, false},
    {"delta applied", DELTA, true, NEVER,
     {{NO_FAULT, 0, STARTS_APPLICATION}}, true},
    {"delta: power cut while its unit is saved, then a read fails before any write", DELTA, true, NEVER,
     {{POWER_CUT, 3, POWER_LOST}, {READ_FAILS, 2, STAYS_IN_RECOVERY}, {NO_FAULT, 0, STARTS_APPLICATION}}, true},
    {"delta: power cut after a unit's erase, then again in the next unit", DELTA, true, NEVER,
     {{POWER_CUT, 40, POWER_LOST}, {POWER_CUT, 45, POWER_LOST}, {NO_FAULT, 0, STARTS_APPLICATION}}, true},
    {"delta: the first write fails after its erase", DELTA, true, NEVER,
     {{PROGRAM_FAILS, 32, STAYS_IN_RECOVERY}, {NO_FAULT, 0, STARTS_APPLICATION}}, true},
    {"delta: the slot no longer holds the old image", DELTA, true, 270000,
     {{NO_FAULT, 0, STARTS_APPLICATION}}, false},
    {"delta made for sectors of 4 KiB", "insert_near_start", false, NEVER,
     {{NO_FAULT, 0, STARTS_APPLICATION}}, false},
};
/* clang-format on */

static const char *fixture_folder;

static uint8_t *slot_bytes(void)
{
    return flash.bytes + (SLOT_ADDRESS - FLASH_BASE);
}

/* A start of the device: settings read back from their sector, power on, the
 * fault armed, and the bootloader's main. */
static void start_device(const device_start *start)
{
    settings = settings_sector;
    flash.powered_off = false;
    flash.cut_at = NEVER;
    flash.fail_write_at = NEVER;
    flash.fail_read_at = NEVER;
    flash.writes = flash.erases = flash.reads = 0;
    if (start->fault == POWER_CUT) {
        flash.cut_at = start->at;
    } else if (start->fault == PROGRAM_FAILS) {
        flash.fail_write_at = start->at;
    } else if (start->fault == READ_FAILS) {
        flash.fail_read_at = start->at;
    }
    started_application = stayed_in_recovery = false;
    bootloader_main();
}

/* After a start that ran to its end: the application runs only from a whole
 * image, and a device that stays in recovery keeps its package. */
static void expect_outcome(const device_start *start, const uint8_t *before, const uint8_t *new_image,
                           size_t new_length)
{
    const bool holds_old = memcmp(slot_bytes(), before, SLOT_CAPACITY) == 0;
    const bool holds_new = memcmp(slot_bytes(), new_image, new_length) == 0;
    EXPECT(!started_application || holds_old || holds_new,
           "the application was started from a slot that holds neither image");
    if (start->expected == STARTS_APPLICATION) {
        EXPECT(started_application && !stayed_in_recovery, "the application was not started");
    } else if (start->expected == STAYS_IN_RECOVERY) {
        EXPECT(!started_application && stayed_in_recovery, "the device did not stay in recovery");
        EXPECT(settings.package_length != 0, "the package was given up");
    } else {
        EXPECT(flash.powered_off, "the power was not cut: the start made fewer writes and erases");
    }
}

static void run_scenario(const scenario *row)
{
    size_t old_length;
    size_t package_length;
    size_t new_length;
    uint8_t *old_image = read_fixture(fixture_folder, row->base, ".old", &old_length);
    uint8_t *package = read_fixture(fixture_folder, row->base, ".pkg", &package_length);
    uint8_t *new_image = read_fixture(fixture_folder, row->base, ".new", &new_length);
    uint8_t *before = checked_malloc(SLOT_CAPACITY);
    unsigned index;
    test_scope("guide example: %s", row->name);
    flash = ram_slot_holding(old_image, 0, FLASH_SIZE);
    flash.nor = true;
    flash.erase_unit = SECTOR_SIZE;
    memcpy(slot_bytes(), old_image, old_length);
    memcpy(flash.bytes + (PACKAGE_ADDRESS - FLASH_BASE), package, package_length);
    memset(&settings, 0, sizeof settings);
    settings.image_length = (uint32_t)old_length;
    save_settings();

    EXPECT(accept_download((uint32_t)package_length) == row->accepted, "accept_download");
    EXPECT(flash.writes == 0 && flash.erases == 0, "accept_download wrote to the flash");
    if (row->changed_byte != NEVER) {
        slot_bytes()[row->changed_byte] ^= 0x01;
    }
    memcpy(before, slot_bytes(), SLOT_CAPACITY);
    /* Start after start, until the application runs. */
    for (index = 0; index < MAX_STARTS; ++index) {
        test_scope("guide example: %s, start %u", row->name, index + 1);
        start_device(&row->starts[index]);
        expect_outcome(&row->starts[index], before, new_image, new_length);
        if (row->starts[index].expected == STARTS_APPLICATION) {
            break;
        }
    }
    EXPECT(row->ends_with_new_image ? memcmp(slot_bytes(), new_image, new_length) == 0
                                    : memcmp(slot_bytes(), before, SLOT_CAPACITY) == 0,
           "the slot does not end with the %s image", row->ends_with_new_image ? "new" : "old");
    EXPECT(settings.package_length == 0
               && settings.image_length == (row->ends_with_new_image ? new_length : old_length),
           "the settings hold a package of %u bytes and an image of %u", settings.package_length,
           settings.image_length);
    ram_slot_free(&flash);
    free(old_image);
    free(package);
    free(new_image);
    free(before);
}

int main(int argc, char **argv)
{
    size_t index;
    if (argc != 2) {
        fprintf(stderr, "usage: %s FIXTURE_FOLDER\n", argv[0]);
        return 2;
    }
    fixture_folder = argv[1];
    for (index = 0; index < sizeof scenarios / sizeof scenarios[0]; ++index) {
        run_scenario(&scenarios[index]);
    }
    return test_summary(argv[0]);
}
