#define _POSIX_C_SOURCE 200809L

#include "devicecases.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#define WORDS_OFFSET 372u
#define WORDS_SIZE 12u

/* clang-format off */
const device_case device_cases[] = {
    /* name                              block   old     new     changes               old words     new words     unconfirmed identical */
    {"grow_4k_tail_words_restored",      "4K",   20000,  30000,  2, {10, 9000},        WORDS_RANDOM, WORDS_VALID,  false, false},
    {"grow_4k_old_on_block_boundary",    "4K",   8192,   12388,  1, {4100},            WORDS_RANDOM, WORDS_RANDOM, false, false},
    {"grow_64k_old_ends_mid_block",      "64K",  70000,  196608, 1, {65541},           WORDS_RANDOM, WORDS_RANDOM, false, false},
    {"shrink_64k_tail",                  "64K",  150000, 100000, 1, {70000},           WORDS_RANDOM, WORDS_RANDOM, false, false},
    {"shrink_128k_tail_words_restored",  "128K", 400000, 300000, 2, {5, 140000},       WORDS_RANDOM, WORDS_VALID,  false, false},
    {"same_length_128k_no_tail",         "128K", 262144, 262144, 1, {131073},          WORDS_RANDOM, WORDS_RANDOM, false, false},
    {"same_length_4k_no_tail",           "4K",   16384,  16384,  1, {9000},            WORDS_RANDOM, WORDS_RANDOM, false, false},
    {"new_shorter_than_a_block",         "4K",   5000,   3000,   1, {100},             WORDS_RANDOM, WORDS_VALID,  false, false},
    {"new_shorter_than_header_words",    "4K",   1000,   380,    1, {0},               WORDS_RANDOM, WORDS_RANDOM, true,  false},
    {"block0_words_not_valid",           "4K",   20000,  20000,  1, {0},               WORDS_RANDOM, WORDS_RANDOM, true,  false},
    {"block0_new_words_blank",           "4K",   20000,  20000,  1, {0},               WORDS_RANDOM, WORDS_BLANK,  false, false},
    {"change_only_in_valid_words",       "4K",   8192,   8192,   0, {0},               WORDS_VALID,  WORDS_VALID,  false, false},
    {"change_only_in_words_not_valid",   "4K",   8192,   8192,   1, {373},             WORDS_RANDOM, WORDS_RANDOM, true,  false},
    {"empty_old_image",                  "4K",   0,      10000,  0, {0},               WORDS_RANDOM, WORDS_VALID,  false, false},
    {"identical_images",                 "4K",   10000,  10000,  0, {0},               WORDS_RANDOM, WORDS_RANDOM, false, true},
};
/* clang-format on */
const size_t device_case_count = sizeof device_cases / sizeof device_cases[0];

const device_case *find_device_case(const char *name)
{
    size_t index;
    for (index = 0; index < device_case_count; ++index) {
        if (strcmp(device_cases[index].name, name) == 0) {
            return &device_cases[index];
        }
    }
    fprintf(stderr, "no device case named %s\n", name);
    exit(2);
}

void *checked_malloc(size_t size)
{
    void *memory = malloc(size > 0 ? size : 1);
    if (memory == NULL) {
        fprintf(stderr, "out of memory for %zu bytes\n", size);
        exit(2);
    }
    return memory;
}

/* The same bytes for the same seed, every run. */
static void fill_pseudo_random(uint8_t *bytes, uint32_t length, uint32_t seed)
{
    uint32_t state = seed * 2654435761u + 1u;
    uint32_t index;
    for (index = 0; index < length; ++index) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[index] = (uint8_t)(state >> 24);
    }
}

static uint32_t case_seed(const device_case *which)
{
    return (uint32_t)(which - device_cases) + 1u;
}

static void put_little_endian(uint8_t *bytes, uint32_t value)
{
    unsigned index;
    for (index = 0; index < 4; ++index) {
        bytes[index] = (uint8_t)(value >> (8 * index));
    }
}

static void set_header_words(uint8_t *image, uint32_t length, header_words words, uint32_t declared_crc)
{
    if (length < WORDS_OFFSET + WORDS_SIZE) {
        return;
    }
    if (words == WORDS_VALID) {
        put_little_endian(image + WORDS_OFFSET, length);
        put_little_endian(image + WORDS_OFFSET + 4, declared_crc);
        put_little_endian(image + WORDS_OFFSET + 8, ~declared_crc);
    } else if (words == WORDS_BLANK) {
        memset(image + WORDS_OFFSET, 0xFF, WORDS_SIZE);
    }
}

uint8_t *make_old_image(const device_case *which)
{
    uint8_t *image = checked_malloc(which->old_length);
    fill_pseudo_random(image, which->old_length, case_seed(which));
    set_header_words(image, which->old_length, which->old_words, 0x0A1D0000u + case_seed(which));
    return image;
}

uint8_t *make_new_image(const device_case *which)
{
    uint8_t *image = checked_malloc(which->new_length);
    const uint32_t kept = which->old_length < which->new_length ? which->old_length : which->new_length;
    uint8_t *old = make_old_image(which);
    unsigned change;
    memcpy(image, old, kept);
    free(old);
    fill_pseudo_random(image + kept, which->new_length - kept, case_seed(which) + 1000u);
    for (change = 0; change < which->change_count; ++change) {
        image[which->changes[change]] ^= 0x5Au;
    }
    set_header_words(image, which->new_length, which->new_words, 0x0E3D0000u + case_seed(which));
    return image;
}

void write_file(const char *path, const uint8_t *bytes, size_t length)
{
    FILE *file = fopen(path, "wb");
    if (file == NULL || fwrite(bytes, 1, length, file) != length || fclose(file) != 0) {
        perror(path);
        exit(2);
    }
}

uint8_t *read_file(const char *path, size_t *length)
{
    FILE *file = fopen(path, "rb");
    long size;
    uint8_t *bytes;
    if (file == NULL) {
        return NULL;
    }
    if (fseek(file, 0, SEEK_END) != 0 || (size = ftell(file)) < 0 || fseek(file, 0, SEEK_SET) != 0) {
        fclose(file);
        return NULL;
    }
    bytes = checked_malloc((size_t)size);
    if (fread(bytes, 1, (size_t)size, file) != (size_t)size) {
        free(bytes);
        bytes = NULL;
    }
    fclose(file);
    *length = (size_t)size;
    return bytes;
}

const char *file_in(const char *folder, const char *name, const char *ending)
{
    static char path[4096];
    snprintf(path, sizeof path, "%s/%s%s", folder, name, ending);
    return path;
}

int run_program(char *const arguments[], long file_size_limit, const char *output, const char *errors)
{
    int status;
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return -1;
    }
    if (child == 0) {
        if (file_size_limit > 0) {
            const struct rlimit limit = {(rlim_t)file_size_limit, (rlim_t)file_size_limit};
            signal(SIGXFSZ, SIG_IGN);
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (output != NULL && freopen(output, "w", stdout) == NULL) {
            perror(output);
            _exit(127);
        }
        if (output != NULL
            && (errors != NULL ? freopen(errors, "w", stderr) == NULL : dup2(fileno(stdout), 2) < 0)) {
            perror(errors != NULL ? errors : output);
            _exit(127);
        }
        execv(arguments[0], arguments);
        perror(arguments[0]);
        _exit(127);
    }
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}
