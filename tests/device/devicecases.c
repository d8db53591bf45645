/* Holds the tables of test cases and the helpers that build deterministic images, write and read
   files, and run a program in a child process. device_cases describe old and new image pairs by
   block size, lengths, flipped bytes and header words. delta_cases describe pairs built by editing
   bytes, by unrelated random data or by generated Thumb-2 code. Every image is rebuilt from a seed
   taken from the case's position in its table, so reordering a table changes its bytes. Helpers
   that cannot go on exit with status 2. */
#define _POSIX_C_SOURCE 200809L

#include "devicecases.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

/* The header words occupy bytes 372 to 383 of an image: three 32-bit little-endian words. */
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

/* clang-format off */
const delta_case delta_cases[] = {
    /* name                          two slots unit    pair            old     at    inserted new    identical */
    {"insert_near_start",            false,    4096,   PAIR_EDITED,    40000,  100,  37,      0,     false},
    {"insert_near_start_two_slots",  true,     4096,   PAIR_EDITED,    40000,  100,  37,      0,     false},
    {"delete_in_the_middle",         false,    4096,   PAIR_EDITED,    40000,  21000, -500,   0,     false},
    {"delete_two_slots",             true,     4096,   PAIR_EDITED,    70000,  40000, -500,   0,     false},
    {"grow_past_the_old_end",        false,    4096,   PAIR_EDITED,    20000,  5000, 3,       50000, false},
    {"grow_two_slots",               true,     4096,   PAIR_EDITED,    20000,  5000, 3,       50000, false},
    {"shrink",                       false,    4096,   PAIR_EDITED,    40000,  1000, -200,    25000, false},
    {"entirely_different",           false,    4096,   PAIR_DIFFERENT, 12000,  0,    0,       15000, false},
    {"entirely_different_two_slots", true,     4096,   PAIR_DIFFERENT, 12000,  0,    0,       15000, false},
    {"tiny",                         false,    256,    PAIR_EDITED,    10,     2,    -3,      0,     false},
    {"one_byte_from_nothing",        false,    256,    PAIR_EDITED,    0,      0,    0,       1,     false},
    {"identical",                    false,    4096,   PAIR_EDITED,    10000,  0,    0,       0,     true},
    {"code_grows",                   false,    4096,   PAIR_CODE,      160,    3,    36,      0,     false},
    {"code_grows_two_slots",         true,     4096,   PAIR_CODE,      160,    3,    36,      0,     false},
    {"code_shrinks_small_units",     false,    256,    PAIR_CODE,      60,     10,   -24,     0,     false},
    {"units_of_128k",                false,    131072, PAIR_EDITED,    300000, 1000, 64,      0,     false},
    {"small_code",                   false,    1024,   PAIR_CODE,      24,     2,    16,      0,     false},
    {"small_two_slots",              true,     1024,   PAIR_EDITED,    40000,  36000, -100,   0,     false},
};
/* clang-format on */
const size_t delta_case_count = sizeof delta_cases / sizeof delta_cases[0];

/* Each name must match a device_cases or delta_cases entry. The first two are device cases and the
   last two are delta cases. */
const char *const signed_cases[] = {"grow_4k_tail_words_restored", "shrink_64k_tail", "code_grows",
                                    "delete_two_slots"};
const size_t signed_case_count = sizeof signed_cases / sizeof signed_cases[0];

/* Never returns NULL: an unknown name ends the program with status 2. */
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

/* Returns NULL for an unknown name, so a caller can probe the table without exiting. */
const delta_case *delta_case_named(const char *name)
{
    size_t index;
    for (index = 0; index < delta_case_count; ++index) {
        if (strcmp(delta_cases[index].name, name) == 0) {
            return &delta_cases[index];
        }
    }
    return NULL;
}

const delta_case *find_delta_case(const char *name)
{
    const delta_case *found = delta_case_named(name);
    if (found == NULL) {
        fprintf(stderr, "no delta case named %s\n", name);
        exit(2);
    }
    return found;
}

/* A size of 0 asks for 1 byte, so a NULL from malloc(0) is not mistaken for running out of memory.
   Callers free the result. */
void *checked_malloc(size_t size)
{
    void *memory = malloc(size > 0 ? size : 1);
    if (memory == NULL) {
        fprintf(stderr, "out of memory for %zu bytes\n", size);
        exit(2);
    }
    return memory;
}

/* The next value of a xorshift generator. */
static uint32_t next_random(uint32_t *state)
{
    *state ^= *state << 13;
    *state ^= *state >> 17;
    *state ^= *state << 5;
    return *state;
}

/* The same bytes for the same seed, every run. */
static void fill_pseudo_random(uint8_t *bytes, uint32_t length, uint32_t seed)
{
    /* Each byte is the top 8 bits of the next xorshift step, starting from a state computed from
       seed. */
    uint32_t state = seed * 2654435761u + 1u;
    uint32_t index;
    for (index = 0; index < length; ++index) {
        bytes[index] = (uint8_t)(next_random(&state) >> 24);
    }
}

static uint32_t case_seed(const device_case *which)
{
    /* Seeds are the case's index plus one, so the first case uses seed 1. */
    return (uint32_t)(which - device_cases) + 1u;
}

static void put_little_endian(uint8_t *bytes, uint32_t value)
{
    unsigned index;
    for (index = 0; index < 4; ++index) {
        bytes[index] = (uint8_t)(value >> (8 * index));
    }
}

/* Images too short to hold all three words are left alone. new_shorter_than_header_words, at 380
   bytes, is shorter than the 384 needed. WORDS_VALID writes length, CRC and inverted CRC;
   WORDS_BLANK writes 0xFF; WORDS_RANDOM keeps the random bytes. */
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
    /* The declared CRC is a made-up value that differs per case and between old and new. */
    set_header_words(image, which->old_length, which->old_words, 0x0A1D0000u + case_seed(which));
    return image;
}

/* Rebuilds the old image to copy the prefix the two share. The rest is filled with seed + 1000,
   and each change offset is XORed with 0x5A. For grow_4k_tail_words_restored, bytes 20000 to 29999
   are new and bytes 10 and 9000 are flipped. */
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
    /* The words are written after the flips, so a flip inside bytes 372 to 383 survives only when
       new_words is WORDS_RANDOM. */
    set_header_words(image, which->new_length, which->new_words, 0x0E3D0000u + case_seed(which));
    return image;
}

void write_file(const char *path, const uint8_t *bytes, size_t length)
{
    FILE *file = fopen(path, "wb");
    /* A failed open, a short write or a failed close all exit with status 2. */
    if (file == NULL || fwrite(bytes, 1, length, file) != length || fclose(file) != 0) {
        perror(path);
        exit(2);
    }
}

/* Returns NULL when the file cannot be opened, sized or fully read. Otherwise the caller owns the
   buffer. */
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
    /* A single static buffer, so each call overwrites the previous path. Copy it before calling
       again. */
    static char path[4096];
    snprintf(path, sizeof path, "%s/%s%s", folder, name, ending);
    return path;
}

/* Returns the child's exit status. It returns -1 when fork fails or when the child does not exit
   normally, for example when it is killed by a signal. An exec or redirect failure shows up as
   127. */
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
            /* With SIGXFSZ ignored, a write past the limit fails with an error instead of killing
               the child, so the program under test can report it. */
            signal(SIGXFSZ, SIG_IGN);
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (output != NULL && freopen(output, "w", stdout) == NULL) {
            perror(output);
            _exit(127);
        }
        /* stderr goes to errors when given, otherwise it is merged into the stdout file. Without
           output, both streams are inherited. */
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

static uint32_t delta_seed(const delta_case *which)
{
    /* Index plus 5000, a seed range separate from case_seed's. */
    return (uint32_t)(which - delta_cases) + 5000u;
}

/* count bytes of a pattern of 47 pseudo-random bytes over and over, as data
 * that a decoder's window copies. */
static void fill_repeated(uint8_t *bytes, uint32_t count, uint32_t seed)
{
    uint8_t pattern[47];
    uint32_t index;
    fill_pseudo_random(pattern, sizeof pattern, seed);
    for (index = 0; index < count; ++index) {
        bytes[index] = pattern[index % sizeof pattern];
    }
}

/* The old image is random from the seed. The newer one keeps edit_at bytes, inserts a repeated
   pattern, copies the rest after the removed bytes, and pads with another pattern up to
   new_length. For insert_near_start, 40000 + 37 gives 40037 bytes. For grow_past_the_old_end,
   20003 edited bytes are padded to 50000. */
static uint8_t *edited_image(const delta_case *which, bool newer, uint32_t *length)
{
    const uint32_t seed = delta_seed(which);
    const uint32_t removed = which->inserted < 0 ? (uint32_t)-which->inserted : 0u;
    const uint32_t inserted = which->inserted > 0 ? (uint32_t)which->inserted : 0u;
    const uint32_t edited = which->old_length + inserted - removed;
    const uint32_t final = which->new_length != 0 ? which->new_length : edited;
    uint8_t *old = checked_malloc(which->old_length);
    uint8_t *image;
    fill_pseudo_random(old, which->old_length, seed);
    if (!newer || which->identical) {
        *length = which->old_length;
        return old;
    }
    /* Sized for the larger of the two lengths so the full edit fits even when new_length cuts it.
       In shrink, 39800 edited bytes are reported as 25000. */
    image = checked_malloc(final > edited ? final : edited);
    memcpy(image, old, which->edit_at);
    fill_repeated(image + which->edit_at, inserted, seed + 1u);
    memcpy(image + which->edit_at + inserted, old + which->edit_at + removed,
           which->old_length - which->edit_at - removed);
    if (final > edited) {
        fill_repeated(image + edited, final - edited, seed + 2u);
    }
    free(old);
    *length = final;
    return image;
}

#define CODE_BASE 0x08000000u
#define CODE_VECTORS 8u
#define CODE_POOL 8u

static void put_little_endian16(uint8_t *bytes, uint32_t value)
{
    bytes[0] = (uint8_t)value;
    bytes[1] = (uint8_t)(value >> 8);
}

/* A Thumb-2 BL at address to target. */
static void put_branch(uint8_t *bytes, uint32_t address, uint32_t target)
{
    /* The offset counts from address + 4 and is kept to 25 bits. J1 and J2 are the inverted XOR of
       bits 23 and 22 with the sign. For target = address + 4, this gives halfwords 0xF000 and
       0xF800. */
    const uint32_t offset = (target - (address + 4u)) & 0x1FFFFFFu;
    const uint32_t sign = offset >> 24 & 1u;
    const uint32_t j1 = (~(offset >> 23 ^ sign)) & 1u;
    const uint32_t j2 = (~(offset >> 22 ^ sign)) & 1u;
    put_little_endian16(bytes, 0xF000u | sign << 10 | (offset >> 12 & 0x3FFu));
    put_little_endian16(bytes + 2, 0xD000u | j1 << 13 | j2 << 11 | (offset >> 1 & 0x7FFu));
}

/* A function's bytes, the same in both images but for the one that changes:
 * halfwords of pseudo-random code (never the first half of a long branch)
 * and calls to other functions, then a pool of two pointers, to a function
 * (Thumb bit set) and to another function's first byte. The function that
 * grows takes inserted bytes of its own code after its tenth item; one that
 * shrinks loses items at its end. */
static void render_function(const delta_case *which, bool newer, const uint32_t *addresses, uint32_t function,
                            uint8_t *bytes, uint32_t size)
{
    /* In code pairs, old_length counts functions and edit_at indexes the function that changes. In
       code_grows, function 3 of 160 grows by 36 bytes. */
    const uint32_t functions = which->old_length;
    const bool grows = newer && function == which->edit_at && which->inserted > 0;
    const uint32_t body = size - CODE_POOL;
    uint32_t state = delta_seed(which) * 7919u + function * 104729u + 1u;
    uint32_t filled = 0;
    uint32_t item;
    /* Uses up the value function_size drew from the same starting state for the size, so the items
       start from the next value. */
    next_random(&state); /* the size's */
    for (item = 0; filled < body; ++item) {
        const uint32_t value = next_random(&state);
        /* The inserted bytes go in before item 10. Every item after them moves, but keeps its own
           value. */
        if (grows && item == 10) {
            fill_pseudo_random(bytes + filled, (uint32_t)which->inserted, delta_seed(which) + 3u);
            filled += (uint32_t)which->inserted;
        }
        /* About one value in eight becomes a call, if 4 bytes are left in the body. Its target is
           chosen from value / 8. */
        if (value % 8u == 0u && filled + 4u <= body) {
            put_branch(bytes + filled, addresses[function] + filled, addresses[value / 8u % functions]);
            filled += 4;
        } else if (filled < body) {
            /* A halfword from 0xF000 to 0xF7FF has bit 11 flipped, so 0xF123 becomes 0xF923. */
            const uint32_t halfword = value >> 8 & 0xFFFFu;
            put_little_endian16(bytes + filled,
                                (halfword & 0xF800u) == 0xF000u ? halfword ^ 0x0800u : halfword);
            filled += 2;
        }
    }
    /* The pool is the chosen function's address with bit 0 set, then another function's plain
       address. */
    put_little_endian(bytes + body, addresses[next_random(&state) % functions] | 1u);
    put_little_endian(bytes + body + 4, addresses[next_random(&state) % functions]);
}

static uint32_t function_size(const delta_case *which, bool newer, uint32_t function)
{
    uint32_t state = delta_seed(which) * 7919u + function * 104729u + 1u;
    /* 64 plus a multiple of 4 below 800, so from 64 to 860 bytes. */
    const uint32_t size = 64u + next_random(&state) % 200u * 4u;
    /* Only the edited function in the newer image changes size. A negative inserted shrinks it, as
       in code_shrinks_small_units by 24 bytes. */
    return newer && function == which->edit_at ? (uint32_t)((int32_t)size + which->inserted) : size;
}

/* A vector table (stack pointer, then the first functions as handlers), then the functions. */
static uint8_t *code_image(const delta_case *which, bool newer, uint32_t *length)
{
    /* Functions follow the 8-word vector table. Their addresses count from CODE_BASE, while their
       offsets in the image count from 0. */
    const uint32_t functions = which->old_length;
    uint32_t *addresses = checked_malloc(functions * sizeof *addresses);
    uint32_t end = CODE_VECTORS * 4u;
    uint32_t function;
    uint8_t *image;
    for (function = 0; function < functions; ++function) {
        addresses[function] = CODE_BASE + end;
        end += function_size(which, newer, function);
    }
    image = checked_malloc(end);
    /* Word 0 is the stack pointer. Words 1 to 7 point at functions 1 to 7 with the Thumb bit set. */
    put_little_endian(image, 0x20008000u);
    for (function = 1; function < CODE_VECTORS; ++function) {
        put_little_endian(image + 4u * function, addresses[function] | 1u);
    }
    for (function = 0; function < functions; ++function) {
        /* function_size is called again here. It gives the same sizes as the layout loop because
           it depends only on the case, the side and the index. */
        render_function(which, newer, addresses, function, image + (addresses[function] - CODE_BASE),
                        function_size(which, newer, function));
    }
    free(addresses);
    *length = end;
    return image;
}

/* PAIR_DIFFERENT makes the two sides unrelated: random bytes whose seeds differ by 1. */
uint8_t *make_delta_image(const delta_case *which, bool newer, uint32_t *length)
{
    if (which->pair == PAIR_CODE) {
        return code_image(which, newer, length);
    }
    if (which->pair == PAIR_DIFFERENT) {
        const uint32_t bytes = newer ? which->new_length : which->old_length;
        uint8_t *image = checked_malloc(bytes);
        fill_pseudo_random(image, bytes, delta_seed(which) + (newer ? 1u : 0u));
        *length = bytes;
        return image;
    }
    return edited_image(which, newer, length);
}
