/*
 * brenvik-device-apply as a user runs it: on copies of the fixtures' images
 * and packages, with real files, a real file-size limit and storage that drops
 * its writes. Checks the exit code, the one line it prints, and the slot file.
 *
 * Usage: tst_device_apply PROGRAM FIXTURE_FOLDER
 */
#define _POSIX_C_SOURCE 200809L

#include "check.h"
#include "devicecases.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define WORDS_OFFSET 372u
#define WORDS_END 384u

typedef enum slot_file { SLOT_OLD, SLOT_OLD_CHANGED, SLOT_MISSING, SLOT_DROPS_WRITES } slot_file;
typedef enum package_file { PACKAGE_GOOD, PACKAGE_DAMAGED, PACKAGE_MISSING, PACKAGE_FOLDER } package_file;
typedef enum slot_after { AFTER_UNCHANGED, AFTER_NEW_IMAGE, AFTER_ANYTHING } slot_after;

typedef struct program_case {
    const char *name;
    const char *base;
    const char *arguments[7]; /* "SLOT" and "PKG" stand for the files; NULL ends */
    slot_file slot;
    package_file package;
    long file_size_limit;
    int exit_code;
    const char *output; /* a text the output holds */
    slot_after after;
    bool apply_again; /* a second run without the limit finishes the apply */
} program_case;

#define GROW "grow_4k_tail_words_restored"

/* clang-format off */
static const program_case program_cases[] = {
    {"apply",                       GROW, {"SLOT", "PKG", NULL},                               SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE, false},
    {"check only",                  GROW, {"SLOT", "PKG", "--check-only", NULL},               SLOT_OLD, PACKAGE_GOOD, 0, 0, "checked", AFTER_UNCHANGED, false},
    {"smallest buffer",             GROW, {"SLOT", "PKG", "--buffer", "64", NULL},             SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE, false},
    {"odd buffer",                  GROW, {"--buffer", "997", "SLOT", "PKG", NULL},            SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE, false},
    {"capacity just enough",        GROW, {"SLOT", "PKG", "--capacity", "30000", NULL},        SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE, false},
    {"shrinks in place",            "shrink_64k_tail", {"SLOT", "PKG", NULL},                  SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE, false},
    {"header words unknown",        "block0_words_not_valid", {"SLOT", "PKG", NULL},           SLOT_OLD, PACKAGE_GOOD, 0, 5, "BRENVIK_UNCONFIRMED", AFTER_NEW_IMAGE, false},
    {"damaged package",             GROW, {"SLOT", "PKG", NULL},                               SLOT_OLD, PACKAGE_DAMAGED, 0, 1, "BRENVIK_E_RECORD_AREA_CRC", AFTER_UNCHANGED, false},
    {"another old image",           GROW, {"SLOT", "PKG", NULL},                               SLOT_OLD_CHANGED, PACKAGE_GOOD, 0, 1, "BRENVIK_E_WRONG_BASE_IMAGE", AFTER_UNCHANGED, false},
    {"another old image, checked",  GROW, {"SLOT", "PKG", "--check-only", NULL},               SLOT_OLD_CHANGED, PACKAGE_GOOD, 0, 1, "BRENVIK_E_WRONG_BASE_IMAGE", AFTER_UNCHANGED, false},
    {"slot too small",              GROW, {"SLOT", "PKG", "--capacity", "29999", NULL},        SLOT_OLD, PACKAGE_GOOD, 0, 1, "BRENVIK_E_SLOT_TOO_SMALL", AFTER_UNCHANGED, false},
    {"capacity below the image",    GROW, {"SLOT", "PKG", "--capacity", "100", NULL},          SLOT_OLD, PACKAGE_GOOD, 0, 2, "more than --capacity", AFTER_UNCHANGED, false},
    {"help",                        GROW, {"--help", NULL},                                    SLOT_OLD, PACKAGE_GOOD, 0, 0, "Exit codes:", AFTER_UNCHANGED, false},
    {"no arguments",                GROW, {NULL},                                              SLOT_OLD, PACKAGE_GOOD, 0, 2, "Usage:", AFTER_UNCHANGED, false},
    {"slot only",                   GROW, {"SLOT", NULL},                                      SLOT_OLD, PACKAGE_GOOD, 0, 2, "SLOT and PKG", AFTER_UNCHANGED, false},
    {"three files",                 GROW, {"SLOT", "PKG", "PKG", NULL},                        SLOT_OLD, PACKAGE_GOOD, 0, 2, "too many", AFTER_UNCHANGED, false},
    {"unknown option",              GROW, {"SLOT", "PKG", "--force", NULL},                    SLOT_OLD, PACKAGE_GOOD, 0, 2, "--force", AFTER_UNCHANGED, false},
    {"buffer below 64",             GROW, {"SLOT", "PKG", "--buffer", "63", NULL},             SLOT_OLD, PACKAGE_GOOD, 0, 2, "--buffer", AFTER_UNCHANGED, false},
    {"buffer not a number",         GROW, {"SLOT", "PKG", "--buffer", "4k", NULL},             SLOT_OLD, PACKAGE_GOOD, 0, 2, "--buffer", AFTER_UNCHANGED, false},
    {"negative capacity",           GROW, {"SLOT", "PKG", "--capacity", "-1", NULL},           SLOT_OLD, PACKAGE_GOOD, 0, 2, "--capacity", AFTER_UNCHANGED, false},
    {"capacity without a number",   GROW, {"SLOT", "PKG", "--capacity", NULL},                 SLOT_OLD, PACKAGE_GOOD, 0, 2, "must follow", AFTER_UNCHANGED, false},
    {"package missing",             GROW, {"SLOT", "PKG", NULL},                               SLOT_OLD, PACKAGE_MISSING, 0, 3, "cannot open", AFTER_UNCHANGED, false},
    {"package is a folder",         GROW, {"SLOT", "PKG", NULL},                               SLOT_OLD, PACKAGE_FOLDER, 0, 3, "cannot read", AFTER_UNCHANGED, false},
    {"slot missing",                GROW, {"SLOT", "PKG", NULL},                               SLOT_MISSING, PACKAGE_GOOD, 0, 3, "cannot open", AFTER_ANYTHING, false},
    {"file size limit mid-apply",   GROW, {"SLOT", "PKG", NULL},                               SLOT_OLD, PACKAGE_GOOD, 25000, 3, "partly applied", AFTER_ANYTHING, true},
    {"storage drops every write",   "empty_old_image", {"SLOT", "PKG", NULL},                  SLOT_DROPS_WRITES, PACKAGE_GOOD, 0, 4, "BRENVIK_E_FINAL_CRC", AFTER_ANYTHING, false},
};
/* clang-format on */

static const char *program;
static const char *fixture_folder;
static char work_folder[] = "/tmp/tst_device_apply.XXXXXX";
static char slot_path[4096];
static char package_path[4096];
static char output_path[4096];

static uint8_t *read_fixture(const device_case *pair, const char *ending, size_t *length)
{
    uint8_t *bytes = read_file(file_in(fixture_folder, pair->name, ending), length);
    if (bytes == NULL) {
        fprintf(stderr, "tst_device_apply: cannot read the fixture %s%s in %s\n", pair->name, ending,
                fixture_folder);
        exit(2);
    }
    return bytes;
}

/* The slot file's bytes as the device holds them before the run. */
static uint8_t *initial_slot(const program_case *row, const uint8_t *old, size_t old_length)
{
    uint8_t *bytes = checked_malloc(old_length);
    memcpy(bytes, old, old_length);
    if (row->slot == SLOT_OLD_CHANGED) {
        bytes[5000] ^= 0x01;
    }
    return bytes;
}

static void write_package(const program_case *row, const uint8_t *package, size_t length)
{
    uint8_t *bytes = checked_malloc(length);
    memcpy(bytes, package, length);
    if (row->package == PACKAGE_DAMAGED) {
        bytes[length - 1] ^= 0x01;
    }
    write_file(package_path, bytes, length);
    free(bytes);
}

static int run(const program_case *row, long file_size_limit)
{
    char *arguments[9];
    size_t count = 0;
    size_t index;
    arguments[count++] = (char *)program;
    for (index = 0; row->arguments[index] != NULL; ++index) {
        const char *argument = row->arguments[index];
        arguments[count++] = strcmp(argument, "SLOT") == 0  ? slot_path
                             : strcmp(argument, "PKG") == 0 ? package_path
                                                            : (char *)argument;
    }
    arguments[count] = NULL;
    return run_program(arguments, file_size_limit, output_path);
}

static void expect_output(const program_case *row)
{
    size_t length;
    uint8_t *bytes = read_file(output_path, &length);
    char *text = checked_malloc(length + 1);
    size_t lines = 0;
    size_t index;
    memcpy(text, bytes, length);
    text[length] = '\0';
    for (index = 0; index < length; ++index) {
        lines += text[index] == '\n';
    }
    EXPECT(strstr(text, row->output) != NULL, "the output lacks \"%s\": %s", row->output, text);
    EXPECT(lines == 1 || row->exit_code == 2 || strcmp(row->output, "Exit codes:") == 0, "%zu lines: %s",
           lines, text);
    free(bytes);
    free(text);
}

/* The slot file holds the expected new image, and past it what it held before. */
static void expect_new_image(const device_case *pair, const uint8_t *old, const uint8_t *new_image)
{
    size_t length;
    uint8_t *slot = read_file(slot_path, &length);
    const size_t image_length = pair->new_length;
    const size_t expected_length = pair->old_length > image_length ? pair->old_length : image_length;
    size_t index;
    bool same = slot != NULL && length == expected_length;
    for (index = 0; same && index < image_length; ++index) {
        const bool blank = pair->unconfirmed && index >= WORDS_OFFSET && index < WORDS_END;
        same = slot[index] == (blank ? 0xFF : new_image[index]);
    }
    same = same && memcmp(slot + image_length, old + image_length, length - image_length) == 0;
    EXPECT(same, "the slot file does not hold the new image (%zu bytes, expected %zu)", length,
           expected_length);
    free(slot);
}

static void expect_unchanged(const uint8_t *before, size_t before_length)
{
    size_t length;
    uint8_t *slot = read_file(slot_path, &length);
    EXPECT(slot != NULL && length == before_length && memcmp(slot, before, length) == 0,
           "the slot file changed");
    free(slot);
}

static void test_program_case(const program_case *row)
{
    const device_case *pair = find_device_case(row->base);
    size_t old_length;
    size_t package_length;
    size_t new_length;
    uint8_t *old = read_fixture(pair, ".old", &old_length);
    uint8_t *package = read_fixture(pair, ".pkg", &package_length);
    uint8_t *new_image = read_fixture(pair, ".new", &new_length);
    uint8_t *before = initial_slot(row, old, old_length);
    int code;
    test_scope("%s", row->name);
    snprintf(slot_path, sizeof slot_path, "%s/slot.bin", work_folder);
    snprintf(package_path, sizeof package_path, "%s/package.diff", work_folder);
    snprintf(output_path, sizeof output_path, "%s/output.txt", work_folder);
    remove(slot_path);
    remove(package_path);
    rmdir(package_path);
    if (row->slot == SLOT_DROPS_WRITES) {
        snprintf(slot_path, sizeof slot_path, "/dev/zero");
    } else if (row->slot != SLOT_MISSING) {
        write_file(slot_path, before, old_length);
    }
    if (row->package == PACKAGE_FOLDER) {
        EXPECT(mkdir(package_path, 0700) == 0, "cannot make the folder %s", package_path);
    } else if (row->package != PACKAGE_MISSING) {
        write_package(row, package, package_length);
    }

    code = run(row, row->file_size_limit);
    EXPECT(code == row->exit_code, "exit code %d, expected %d", code, row->exit_code);
    expect_output(row);
    if (row->after == AFTER_NEW_IMAGE) {
        expect_new_image(pair, old, new_image);
    } else if (row->after == AFTER_UNCHANGED) {
        expect_unchanged(before, old_length);
    }
    if (row->apply_again) {
        code = run(row, 0);
        EXPECT(code == 0, "the second run exited with %d", code);
        expect_new_image(pair, old, new_image);
    }
    free(old);
    free(package);
    free(new_image);
    free(before);
}

int main(int argc, char **argv)
{
    size_t index;
    if (argc != 3) {
        fprintf(stderr, "usage: %s PROGRAM FIXTURE_FOLDER\n", argv[0]);
        return 2;
    }
    program = argv[1];
    fixture_folder = argv[2];
    if (mkdtemp(work_folder) == NULL) {
        perror(work_folder);
        return 2;
    }
    for (index = 0; index < sizeof program_cases / sizeof program_cases[0]; ++index) {
        test_program_case(&program_cases[index]);
    }
    {
        char *const remove_work[] = {"/bin/rm", "-rf", work_folder, NULL};
        run_program(remove_work, 0, NULL);
    }
    return test_summary(argv[0]);
}
