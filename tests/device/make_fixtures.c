/*
 * Makes the files the device tests use: for every case of devicecases.c, of
 * either kind, the old and new images (NAME.old, NAME.new), the package
 * brenvik-cli makes of them (NAME.pkg) and the image brenvik-cli applies from
 * it (NAME.ref), and the package's signatures (see devicecases.h: the key
 * pairs, NAME.pkg.sig, and for the signed cases NAME.other-key.sig and
 * NAME.older.sig; not with --firmware or --firmware-pair). With --firmware it
 * writes, for one case, a C source that holds the old image, the package and
 * the new image as constant arrays, named fixture_... for a case of the block
 * kind and delta_... for one of the delta kind; with --firmware-pair the same
 * for a delta package in place (4 KiB units) of a pair of real images.
 *
 * Usage: make_fixtures CLI FOLDER
 *        make_fixtures CLI FOLDER --firmware CASE OUTPUT.c
 *        make_fixtures CLI FOLDER --firmware-pair NAME OLD NEW OUTPUT.c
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
static char path_owner_secret[4096];
static char path_other_secret[4096];
static char signed_version[16];

/* Names the case's files and writes its images. */
static void write_images(const char *folder, const char *name, uint8_t *old, uint32_t old_length,
                         uint8_t *new_image, uint32_t new_length)
{
    snprintf(path_old, sizeof path_old, "%s", file_in(folder, name, ".old"));
    snprintf(path_new, sizeof path_new, "%s", file_in(folder, name, ".new"));
    snprintf(path_package, sizeof path_package, "%s", file_in(folder, name, ".pkg"));
    snprintf(path_reference, sizeof path_reference, "%s", file_in(folder, name, ".ref"));
    write_file(path_old, old, old_length);
    write_file(path_new, new_image, new_length);
    free(old);
    free(new_image);
    remove(path_package);
    remove(path_reference);
}

static void expect_exit(const char *what, int got, int expected, const char *name)
{
    if (got != expected) {
        fprintf(stderr, "make_fixtures: brenvik-cli %s exited with %d for %s\n", what, got, name);
        exit(1);
    }
}

/* A new key pair NAME.secret and NAME.public in folder; the secret key's
 * path in secret. keygen never replaces a file, so the last run's go first. */
static void make_key(const char *cli, const char *folder, const char *name, char *secret, size_t size)
{
    char public_key[4096];
    snprintf(secret, size, "%s", file_in(folder, name, ".secret"));
    snprintf(public_key, sizeof public_key, "%s", file_in(folder, name, ".public"));
    remove(secret);
    remove(public_key);
    {
        char *const keygen[] = {(char *)cli, "keygen",   "--quiet",  "--secret",
                                secret,      "--public", public_key, NULL};
        expect_exit("keygen", run_program(keygen, 0, NULL, NULL), 0, name);
    }
}

/* Signs the case's package once more with a secret key, as a version. */
static void sign_again(const char *cli, const char *folder, const char *name, const char *secret,
                       unsigned version, const char *ending)
{
    char version_text[16];
    char package[4096];
    char output[4096];
    snprintf(version_text, sizeof version_text, "%u", version);
    snprintf(package, sizeof package, "%s", file_in(folder, name, ".pkg"));
    snprintf(output, sizeof output, "%s", file_in(folder, name, ending));
    {
        char *const sign[] = {(char *)cli,    "sign",      "--quiet",    package, "--secret",
                              (char *)secret, "--version", version_text, "--old", path_old,
                              "--output",     output,      NULL};
        expect_exit("sign", run_program(sign, 0, NULL, NULL), 0, name);
    }
}

/* Has brenvik-cli apply the case's package to its old image. */
static void apply_package(const char *cli, int expected, const char *name)
{
    char *const apply[] = {(char *)cli, "apply",    "--quiet",      path_package, "--old",
                           path_old,    "--output", path_reference, NULL};
    expect_exit("apply", run_program(apply, 0, NULL, NULL), expected, name);
}

/* Runs brenvik-cli diff with options (ending in NULL), the package signed
 * with the owner's key where this run made the keys. */
static int run_diff(const char *cli, char *const options[])
{
    char *arguments[24];
    size_t count = 0;
    arguments[count++] = (char *)cli;
    arguments[count++] = "diff";
    arguments[count++] = "--quiet";
    for (; *options != NULL; ++options) {
        arguments[count++] = *options;
    }
    if (path_owner_secret[0] != '\0') {
        arguments[count++] = "--sign";
        arguments[count++] = path_owner_secret;
        arguments[count++] = "--version";
        arguments[count++] = signed_version;
    }
    arguments[count] = NULL;
    return run_program(arguments, 0, NULL, NULL);
}

/* Writes the case's images and has brenvik-cli package and apply them. */
static void make_case(const char *cli, const char *folder, const device_case *which)
{
    int diff_exit;
    write_images(folder, which->name, make_old_image(which), which->old_length, make_new_image(which),
                 which->new_length);
    {
        char *const options[] = {"--new",    path_new,       "--old",
                                 path_old,   "--block-size", (char *)which->block_size,
                                 "--output", path_package,   NULL};
        diff_exit = run_diff(cli, options);
    }
    /* brenvik-cli diff exits 6 where the device will hold 0xFF at bytes 372 to
     * 383 and the new image other bytes: exactly the unconfirmed cases. */
    expect_exit("diff", diff_exit, which->identical ? 1 : which->unconfirmed ? 6 : 0, which->name);
    if (!which->identical) {
        /* brenvik-cli apply exits 5 when bytes 372 to 383 leave the image unconfirmed. */
        apply_package(cli, which->unconfirmed ? 5 : 0, which->name);
    }
}

/* Has brenvik-cli make a delta package of the images written last, for
 * erase_unit and in place or for two slots, and apply it (identical images
 * give no package). */
static void package_delta(const char *cli, const char *name, uint32_t erase_unit, bool two_slots,
                          bool identical)
{
    char unit[16];
    snprintf(unit, sizeof unit, "%u", erase_unit);
    {
        char *const options[] = {"--kind",
                                 "delta",
                                 "--erase-unit",
                                 unit,
                                 "--new",
                                 path_new,
                                 "--old",
                                 path_old,
                                 "--output",
                                 path_package,
                                 two_slots ? "--two-slot" : NULL,
                                 NULL};
        expect_exit("diff --kind delta", run_diff(cli, options), identical ? 1 : 0, name);
    }
    if (!identical) {
        apply_package(cli, 0, name);
    }
}

/* The same for a case of the delta kind, with the erase unit and the mode it names. */
static void make_delta_case(const char *cli, const char *folder, const delta_case *which)
{
    uint32_t old_length;
    uint32_t new_length;
    uint8_t *old = make_delta_image(which, false, &old_length);
    uint8_t *new_image = make_delta_image(which, true, &new_length);
    write_images(folder, which->name, old, old_length, new_image, new_length);
    package_delta(cli, which->name, which->erase_unit, which->two_slots, which->identical);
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

/* A pair of real images, as a case of the delta kind in place on 4 KiB units. */
static void make_pair_case(const char *cli, const char *folder, const char *name, const char *old_path,
                           const char *new_path)
{
    size_t old_length;
    size_t new_length;
    uint8_t *old = read_or_exit(old_path, &old_length);
    uint8_t *new_image = read_or_exit(new_path, &new_length);
    write_images(folder, name, old, (uint32_t)old_length, new_image, (uint32_t)new_length);
    package_delta(cli, name, 4096, false, false);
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

static void write_firmware_source(const char *path, const char *name, const char *prefix)
{
    char array[64];
    size_t lengths[3];
    uint8_t *old = read_or_exit(path_old, &lengths[0]);
    uint8_t *package = read_or_exit(path_package, &lengths[1]);
    uint8_t *reference = read_or_exit(path_reference, &lengths[2]);
    FILE *output = fopen(path, "w");
    if (output == NULL) {
        perror(path);
        exit(1);
    }
    fprintf(output, "/* Made by make_fixtures from the case %s. */\n#include \"fixture.h\"\n\n", name);
    snprintf(array, sizeof array, "%s_old_image", prefix);
    write_array(output, array, old, lengths[0]);
    snprintf(array, sizeof array, "%s_package", prefix);
    write_array(output, array, package, lengths[1]);
    snprintf(array, sizeof array, "%s_new_image", prefix);
    write_array(output, array, reference, lengths[2]);
    if (fclose(output) != 0) {
        perror(path);
        exit(1);
    }
    free(old);
    free(package);
    free(reference);
}

/* Signs the signed cases' packages with the other key, and as an older version. */
static void sign_signed_cases(const char *cli, const char *folder)
{
    size_t index;
    for (index = 0; index < signed_case_count; ++index) {
        const char *name = signed_cases[index];
        snprintf(path_old, sizeof path_old, "%s", file_in(folder, name, ".old"));
        sign_again(cli, folder, name, path_other_secret, SIGNED_VERSION, ".other-key.sig");
        sign_again(cli, folder, name, path_owner_secret, OLDER_VERSION, ".older.sig");
    }
}

int main(int argc, char **argv)
{
    size_t index;
    if (argc >= 3 && mkdir(argv[2], 0777) != 0 && errno != EEXIST) {
        perror(argv[2]);
        return 1;
    }
    /* The test firmware's two packages are made at once into one folder, and
     * need no signature: only the full run makes the keys. */
    if (argc == 3) {
        snprintf(signed_version, sizeof signed_version, "%u", SIGNED_VERSION);
        make_key(argv[1], argv[2], OWNER_KEY, path_owner_secret, sizeof path_owner_secret);
        make_key(argv[1], argv[2], OTHER_KEY, path_other_secret, sizeof path_other_secret);
    }
    if (argc == 8 && strcmp(argv[3], "--firmware-pair") == 0) {
        make_pair_case(argv[1], argv[2], argv[4], argv[5], argv[6]);
        write_firmware_source(argv[7], argv[4], "delta");
        return 0;
    }
    if (argc == 6 && strcmp(argv[3], "--firmware") == 0) {
        const delta_case *delta = delta_case_named(argv[4]);
        if (delta != NULL) {
            make_delta_case(argv[1], argv[2], delta);
        } else {
            make_case(argv[1], argv[2], find_device_case(argv[4]));
        }
        write_firmware_source(argv[5], argv[4], delta != NULL ? "delta" : "fixture");
        return 0;
    }
    if (argc != 3) {
        fprintf(stderr,
                "usage: make_fixtures CLI FOLDER [--firmware CASE OUTPUT.c | --firmware-pair NAME OLD NEW "
                "OUTPUT.c]\n");
        return 2;
    }
    for (index = 0; index < device_case_count; ++index) {
        make_case(argv[1], argv[2], &device_cases[index]);
    }
    for (index = 0; index < delta_case_count; ++index) {
        make_delta_case(argv[1], argv[2], &delta_cases[index]);
    }
    sign_signed_cases(argv[1], argv[2]);
    return 0;
}
