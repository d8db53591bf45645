/*
 * The image pairs the device library is tested on, and the helpers that turn
 * them into files: images generated here, packages and reference images made
 * by brenvik-cli (see make_fixtures.c).
 */
#ifndef BRENVIK_DEVICECASES_H
#define BRENVIK_DEVICECASES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* What an image holds at bytes 372 to 383. */
typedef enum header_words {
    WORDS_RANDOM, /* the image's own pseudo-random bytes: not valid header words */
    WORDS_VALID,  /* declared length, a declared CRC and its complement */
    WORDS_BLANK   /* twelve bytes 0xFF */
} header_words;

#define MAX_CHANGES 3

typedef struct device_case {
    const char *name;
    const char *block_size; /* as brenvik-cli takes it */
    uint32_t old_length;
    uint32_t new_length;
    unsigned change_count;
    uint32_t changes[MAX_CHANGES]; /* image offsets where the new image differs from the old one */
    header_words old_words;
    header_words new_words;
    /* The record at offset 0 carries bytes 372 to 383 as 0xFF and the package
     * cannot say what the new image holds there. */
    bool unconfirmed;
    /* Nothing differs: brenvik-cli writes no package. */
    bool identical;
} device_case;

extern const device_case device_cases[];
extern const size_t device_case_count;

/* The case of that name; exits the program when there is none. */
const device_case *find_device_case(const char *name);

/* The case's old or new image, allocated; the caller frees it. */
uint8_t *make_old_image(const device_case *which);
uint8_t *make_new_image(const device_case *which);

/* How a delta case's images come about. */
typedef enum delta_pair {
    PAIR_EDITED,    /* pseudo-random bytes; bytes inserted (a repeated pattern) or removed at one place,
                       then cut or grown (by a repeated pattern) to a length */
    PAIR_DIFFERENT, /* two unrelated runs of pseudo-random bytes */
    PAIR_CODE       /* Thumb-2-like code linked at 0x08000000: functions that call each other (BL) and
                       keep pointers to each other, one of which grows or shrinks, so that every call
                       and pointer across it moves */
} delta_pair;

typedef struct delta_case {
    const char *name;
    bool two_slots;
    uint32_t erase_unit; /* the package's */
    delta_pair pair;
    uint32_t old_length; /* PAIR_CODE: the functions */
    uint32_t edit_at;    /* where bytes are inserted or removed; PAIR_CODE: the function that changes */
    int32_t inserted;    /* bytes inserted, or removed where negative; PAIR_CODE: a multiple of 4 */
    uint32_t new_length; /* PAIR_EDITED, PAIR_DIFFERENT: the new image's length; 0: as edited */
    bool identical;      /* nothing differs: brenvik-cli writes no package */
} delta_case;

extern const delta_case delta_cases[];
extern const size_t delta_case_count;

/* The delta case of that name; exits the program when there is none. */
const delta_case *find_delta_case(const char *name);

/* The delta case of that name, or NULL when there is none. */
const delta_case *delta_case_named(const char *name);

/* The case's old or new image, allocated; its length in *length. */
uint8_t *make_delta_image(const delta_case *which, bool newer, uint32_t *length);

/* Signed packages. make_fixtures makes two key pairs (OWNER_KEY and OTHER_KEY,
 * each NAME.secret and NAME.public), has brenvik-cli diff --sign every
 * package with the owner's key as SIGNED_VERSION (NAME.pkg.sig beside it),
 * and signs the packages of signed_cases once more: with the other key
 * (NAME.other-key.sig) and with the owner's as OLDER_VERSION (NAME.older.sig). */
#define OWNER_KEY "owner"
#define OTHER_KEY "other"
#define SIGNED_VERSION 5u
#define OLDER_VERSION 4u

/* The cases, of either kind, whose packages are signed with each key and version. */
extern const char *const signed_cases[];
extern const size_t signed_case_count;

/* Fails the program with a message when memory runs out. */
void *checked_malloc(size_t size);

/* Writes length bytes to path, replacing the file; exits the program on failure. */
void write_file(const char *path, const uint8_t *bytes, size_t length);

/* The whole file, allocated (at least one byte), its length in *length; NULL
 * when it cannot be read. */
uint8_t *read_file(const char *path, size_t *length);

/* path built from a folder, a name and an ending, in a static buffer that the
 * next call reuses. */
const char *file_in(const char *folder, const char *name, const char *ending);

/* Runs a program (arguments ending in NULL) and waits for it. With
 * file_size_limit above 0, the program may write files up to that many bytes
 * only (SIGXFSZ ignored, so writes past it fail). With an output path, its
 * standard output goes to that file, and its standard error too unless an
 * errors path names another. Returns its exit code, or -1 when it did not
 * exit normally. */
int run_program(char *const arguments[], long file_size_limit, const char *output, const char *errors);

#endif
