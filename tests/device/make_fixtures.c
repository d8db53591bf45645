/*
 * Makes the files the device tests use: for every case of devicecases.c the
 * old and new images (NAME.old, NAME.new), the package brenvik-cli makes of
 * them (NAME.pkg) and the image brenvik-cli applies from it (NAME.ref).
 * With --firmware it writes, for one case, a C source that holds the old
 * image, the package and the new image as constant arrays.
 *
 * Usage: make_fixtures CLI FOLDER
 *        make_fixtures CLI FOLDER --firmware CASE OUTPUT.c
 */
#define _POSIX_C_SOURCE 200809L

#include "devicecases.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static char path_old[4096];
static char path_new[4096];
static char path_package[4096];
static char path_reference[4096];

/* Writes the case's images and has brenvik-cli package and apply them. */
static void make_case(const char *cli, const char *folder, const device_case *which)
{
    uint8_t *old = make_old_image(which);
    uint8_t *new_image = make_new_image(which);
    int diff_exit;
    snprintf(path_old, sizeof path_old, "%s", file_in(folder, which->name, ".old"));
    snprintf(path_new, sizeof path_new, "%s", file_in(folder, which->name, ".new"));
    snprintf(path_package, sizeof path_package, "%s", file_in(folder, which->name, ".pkg"));
    snprintf(path_reference, sizeof path_reference, "%s", file_in(folder, which->name, ".ref"));
    write_file(path_old, old, which->old_length);
    write_file(path_new, new_image, which->new_length);
    free(old);
    free(new_image);
    remove(path_package);
    remove(path_reference);
    {
        char *const diff[] = {(char *)cli, "diff",         "--quiet",
                              "--new",     path_new,       "--old",
                              path_old,    "--block-size", (char *)which->block_size,
                              "--output",  path_package,   NULL};
        diff_exit = run_program(diff, 0, NULL, NULL);
    }
    /* brenvik-cli diff exits 6 where the device will hold 0xFF at bytes 372 to
     * 383 and the new image other bytes: exactly the unconfirmed cases. */
    if (diff_exit != (which->identical ? 1 : which->unconfirmed ? 6 : 0)) {
        fprintf(stderr, "make_fixtures: brenvik-cli diff exited with %d for %s\n", diff_exit, which->name);
        exit(1);
    }
    if (!which->identical) {
        char *const apply[] = {(char *)cli, "apply",    "--quiet",      path_package, "--old",
                               path_old,    "--output", path_reference, NULL};
        /* brenvik-cli apply exits 5 when bytes 372 to 383 leave the image unconfirmed. */
        const int apply_exit = run_program(apply, 0, NULL, NULL);
        if (apply_exit != (which->unconfirmed ? 5 : 0)) {
            fprintf(stderr, "make_fixtures: brenvik-cli apply exited with %d for %s\n", apply_exit,
                    which->name);
            exit(1);
        }
    }
}

static void write_array(FILE *output, const char *name, const uint8_t *bytes, size_t length)
{
    size_t index;
    fprintf(output, "const uint8_t %s[%zu] = {", name, length);
    for (index = 0; index < length; ++index) {
        fprintf(output, "%s0x%02X,", index % 16 == 0 ? "\n    " : " ", bytes[index]);
    }
    fprintf(output, "\n};\nconst uint32_t %s_length = %zu;\n\n", name, length);
}

static uint8_t *read_or_exit(const char *path, size_t *length)
{
    uint8_t *bytes = read_file(path, length);
    if (bytes == NULL) {
        perror(path);
        exit(1);
    }
    return bytes;
}

static void write_firmware_source(const char *path, const device_case *which)
{
    size_t lengths[3];
    uint8_t *old = read_or_exit(path_old, &lengths[0]);
    uint8_t *package = read_or_exit(path_package, &lengths[1]);
    uint8_t *reference = read_or_exit(path_reference, &lengths[2]);
    FILE *output = fopen(path, "w");
    if (output == NULL) {
        perror(path);
        exit(1);
    }
    fprintf(output, "/* Made by make_fixtures from the case %s. */\n#include \"fixture.h\"\n\n", which->name);
    write_array(output, "fixture_old_image", old, lengths[0]);
    write_array(output, "fixture_package", package, lengths[1]);
    write_array(output, "fixture_new_image", reference, lengths[2]);
    if (fclose(output) != 0) {
        perror(path);
        exit(1);
    }
    free(old);
    free(package);
    free(reference);
}

int main(int argc, char **argv)
{
    size_t index;
    if (argc >= 3 && mkdir(argv[2], 0777) != 0 && errno != EEXIST) {
        perror(argv[2]);
        return 1;
    }
    if (argc == 6 && strcmp(argv[3], "--firmware") == 0) {
        const device_case *which = find_device_case(argv[4]);
        make_case(argv[1], argv[2], which);
        write_firmware_source(argv[5], which);
        return 0;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: make_fixtures CLI FOLDER [--firmware CASE OUTPUT.c]\n");
        return 2;
    }
    for (index = 0; index < device_case_count; ++index) {
        make_case(argv[1], argv[2], &device_cases[index]);
    }
    return 0;
}
