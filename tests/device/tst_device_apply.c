/*
 * brenvik-device-apply as a user runs it: on copies of the fixtures' images
 * and packages, with real files, a real file-size limit and storage that drops
 * its writes. Checks the exit code, the one line it prints, the JSON object it
 * prints instead, and the slot file. Signed packages with the owner's key and
 * the signatures make_fixtures made, and signature files damaged here.
 *
 * Usage: tst_device_apply PROGRAM FIXTURE_FOLDER
 */
#define _POSIX_C_SOURCE 200809L

#include "check.h"
#include "devicecases.h"
#include "devicetest.h"
#include "jsonfields.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* WORDS_OFFSET and WORDS_END bound a half-open byte range of the new image, 384 - 372 = 12 bytes.
   expect_new_image expects 0xFF in that range, not the image's own bytes, when the case's files
   are unconfirmed. */
#define WORDS_OFFSET 372u
#define WORDS_END 384u
/* A row's arguments must end in NULL within these 12 entries, because run() copies them until it
   meets NULL. That leaves at most 11 real arguments. The longest rows, "signed delta in place" and
   "a signed package, buffer below 256", use 10, so each fits with room for its NULL. */
#define MAX_ARGUMENTS 12

/* The slot file as make_files lays it out before the run. SLOT_MISSING and SLOT_DROPS_WRITES write
   no file. For SLOT_DROPS_WRITES, test_program_case then points the slot at /dev/zero, which keeps
   nothing written to it. */
typedef enum slot_file {
    SLOT_OLD,
    SLOT_OLD_CHANGED,
    SLOT_OLD_LONGER, /* a byte follows the old image */
    SLOT_MISSING,
    SLOT_FOLDER,
    SLOT_DROPS_WRITES
} slot_file;
/* The package file as make_files lays it out. PACKAGE_DAMAGED flips the lowest bit of the last
   byte, PACKAGE_EMPTY writes a file of zero bytes, PACKAGE_MISSING writes none, and PACKAGE_FOLDER
   makes a folder at the package's path. */
typedef enum package_file {
    PACKAGE_GOOD,
    PACKAGE_DAMAGED,
    PACKAGE_EMPTY,
    PACKAGE_MISSING,
    PACKAGE_FOLDER
} package_file;
/* What expect_slot_after checks once the run has ended. AFTER_ANYTHING checks nothing. It is used
   where the run may stop part way, or where there is no slot file to read back. */
typedef enum slot_after {
    AFTER_UNCHANGED,
    AFTER_NEW_IMAGE,
    AFTER_NEW_IMAGE_IN_TARGET,   /* and SLOT unchanged */
    AFTER_NEW_IMAGE_UNIT_ERASED, /* and 0xFF up to the end of the erase unit that holds its end */
    AFTER_ANYTHING
} slot_after;

/* One run of the program. The exit code is compared with exit_code, the output must hold output,
   and the slot or target file is checked as after says. */
typedef struct program_case {
    const char *name;
    const char *base;
    /* "SLOT", "PKG", "TARGET" and "SCRATCH" stand for the files, "PKGLEN" for the package's length,
       "PUB" for the owner's public key, "FOLDER" for a folder; the package's signature files: "SIG"
       (by diff --sign), "OTHERKEY" (another owner's), "OLDERSIG" (as an older version), "OTHERSIG"
       (another package's), "STATEMENTBIT" and "SIGNATUREBIT" (SIG with a bit of its statement or its
       signature changed), "CUTSIG" (SIG but its last byte), "NOSIG" (a file that is not there);
       NULL ends */
    const char *arguments[MAX_ARGUMENTS];
    /* slot and package name the layouts make_files builds for base, before any argument stands for
       their paths. */
    slot_file slot;
    package_file package;
    /* Passed on to run_program for the first run. The rows use 0 for no limit, and the second run
       of an apply_again row passes 0 the same way. */
    long file_size_limit;
    /* Compared with what run() returns. The rows use 0, 2, 3, 4, 5 and 7, the same set
       test_help_lists_its_exit_codes expects --help to list. */
    int exit_code;
    /* Matched anywhere in the merged standard output and standard error, so a usage error's text
       counts as well as the result line. */
    const char *output; /* a text the output holds */
    slot_after after;
    /* Set only on rows whose first run stops part way through with exit 7. The second run must
       then reach exit 0 and the full new image, starting from whatever the first run left in the
       slot. */
    bool apply_again; /* a second run without the limit finishes the apply */
} program_case;

/* Fixture base names. make_files reads base.old, base.new and base.pkg, and make_signature_files
   reads their .sig files. GROW is looked up with find_device_case. CODE and TWO are bases
   delta_case_named knows, and TWO's rows need a --target. */
#define GROW "grow_4k_tail_words_restored"
#define CODE "code_grows"
#define TWO "delete_two_slots"

/* clang-format off */
static const program_case program_cases[] = {
    {"apply",                       GROW, {"SLOT", "PKG", NULL},                               SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE, false},
    {"check only",                  GROW, {"SLOT", "PKG", "--check-only", NULL},               SLOT_OLD, PACKAGE_GOOD, 0, 0, "checked", AFTER_UNCHANGED, false},
    {"smallest buffer",             GROW, {"SLOT", "PKG", "--buffer", "64", NULL},             SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE, false},
    {"odd buffer",                  GROW, {"--buffer", "997", "SLOT", "PKG", NULL},            SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE, false},
    {"capacity just enough",        GROW, {"SLOT", "PKG", "--capacity", "30000", NULL},        SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE, false},
    {"shrinks in place",            "shrink_64k_tail", {"SLOT", "PKG", NULL},                  SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE, false},
    {"header words unknown",        "block0_words_not_valid", {"SLOT", "PKG", NULL},           SLOT_OLD, PACKAGE_GOOD, 0, 5, "BRENVIK_UNCONFIRMED", AFTER_NEW_IMAGE, false},
    {"damaged package",             GROW, {"SLOT", "PKG", NULL},                               SLOT_OLD, PACKAGE_DAMAGED, 0, 4, "BRENVIK_E_RECORD_AREA_CRC", AFTER_UNCHANGED, false},
    {"empty package",               GROW, {"SLOT", "PKG", NULL},                               SLOT_OLD, PACKAGE_EMPTY, 0, 4, "BRENVIK_E_HEADER_INCOMPLETE", AFTER_UNCHANGED, false},
    {"another old image",           GROW, {"SLOT", "PKG", NULL},                               SLOT_OLD_CHANGED, PACKAGE_GOOD, 0, 4, "BRENVIK_E_WRONG_BASE_IMAGE", AFTER_UNCHANGED, false},
    {"another old image, checked",  GROW, {"SLOT", "PKG", "--check-only", NULL},               SLOT_OLD_CHANGED, PACKAGE_GOOD, 0, 4, "BRENVIK_E_WRONG_BASE_IMAGE", AFTER_UNCHANGED, false},
    {"slot too small",              GROW, {"SLOT", "PKG", "--capacity", "29999", NULL},        SLOT_OLD, PACKAGE_GOOD, 0, 4, "BRENVIK_E_SLOT_TOO_SMALL", AFTER_UNCHANGED, false},
    {"capacity below the image",    GROW, {"SLOT", "PKG", "--capacity", "100", NULL},          SLOT_OLD, PACKAGE_GOOD, 0, 2, "more than --capacity", AFTER_UNCHANGED, false},
    {"help",                        GROW, {"--help", NULL},                                    SLOT_OLD, PACKAGE_GOOD, 0, 0, "Exit codes:", AFTER_UNCHANGED, false},
    {"version",                     GROW, {"--version", NULL},                                 SLOT_OLD, PACKAGE_GOOD, 0, 0, "brenvik-device-apply " BRENVIK_VERSION "\n", AFTER_UNCHANGED, false},
    {"version and more",            GROW, {"--version", "SLOT", "PKG", NULL},                  SLOT_OLD, PACKAGE_GOOD, 0, 2, "--version", AFTER_UNCHANGED, false},
    {"no arguments",                GROW, {NULL},                                              SLOT_OLD, PACKAGE_GOOD, 0, 2, "Usage:", AFTER_UNCHANGED, false},
    {"slot only",                   GROW, {"SLOT", NULL},                                      SLOT_OLD, PACKAGE_GOOD, 0, 2, "SLOT and PKG", AFTER_UNCHANGED, false},
    {"three files",                 GROW, {"SLOT", "PKG", "PKG", NULL},                        SLOT_OLD, PACKAGE_GOOD, 0, 2, "too many", AFTER_UNCHANGED, false},
    {"unknown option",              GROW, {"SLOT", "PKG", "--force", NULL},                    SLOT_OLD, PACKAGE_GOOD, 0, 2, "--force", AFTER_UNCHANGED, false},
    {"buffer below 64",             GROW, {"SLOT", "PKG", "--buffer", "63", NULL},             SLOT_OLD, PACKAGE_GOOD, 0, 2, "--buffer", AFTER_UNCHANGED, false},
    {"buffer not a number",         GROW, {"SLOT", "PKG", "--buffer", "4k", NULL},             SLOT_OLD, PACKAGE_GOOD, 0, 2, "--buffer", AFTER_UNCHANGED, false},
    {"negative capacity",           GROW, {"SLOT", "PKG", "--capacity", "-1", NULL},           SLOT_OLD, PACKAGE_GOOD, 0, 2, "--capacity", AFTER_UNCHANGED, false},
    {"capacity without a number",   GROW, {"SLOT", "PKG", "--capacity", NULL},                 SLOT_OLD, PACKAGE_GOOD, 0, 2, "must follow", AFTER_UNCHANGED, false},
    {"package missing",             GROW, {"SLOT", "PKG", NULL},                               SLOT_OLD, PACKAGE_MISSING, 0, 3, "cannot open", AFTER_UNCHANGED, false},
    {"package is a folder",         GROW, {"SLOT", "PKG", NULL},                               SLOT_OLD, PACKAGE_FOLDER, 0, 2, "is a folder", AFTER_UNCHANGED, false},
    {"slot missing",                GROW, {"SLOT", "PKG", NULL},                               SLOT_MISSING, PACKAGE_GOOD, 0, 3, "cannot open", AFTER_ANYTHING, false},
    {"slot is a folder",            GROW, {"SLOT", "PKG", NULL},                               SLOT_FOLDER, PACKAGE_GOOD, 0, 2, "is a folder", AFTER_ANYTHING, false},
    {"slot is a folder, checked",   GROW, {"SLOT", "PKG", "--check-only", NULL},               SLOT_FOLDER, PACKAGE_GOOD, 0, 2, "is a folder", AFTER_ANYTHING, false},
    {"file size limit mid-apply",   GROW, {"SLOT", "PKG", NULL},                               SLOT_OLD, PACKAGE_GOOD, 25000, 7, "partly applied", AFTER_ANYTHING, true},
    {"first write cut short",       "empty_old_image", {"SLOT", "PKG", NULL},                  SLOT_OLD, PACKAGE_GOOD, 1000, 7, "partly applied", AFTER_ANYTHING, true},
    {"storage drops every write",   "empty_old_image", {"SLOT", "PKG", NULL},                  SLOT_DROPS_WRITES, PACKAGE_GOOD, 0, 7, "BRENVIK_E_FINAL_CRC", AFTER_ANYTHING, false},
    {"erase unit of the block size", GROW, {"SLOT", "PKG", "--erase-unit", "4096", NULL},      SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE, false},
    {"erase unit above the block size", GROW, {"SLOT", "PKG", "--erase-unit", "131072", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 4, "BRENVIK_E_ERASE_UNIT", AFTER_UNCHANGED, false},
    {"erase unit above the block size, checked", GROW, {"SLOT", "PKG", "--erase-unit", "8192", "--check-only", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 4, "BRENVIK_E_ERASE_UNIT", AFTER_UNCHANGED, false},
    {"erase unit erases whole units", "shrink_64k_tail", {"SLOT", "PKG", "--erase-unit", "65536", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE_UNIT_ERASED, false},
    {"erase unit not a power of two", GROW, {"SLOT", "PKG", "--erase-unit", "3000", NULL},     SLOT_OLD, PACKAGE_GOOD, 0, 2, "--erase-unit", AFTER_UNCHANGED, false},
    {"stream in pieces of 1",       GROW, {"SLOT", "PKG", "--stream", "1", NULL},              SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE, false},
    {"stream in pieces of 333",     GROW, {"SLOT", "PKG", "--stream", "333", NULL},            SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE, false},
    {"stream in one piece",         "shrink_64k_tail", {"SLOT", "PKG", "--stream", "PKGLEN", "--buffer", "65536", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE, false},
    {"stream on NOR flash",         GROW, {"SLOT", "PKG", "--stream", "333", "--erase-unit", "4096", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE, false},
    {"stream unconfirmed",          "block0_words_not_valid", {"SLOT", "PKG", "--stream", "333", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 5, "BRENVIK_UNCONFIRMED", AFTER_NEW_IMAGE, false},
    {"stream, buffer below a block", "shrink_64k_tail", {"SLOT", "PKG", "--stream", "333", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 4, "BRENVIK_E_RECORD_TOO_LARGE", AFTER_UNCHANGED, false},
    {"stream, blocks below the erase unit", GROW, {"SLOT", "PKG", "--stream", "333", "--erase-unit", "8192", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 4, "BRENVIK_E_ERASE_UNIT", AFTER_UNCHANGED, false},
    {"stream over another old image", GROW, {"SLOT", "PKG", "--stream", "333", NULL},          SLOT_OLD_CHANGED, PACKAGE_GOOD, 0, 7, "BRENVIK_E_FINAL_CRC", AFTER_ANYTHING, false},
    {"stream of a damaged package", GROW, {"SLOT", "PKG", "--stream", "333", NULL},            SLOT_OLD, PACKAGE_DAMAGED, 0, 7, "BRENVIK_E_RECORD_CRC", AFTER_ANYTHING, false},
    {"stream and check only",       GROW, {"SLOT", "PKG", "--stream", "333", "--check-only", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 2, "--stream", AFTER_UNCHANGED, false},
    {"delta in place",              CODE, {"SLOT", "PKG", "--scratch", "SCRATCH", NULL},      SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE, false},
    {"delta on NOR flash",          CODE, {"SLOT", "PKG", "--scratch", "SCRATCH", "--erase-unit", "4096", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE, false},
    {"delta that shrinks, NOR",     "shrink", {"SLOT", "PKG", "--scratch", "SCRATCH", "--erase-unit", "4096", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE_UNIT_ERASED, false},
    {"delta checked only",          CODE, {"SLOT", "PKG", "--scratch", "SCRATCH", "--check-only", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 0, "checked", AFTER_UNCHANGED, false},
    {"delta of another erase unit", CODE, {"SLOT", "PKG", "--scratch", "SCRATCH", "--erase-unit", "8192", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 4, "BRENVIK_E_ERASE_UNIT", AFTER_UNCHANGED, false},
    {"delta without its scratch",   CODE, {"SLOT", "PKG", NULL},                               SLOT_OLD, PACKAGE_GOOD, 0, 4, "--scratch", AFTER_UNCHANGED, false},
    {"delta over another old image", CODE, {"SLOT", "PKG", "--scratch", "SCRATCH", NULL},    SLOT_OLD_CHANGED, PACKAGE_GOOD, 0, 4, "BRENVIK_E_WRONG_BASE_IMAGE", AFTER_UNCHANGED, false},
    {"delta below its buffer",      CODE, {"SLOT", "PKG", "--scratch", "SCRATCH", "--buffer", "4096", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 4, "needs", AFTER_UNCHANGED, false},
    {"delta cut short by a size limit", CODE, {"SLOT", "PKG", "--scratch", "SCRATCH", NULL}, SLOT_OLD, PACKAGE_GOOD, 30000, 7, "partly applied", AFTER_ANYTHING, true},
    {"delta streamed in pieces of 1", CODE, {"SLOT", "PKG", "--scratch", "SCRATCH", "--stream", "1", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE, false},
    {"delta streamed in one piece", CODE, {"SLOT", "PKG", "--scratch", "SCRATCH", "--stream", "PKGLEN", "--erase-unit", "4096", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE, false},
    {"delta for two slots",         TWO, {"SLOT", "PKG", "--target", "TARGET", "--erase-unit", "4096", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE_IN_TARGET, false},
    {"two slots streamed",          TWO, {"SLOT", "PKG", "--target", "TARGET", "--stream", "333", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE_IN_TARGET, false},
    {"two slots checked, no target yet", TWO, {"SLOT", "PKG", "--target", "TARGET", "--check-only", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 0, "checked", AFTER_UNCHANGED, false},
    {"two slots without a target",  TWO, {"SLOT", "PKG", NULL},                                SLOT_OLD, PACKAGE_GOOD, 0, 4, "--target", AFTER_UNCHANGED, false},
    {"a target for one slot",       CODE, {"SLOT", "PKG", "--target", "TARGET", NULL},        SLOT_OLD, PACKAGE_GOOD, 0, 2, "for one slot", AFTER_UNCHANGED, false},
    {"a target for the block kind", GROW, {"SLOT", "PKG", "--target", "TARGET", NULL},        SLOT_OLD, PACKAGE_GOOD, 0, 2, "for one slot", AFTER_UNCHANGED, false},
    {"scratch for the block kind",  GROW, {"SLOT", "PKG", "--scratch", "SCRATCH", NULL},      SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE, false},
    {"target without a file",       TWO, {"SLOT", "PKG", "--target", NULL},                    SLOT_OLD, PACKAGE_GOOD, 0, 2, "must follow", AFTER_UNCHANGED, false},
    {"signed, applied",             GROW, {"SLOT", "PKG", "--public", "PUB", "--signature", "SIG", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 0, "signed as version 5)", AFTER_NEW_IMAGE, false},
    {"signed, checked only",        GROW, {"SLOT", "PKG", "--check-only", "--public", "PUB", "--signature", "SIG", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 0, "signed as version 5)", AFTER_UNCHANGED, false},
    {"signed at the minimum",       GROW, {"SLOT", "PKG", "--public", "PUB", "--signature", "SIG", "--min-version", "5", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 0, "BRENVIK_OK", AFTER_NEW_IMAGE, false},
    {"signed delta in place",       CODE, {"SLOT", "PKG", "--scratch", "SCRATCH", "--public", "PUB", "--signature", "SIG", "--min-version", "5", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 0, "signed as version 5)", AFTER_NEW_IMAGE, false},
    {"signed delta for two slots",  TWO, {"SLOT", "PKG", "--target", "TARGET", "--public", "PUB", "--signature", "SIG", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 0, "signed as version 5)", AFTER_NEW_IMAGE_IN_TARGET, false},
    {"signed with another key",     GROW, {"SLOT", "PKG", "--public", "PUB", "--signature", "OTHERKEY", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 4, "BRENVIK_E_SIGNATURE_REFUSED", AFTER_UNCHANGED, false},
    {"signed delta, another key",   CODE, {"SLOT", "PKG", "--scratch", "SCRATCH", "--public", "PUB", "--signature", "OTHERKEY", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 4, "BRENVIK_E_SIGNATURE_REFUSED", AFTER_UNCHANGED, false},
    {"a bit of the signed package", GROW, {"SLOT", "PKG", "--public", "PUB", "--signature", "SIG", NULL}, SLOT_OLD, PACKAGE_DAMAGED, 0, 4, "BRENVIK_E_STATEMENT_MISMATCH", AFTER_UNCHANGED, false},
    {"a bit of the signed delta",   TWO, {"SLOT", "PKG", "--target", "TARGET", "--public", "PUB", "--signature", "SIG", NULL}, SLOT_OLD, PACKAGE_DAMAGED, 0, 4, "package_sha256, at statement offset 16", AFTER_UNCHANGED, false},
    {"a bit of the statement",      GROW, {"SLOT", "PKG", "--public", "PUB", "--signature", "STATEMENTBIT", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 4, "BRENVIK_E_SIGNATURE_REFUSED", AFTER_UNCHANGED, false},
    {"a bit of the signature",      CODE, {"SLOT", "PKG", "--scratch", "SCRATCH", "--public", "PUB", "--signature", "SIGNATUREBIT", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 4, "BRENVIK_E_SIGNATURE_REFUSED", AFTER_UNCHANGED, false},
    {"a signature cut short",       GROW, {"SLOT", "PKG", "--public", "PUB", "--signature", "CUTSIG", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 4, "BRENVIK_E_SIGNATURE_FORMAT", AFTER_UNCHANGED, false},
    {"another package's statement", GROW, {"SLOT", "PKG", "--public", "PUB", "--signature", "OTHERSIG", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 4, "package_length, at statement offset 12", AFTER_UNCHANGED, false},
    {"another kind's statement",    CODE, {"SLOT", "PKG", "--scratch", "SCRATCH", "--public", "PUB", "--signature", "OTHERSIG", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 4, "package_magic, at statement offset 8", AFTER_UNCHANGED, false},
    {"an older version replayed",   GROW, {"SLOT", "PKG", "--public", "PUB", "--signature", "OLDERSIG", "--min-version", "5", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 4, "signed as version 4, below --min-version 5", AFTER_UNCHANGED, false},
    {"an older delta replayed",     TWO, {"SLOT", "PKG", "--target", "TARGET", "--public", "PUB", "--signature", "OLDERSIG", "--min-version", "5", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 4, "BRENVIK_E_MINIMUM_VERSION", AFTER_UNCHANGED, false},
    {"a version below the minimum", GROW, {"SLOT", "PKG", "--public", "PUB", "--signature", "SIG", "--min-version", "6", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 4, "below --min-version 6", AFTER_UNCHANGED, false},
    {"no signature file",           GROW, {"SLOT", "PKG", "--public", "PUB", "--signature", "NOSIG", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 4, "BRENVIK_E_NO_SIGNATURE", AFTER_UNCHANGED, false},
    {"the slot's image longer than signed", GROW, {"SLOT", "PKG", "--public", "PUB", "--signature", "SIG", NULL}, SLOT_OLD_LONGER, PACKAGE_GOOD, 0, 4, "old_length, at statement offset 48", AFTER_UNCHANGED, false},
    {"a signature without a key",   GROW, {"SLOT", "PKG", "--signature", "SIG", NULL},         SLOT_OLD, PACKAGE_GOOD, 0, 2, "go together", AFTER_UNCHANGED, false},
    {"a key without a signature",   GROW, {"SLOT", "PKG", "--public", "PUB", NULL},            SLOT_OLD, PACKAGE_GOOD, 0, 2, "go together", AFTER_UNCHANGED, false},
    {"a minimum without a key",     GROW, {"SLOT", "PKG", "--min-version", "5", NULL},         SLOT_OLD, PACKAGE_GOOD, 0, 2, "--min-version needs", AFTER_UNCHANGED, false},
    {"a minimum not a number",      GROW, {"SLOT", "PKG", "--public", "PUB", "--signature", "SIG", "--min-version", "v5", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 2, "--min-version takes a version", AFTER_UNCHANGED, false},
    {"a signed package, buffer below 256", GROW, {"SLOT", "PKG", "--buffer", "255", "--public", "PUB", "--signature", "SIG", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 2, "256 bytes at least", AFTER_UNCHANGED, false},
    {"a signed package, buffer of 256", GROW, {"SLOT", "PKG", "--buffer", "256", "--public", "PUB", "--signature", "SIG", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 0, "signed as version 5)", AFTER_NEW_IMAGE, false},
    {"a signed stream",             GROW, {"SLOT", "PKG", "--stream", "333", "--public", "PUB", "--signature", "SIG", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 2, "--stream and --signature", AFTER_UNCHANGED, false},
    {"a key file that is not one",  GROW, {"SLOT", "PKG", "--public", "SIG", "--signature", "SIG", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 2, "is not a public key file", AFTER_UNCHANGED, false},
    {"a key file that is not there", GROW, {"SLOT", "PKG", "--public", "NOSIG", "--signature", "SIG", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 3, "cannot open", AFTER_UNCHANGED, false},
    {"a signature that is a folder", GROW, {"SLOT", "PKG", "--public", "PUB", "--signature", "FOLDER", NULL}, SLOT_OLD, PACKAGE_GOOD, 0, 2, "is a folder", AFTER_UNCHANGED, false},
};
/* clang-format on */

static const char *program;
/* The second command-line argument. Every fixture file is read from here, and nothing is written
   here. */
static const char *fixture_folder;
/* A mkdtemp template. main replaces the trailing X's in place with the folder's real name, which
   is why this must be a writable array and not a pointer to a literal. Every path below is built
   after that. */
static char work_folder[] = "/tmp/tst_device_apply.XXXXXX";
/* Rebuilt by name_files at the start of each case. test_program_case may then overwrite it with
   /dev/zero, so the next case's name_files is what points it back into the work folder. */
static char slot_path[4096];
static char package_path[4096];
static char output_path[4096];
static char errors_path[4096];
static char target_path[4096];
static char scratch_path[4096];
/* The signature files of the case being run: SIG and its damaged copies in
 * the work folder, the other ones make_fixtures made, and one not there. */
static char public_key_path[4096];
/* Indexed in the same order as signature_names and as the enum in make_signature_files.
   argument_for maps a row's name to the path at the same index. */
static char signature_paths[8][4096];
/* The order must match the enum SIG … MISSING in make_signature_files. Each index there picks both
   a file and the name a row uses for it. */
static const char *const signature_names[8] = {"SIG",      "STATEMENTBIT", "SIGNATUREBIT", "CUTSIG",
                                               "OTHERKEY", "OLDERSIG",     "OTHERSIG",     "NOSIG"};

/* A case's files as the run starts: the slot as the device holds it, and the package. */
typedef struct case_files {
    /* The fixture base name, kept so later checks know which case the buffers came from. */
    const char *name;
    bool unconfirmed; /* the block kind leaves bytes 372 to 383 0xFF */
    /* The fixture's old image. expect_new_image reads it for the bytes past the erased end, where
       the slot must still hold what it held. */
    uint8_t *old;
    uint8_t *new_image;
    /* May differ from the fixture: PACKAGE_DAMAGED flips a bit here. For PACKAGE_EMPTY only
       package_length becomes 0, while the buffer itself stays allocated until free_files. */
    uint8_t *package;
    size_t old_length;
    size_t new_length;
    size_t package_length;
    /* Allocated one byte longer than old so that SLOT_OLD_LONGER can append a byte without another
       allocation. expect_unchanged compares the slot file against this buffer. */
    uint8_t *before; /* the slot file's bytes before the run */
    /* old_length, or old_length + 1 for SLOT_OLD_LONGER. It is the length the slot file must keep
       when the run should leave it alone. */
    size_t slot_length;
} case_files;

/* The signature files a row may name, for the case base. */
static void make_signature_files(const char *base)
{
    /* These indexes match signature_names and signature_paths one for one. SIG through CUT, and
       MISSING, live in the work folder; OTHER_KEYS, OLDER and OTHER_PACKAGES point at files
       make_fixtures made. */
    enum { SIG, STATEMENT_BIT, SIGNATURE_BIT, CUT, OTHER_KEYS, OLDER, OTHER_PACKAGES, MISSING };
    /* The endings for OTHER_KEYS and OLDER in that order, picked by index - OTHER_KEYS in the
       second loop. */
    static const char *const fixture_endings[] = {".other-key.sig", ".older.sig"};
    size_t length = 0;
    /* The fixture signature of base's package. The check below writes the work-folder copies only
       when a buffer came back and its length is exactly BRENVIK_SIGNATURE_FILE_BYTES. */
    uint8_t *signature = read_file(file_in(fixture_folder, base, ".pkg.sig"), &length);
    size_t index;
    /* Each name first gets a path in the work folder, and any file an earlier case left there is
       removed. A row naming SIG for a base without a signature then finds no file, and NOSIG is
       never written at all. */
    for (index = SIG; index <= MISSING; ++index) {
        snprintf(signature_paths[index], sizeof signature_paths[index], "%s/%s.sig", work_folder,
                 signature_names[index]);
        remove(signature_paths[index]);
    }
    /* OTHER_KEYS and OLDER are then pointed at make_fixtures' files for this base. Their
       work-folder paths, just removed, stay unused. */
    for (index = OTHER_KEYS; index <= OLDER; ++index) {
        snprintf(signature_paths[index], sizeof signature_paths[index], "%s",
                 file_in(fixture_folder, base, fixture_endings[index - OTHER_KEYS]));
    }
    /* OTHERSIG is the shrink_64k_tail package's signature whatever the base. For GROW that is
       another package of the same kind, refused on package_length. For CODE it is a package of
       another kind, refused on package_magic. */
    snprintf(signature_paths[OTHER_PACKAGES], sizeof signature_paths[OTHER_PACKAGES], "%s",
             file_in(fixture_folder, "shrink_64k_tail", ".pkg.sig"));
    /* The owner's public key from the fixtures. A row naming PUB gets this path for --public. */
    snprintf(public_key_path, sizeof public_key_path, "%s", file_in(fixture_folder, OWNER_KEY, ".public"));
    /* Identical images have no package, and so no signature. The bits
     * changed lie in the statement's SHA-256 and in the signature. */
    if (signature != NULL && length == BRENVIK_SIGNATURE_FILE_BYTES) {
        write_file(signature_paths[SIG], signature, length);
        /* CUTSIG holds every byte of SIG except the last, so its length is one below
           BRENVIK_SIGNATURE_FILE_BYTES. */
        write_file(signature_paths[CUT], signature, length - 1);
        /* Byte 20 is flipped for STATEMENTBIT and then flipped back before byte 100 is flipped.
           This way SIGNATUREBIT differs from SIG in exactly one bit, not two. */
        signature[20] ^= 0x01;
        write_file(signature_paths[STATEMENT_BIT], signature, length);
        signature[20] ^= 0x01;
        signature[100] ^= 0x01;
        write_file(signature_paths[SIGNATURE_BIT], signature, length);
    }
    /* The buffer is freed whether or not it was written out. signature may be NULL here. */
    free(signature);
}

static case_files make_files(const char *base, slot_file slot, package_file package)
{
    case_files files;
    files.name = base;
    /* The && consults find_device_case only for bases that delta_case_named does not know. Delta
       packages therefore never have their header words expected blank. */
    files.unconfirmed = delta_case_named(base) == NULL && find_device_case(base)->unconfirmed;
    files.old = read_fixture(fixture_folder, base, ".old", &files.old_length);
    files.new_image = read_fixture(fixture_folder, base, ".new", &files.new_length);
    files.package = read_fixture(fixture_folder, base, ".pkg", &files.package_length);
    /* One byte more than the old image leaves room for SLOT_OLD_LONGER's extra byte. It also keeps
       the allocation nonzero for empty_old_image, whose old image has no bytes. */
    files.before = checked_malloc(files.old_length + 1);
    memcpy(files.before, files.old, files.old_length);
    files.slot_length = files.old_length;
    if (slot == SLOT_OLD_CHANGED) {
        /* Flips a bit of byte 5000 of the slot, so the base must be longer than 5000 bytes. Only
           GROW and CODE rows use SLOT_OLD_CHANGED. */
        files.before[5000] ^= 0x01;
    } else if (slot == SLOT_OLD_LONGER) {
        /* Appends 0x5A after the old image. The slot then holds old_length + 1 bytes, which the
           signed row refuses on old_length. */
        files.before[files.slot_length++] = 0x5A;
    }
    if (package == PACKAGE_DAMAGED) {
        /* Flips the lowest bit of the package's last byte. Unsigned GROW runs expect
           BRENVIK_E_RECORD_AREA_CRC from this, and signed ones a statement mismatch. */
        files.package[files.package_length - 1] ^= 0x01;
    } else if (package == PACKAGE_EMPTY) {
        /* Only the length drops to 0. The empty file is written below, and the buffer is still
           freed by free_files. */
        files.package_length = 0;
    }
    /* Clears whatever the last case left at these paths, a file or a folder. This stops one case's
       slot, package, target or scratch from leaking into the next. */
    remove(slot_path);
    rmdir(slot_path);
    remove(package_path);
    rmdir(package_path);
    remove(target_path);
    remove(scratch_path);
    /* A folder at the slot's path. A failed mkdir is reported through EXPECT, and the case goes
       on. */
    if (slot == SLOT_FOLDER) {
        EXPECT(mkdir(slot_path, 0700) == 0, "cannot make the folder %s", slot_path);
    } else if (slot != SLOT_MISSING && slot != SLOT_DROPS_WRITES) {
        write_file(slot_path, files.before, files.slot_length);
    }
    if (package == PACKAGE_FOLDER) {
        EXPECT(mkdir(package_path, 0700) == 0, "cannot make the folder %s", package_path);
    } else if (package != PACKAGE_MISSING) {
        write_file(package_path, files.package, files.package_length);
    }
    /* Made last, once the base is known. Signature files from a previous case were removed inside,
       so they cannot stand in for this base's. */
    make_signature_files(base);
    return files;
}

/* Frees the four buffers make_files allocated. The files on disk stay until the next make_files or
   the final rm -rf. */
static void free_files(case_files *files)
{
    free(files->old);
    free(files->new_image);
    free(files->package);
    free(files->before);
}

/* Runs the program on the row's arguments; its standard error goes to
 * errors_path, or with its output when separate_errors is false. */
/* The path or the text a row's argument stands for, or the argument itself. */
static char *argument_for(const char *argument, char *length_text)
{
    /* Signature names are tried first. None of them equals SLOT, PKG, TARGET, SCRATCH, PUB, FOLDER
       or PKGLEN, so the order does not change any result. */
    size_t index;
    for (index = 0; index < sizeof signature_names / sizeof signature_names[0]; ++index) {
        if (strcmp(argument, signature_names[index]) == 0) {
            return signature_paths[index];
        }
    }
    /* Anything not named here passes through as it is, such as "--buffer" or "64". PKGLEN becomes
       the package's length in decimal, which lets "--stream PKGLEN" stream the whole package in
       one piece. */
    return strcmp(argument, "SLOT") == 0      ? slot_path
           : strcmp(argument, "PKG") == 0     ? package_path
           : strcmp(argument, "TARGET") == 0  ? target_path
           : strcmp(argument, "SCRATCH") == 0 ? scratch_path
           : strcmp(argument, "PUB") == 0     ? public_key_path
           : strcmp(argument, "FOLDER") == 0  ? work_folder
           : strcmp(argument, "PKGLEN") == 0  ? length_text
                                              : (char *)argument;
}

/* Builds the argument list: the program, each row argument mapped by argument_for, then NULL. When
   separate_errors is false, standard error goes to output_path together with standard output. */
static int run(const char *const *row_arguments, size_t package_length, long file_size_limit,
               bool separate_errors)
{
    /* Two more than a row can hold: one slot for the program's name in front and one for the
       terminating NULL. */
    char *arguments[MAX_ARGUMENTS + 2];
    char length_text[32];
    size_t count = 0;
    size_t index;
    /* length_text lives in this frame, so the pointers argument_for returns into it stay valid
       until run_program returns. */
    snprintf(length_text, sizeof length_text, "%zu", package_length);
    arguments[count++] = (char *)program;
    for (index = 0; row_arguments[index] != NULL; ++index) {
        arguments[count++] = argument_for(row_arguments[index], length_text);
    }
    arguments[count] = NULL;
    /* What run_program returns is what the callers compare with the expected exit code. */
    return run_program(arguments, file_size_limit, output_path, separate_errors ? errors_path : NULL);
}

/* A file's text, ending in a 0 byte; the caller frees it. */
static char *read_text(const char *path)
{
    /* If read_file gives NULL, as for a file the run never made, the result is an empty string.
       Callers can then use strstr and strcmp on it without checking. */
    size_t length = 0;
    uint8_t *bytes = read_file(path, &length);
    char *text = checked_malloc(length + 1);
    /* The "" source and the zero length let the same memcpy handle NULL bytes without reading
       through a null pointer. */
    memcpy(text, bytes != NULL ? bytes : (const uint8_t *)"", bytes != NULL ? length : 0);
    text[bytes != NULL ? length : 0] = '\0';
    free(bytes);
    return text;
}

static void expect_output(const program_case *row)
{
    char *text = read_text(output_path);
    size_t lines = 0;
    size_t index;
    /* Counts the newline bytes. An output of one line ending in a newline counts 1, and a line
       with no newline counts 0. */
    for (index = 0; text[index] != '\0'; ++index) {
        lines += text[index] == '\n';
    }
    /* The output holds standard error too, because test_program_case runs with separate_errors
       false. An error's text is therefore found here as well. */
    EXPECT(strstr(text, row->output) != NULL, "the output lacks \"%s\": %s", row->output, text);
    /* Exactly one line is required, except on exit code 2, where usage text may follow, and for
       --help, which lists many lines. For example, "no arguments" exits 2 and prints several lines
       that include "Usage:". */
    EXPECT(lines == 1 || row->exit_code == 2 || strcmp(row->output, "Exit codes:") == 0, "%zu lines: %s",
           lines, text);
    free(text);
}

/* Where name stands among the arguments (which end in NULL), or -1. */
static int argument_index(const char *const *arguments, const char *name)
{
    /* Returns the first match only. A name given twice is found at its first place. */
    int index;
    for (index = 0; arguments[index] != NULL; ++index) {
        if (strcmp(arguments[index], name) == 0) {
            return index;
        }
    }
    return -1;
}

/* The erase unit the row gives, or 0. */
static uint32_t erase_unit_of(const program_case *row)
{
    const int index = argument_index(row->arguments, "--erase-unit");
    /* The value is taken from the argument after the option, so a row with --erase-unit must give
       a number after it. strtoul reads it in base 10, and a row without the option gives 0. */
    return index < 0 ? 0u : (uint32_t)strtoul(row->arguments[index + 1], NULL, 10);
}

/* The file holds the expected new image, then 0xFF up to erased_end, and
 * past that what the slot held before (nothing, for a second slot). */
static void expect_new_image(const case_files *files, const char *path, size_t erased_end)
{
    size_t length;
    uint8_t *slot = read_file(path, &length);
    const size_t image_length = files->new_length;
    /* Compared by pointer. Only the slot keeps what it held past the new image. A target is a
       fresh file, so for it nothing is expected past the image. */
    const size_t old_length = path == slot_path ? files->old_length : 0u;
    /* The file must be max(old, new) long, because the program does not shorten the slot. For
       shrink_64k_tail the slot keeps its old length, and the tail past the new image is checked. */
    const size_t expected_length = old_length > image_length ? old_length : image_length;
    size_t index;
    bool same = slot != NULL && length == expected_length;
    /* The loop stops at the first mismatch. index is then one past that byte, which is why the
       message prints index - 1. */
    for (index = 0; same && index < length; ++index) {
        /* Only for unconfirmed block cases: bytes 372 to 383 of the new image are expected as
           0xFF, not the image's own bytes. */
        const bool blank = files->unconfirmed && index >= WORDS_OFFSET && index < WORDS_END;
        /* There are three zones: the new image, then 0xFF up to erased_end, then the old image.
           With erased_end 0 the middle zone is empty, and the old bytes follow the image directly. */
        const uint8_t expected = index < image_length ? (blank ? 0xFF : files->new_image[index])
                                 : index < erased_end ? 0xFF
                                                      : files->old[index];
        /* A file of the wrong length or one not read leaves same false before the loop starts, so
           it fails without comparing any byte. */
        same = slot[index] == expected;
    }
    EXPECT(same, "%s does not hold the new image (%zu bytes, expected %zu; byte %zu)", path, length,
           expected_length, index - 1);
    free(slot);
}

static void expect_unchanged(const case_files *files)
{
    size_t length;
    uint8_t *slot = read_file(slot_path, &length);
    /* The whole file is compared with before, its extra byte and its flipped bit included. Any
       write, truncation or growth fails the check. */
    EXPECT(slot != NULL && length == files->slot_length && memcmp(slot, files->before, length) == 0,
           "the slot file changed");
    free(slot);
}

static void expect_slot_after(const program_case *row, const case_files *files)
{
    /* 0 when the row gives no --erase-unit. Only AFTER_NEW_IMAGE_UNIT_ERASED divides by it, and
       both rows that use it give a unit. */
    const size_t unit = erase_unit_of(row);
    if (row->after == AFTER_NEW_IMAGE) {
        expect_new_image(files, slot_path, 0);
    } else if (row->after == AFTER_NEW_IMAGE_UNIT_ERASED) {
        /* Rounds the new image's end up to a multiple of the unit. For example, a new image of
           30000 bytes with a 4096-byte unit gives (30000 + 4095) / 4096 * 4096 = 32768, so bytes
           30000 to 32767 must read 0xFF. */
        expect_new_image(files, slot_path, (files->new_length + unit - 1) / unit * unit);
    } else if (row->after == AFTER_NEW_IMAGE_IN_TARGET) {
        /* The two-slot delta writes its new image into the target. The slot it reads from must
           come out unchanged. */
        expect_new_image(files, target_path, 0);
        expect_unchanged(files);
    } else if (row->after == AFTER_UNCHANGED) {
        expect_unchanged(files);
    }
}

/* The files of a run in the work folder, the slot under the name given. */
static void name_files(const char *slot_name)
{
    /* Only the slot's name changes between tests. The other files keep fixed names under the work
       folder. */
    snprintf(slot_path, sizeof slot_path, "%s/%s", work_folder, slot_name);
    snprintf(package_path, sizeof package_path, "%s/package.diff", work_folder);
    snprintf(output_path, sizeof output_path, "%s/output.txt", work_folder);
    snprintf(errors_path, sizeof errors_path, "%s/errors.txt", work_folder);
    snprintf(target_path, sizeof target_path, "%s/target.bin", work_folder);
    snprintf(scratch_path, sizeof scratch_path, "%s/scratch.bin", work_folder);
}

static void test_program_case(const program_case *row)
{
    case_files files;
    int code;
    /* Sets the case's name for the messages of the checks that follow. */
    test_scope("%s", row->name);
    /* Points slot_path back into the work folder, undoing the /dev/zero a previous
       SLOT_DROPS_WRITES case set. */
    name_files("slot.bin");
    files = make_files(row->base, row->slot, row->package);
    /* Switched only after make_files, so that its removals and writes never touch /dev/zero. Reads
       then give zeros and writes are dropped, and the rows expect BRENVIK_E_FINAL_CRC. */
    if (row->slot == SLOT_DROPS_WRITES) {
        snprintf(slot_path, sizeof slot_path, "/dev/zero");
    }
    /* Standard error is merged into the output so that expect_output finds the error line there. */
    code = run(row->arguments, files.package_length, row->file_size_limit, false);
    EXPECT(code == row->exit_code, "exit code %d, expected %d", code, row->exit_code);
    expect_output(row);
    expect_slot_after(row, &files);
    /* The second run reuses the same arguments on the slot the first run left behind, this time
       with no file-size limit. It must exit 0 and leave exactly the new image. */
    if (row->apply_again) {
        code = run(row->arguments, files.package_length, 0, false);
        EXPECT(code == 0, "the second run exited with %d", code);
        expect_new_image(&files, slot_path, 0);
    }
    free_files(&files);
}

/* --help lists the exit codes the program can give, and no other. */
static void test_help_lists_its_exit_codes(void)
{
    /* No row argument stands for a file here, so the package length passed to run() does not
       matter. */
    static const char *const arguments[] = {"--help", NULL};
    /* Each code is matched with a newline before it and two spaces after it, so a digit inside
       other text does not count. The rows use 0, 2, 3, 4, 5 and 7, and 1 and 6 must not appear. */
    static const char *const listed[] = {"\n  0  ", "\n  2  ", "\n  3  ", "\n  4  ", "\n  5  ", "\n  7  "};
    static const char *const not_listed[] = {"\n  1  ", "\n  6  "};
    char *text;
    size_t index;
    test_scope("help's exit codes");
    name_files("slot.bin");
    /* Standard error goes to errors_path, so the listing checked is standard output alone. */
    EXPECT(run(arguments, 0, 0, true) == 0, "--help failed");
    text = read_text(output_path);
    for (index = 0; index < sizeof listed / sizeof listed[0]; ++index) {
        EXPECT(strstr(text, listed[index]) != NULL, "--help lacks exit code%s", listed[index]);
    }
    for (index = 0; index < sizeof not_listed / sizeof not_listed[0]; ++index) {
        EXPECT(strstr(text, not_listed[index]) == NULL, "--help lists exit code%s", not_listed[index]);
    }
    free(text);
}

/* One expected field of the JSON object: its path, and its value as
 * jsonfields.h gives it. "CRC" stands for the package's new image CRC in quotes,
 * "SLOT", "PKG" and "TARGET" for the paths in quotes; a value that starts with '~' is a
 * text the field's must hold. */
typedef struct json_expectation {
    const char *path;
    const char *value;
} json_expectation;

/* A row lists at most 8 fields. The loop in test_json stops at 8 or at the first empty entry,
   whichever comes first. */
#define MAX_EXPECTED 8

/* One --json run. Its exit code is compared, expect_json_frame checks the object's shape, and then
   each listed field is compared with the value it must have. */
typedef struct json_case {
    const char *name;
    const char *base;
    const char *arguments[MAX_ARGUMENTS];
    slot_file slot;
    package_file package;
    int exit_code;
    /* Entries a row leaves out are zero, so their path is NULL, which ends the row's list. */
    json_expectation fields[MAX_EXPECTED];
} json_case;

/* clang-format off */
static const json_case json_cases[] = {
    {"applied", GROW, {"SLOT", "PKG", "--json", NULL}, SLOT_OLD, PACKAGE_GOOD, 0,
     {{"result", "\"BRENVIK_OK\""}, {"newImage.length", "30000"}, {"newImage.crc", "CRC"}, {"blockSize", "4096"},
      {"written", "21808"}, {"touched", "true"}, {"errorRecord", "null"}, {"message", "null"}}},
    {"checked, unconfirmed", "block0_words_not_valid", {"--json", "SLOT", "PKG", "--check-only", NULL}, SLOT_OLD, PACKAGE_GOOD, 5,
     {{"result", "\"BRENVIK_UNCONFIRMED\""}, {"checkOnly", "true"}, {"touched", "false"}, {"written", "0"},
      {"errorOffset", "null"}, {"message", "null"}}},
    {"refused for the erase unit", GROW, {"SLOT", "PKG", "--erase-unit", "131072", "--json", NULL}, SLOT_OLD, PACKAGE_GOOD, 4,
     {{"result", "\"BRENVIK_E_ERASE_UNIT\""}, {"eraseUnit", "131072"}, {"blockSize", "4096"}, {"touched", "false"},
      {"errorRecord", "0"}, {"errorOffset", "32"}, {"newImage.crc", "CRC"}, {"message", "~refused before any write"}}},
    {"another old image, streamed", GROW, {"SLOT", "PKG", "--stream", "1000", "--json", NULL}, SLOT_OLD_CHANGED, PACKAGE_GOOD, 7,
     {{"result", "\"BRENVIK_E_FINAL_CRC\""}, {"touched", "true"}, {"written", "21808"}, {"errorRecord", "null"},
      {"errorOffset", "null"}, {"message", "~partly applied"}}},
    {"header missing", GROW, {"SLOT", "PKG", "--json", NULL}, SLOT_OLD, PACKAGE_EMPTY, 4,
     {{"result", "\"BRENVIK_E_HEADER_INCOMPLETE\""}, {"newImage", "null"}, {"blockSize", "null"},
      {"errorRecord", "null"}, {"errorOffset", "null"}, {"message", "~(the package has 0 bytes)"}}},
    {"package missing", GROW, {"SLOT", "PKG", "--json", NULL}, SLOT_OLD, PACKAGE_MISSING, 3,
     {{"result", "null"}, {"newImage", "null"}, {"eraseUnit", "0"}, {"touched", "false"}, {"message", "~cannot open"}}},
    {"slot is a folder", GROW, {"SLOT", "PKG", "--json", NULL}, SLOT_FOLDER, PACKAGE_GOOD, 2,
     {{"result", "null"}, {"slot", "SLOT"}, {"package", "PKG"}, {"message", "~is a folder"}}},
    {"delta for two slots", TWO, {"SLOT", "PKG", "--target", "TARGET", "--json", NULL}, SLOT_OLD, PACKAGE_GOOD, 0,
     {{"result", "\"BRENVIK_OK\""}, {"kind", "\"delta\""}, {"target", "TARGET"}, {"scratch", "null"},
      {"piecesDone", "0"}, {"blockSize", "null"}, {"newImage.crc", "CRC"}, {"message", "null"}}},
    {"delta refused for its scratch", CODE, {"SLOT", "PKG", "--json", NULL}, SLOT_OLD, PACKAGE_GOOD, 4,
     {{"result", "\"BRENVIK_E_NO_SCRATCH\""}, {"kind", "\"delta\""}, {"touched", "false"}, {"piecesDone", "0"},
      {"errorRecord", "null"}, {"message", "~--scratch"}}},
    {"signed delta applied", CODE, {"SLOT", "PKG", "--scratch", "SCRATCH", "--public", "PUB", "--signature", "SIG", "--json", NULL}, SLOT_OLD, PACKAGE_GOOD, 0,
     {{"result", "\"BRENVIK_OK\""}, {"kind", "\"delta\""}, {"newImage.crc", "CRC"}, {"touched", "true"}, {"message", "null"}}},
    {"signature refused", GROW, {"SLOT", "PKG", "--public", "PUB", "--signature", "OTHERKEY", "--json", NULL}, SLOT_OLD, PACKAGE_GOOD, 4,
     {{"result", "\"BRENVIK_E_SIGNATURE_REFUSED\""}, {"kind", "null"}, {"newImage", "null"}, {"touched", "false"},
      {"errorRecord", "null"}, {"errorOffset", "null"}, {"message", "~checked with the public key"}}},
    {"another package's statement", GROW, {"SLOT", "PKG", "--public", "PUB", "--signature", "OTHERSIG", "--json", NULL}, SLOT_OLD, PACKAGE_GOOD, 4,
     {{"result", "\"BRENVIK_E_STATEMENT_MISMATCH\""}, {"kind", "null"}, {"newImage", "null"}, {"errorRecord", "null"},
      {"errorOffset", "12"}, {"message", "~package_length"}}},
};
/* clang-format on */

/* Every field the object has, whatever the outcome; newImage is an object or null. */
static const char *const json_paths[] = {"schemaVersion", "tool",        "slot",    "package", "target",
                                         "scratch",       "checkOnly",   "result",  "kind",    "exitCode",
                                         "blockSize",     "eraseUnit",   "written", "touched", "piecesDone",
                                         "errorRecord",   "errorOffset", "message"};

/* Shared by test_json, expect_json_frame, expect_json_field and test_json_path_not_utf8. Each
   read_json_fields overwrites it, so it holds only the current run's object. */
static json_fields parsed;

/* A row's expected value, its stand-ins replaced. */
static const char *expected_value(const char *value, const case_files *files, char *text, size_t size)
{
    /* The new image's CRC in the header of either kind. */
    const uint8_t *crc = files->package + (memcmp(files->package, "BRND", 4) == 0 ? 24 : 20);
    /* The four header bytes in their stored order, in uppercase hex and in quotes. For example,
       the bytes 12 34 AB CD give "0x1234ABCD". */
    if (strcmp(value, "CRC") == 0) {
        snprintf(text, size, "\"0x%02X%02X%02X%02X\"", crc[0], crc[1], crc[2], crc[3]);
    } else if (strcmp(value, "SLOT") == 0 || strcmp(value, "PKG") == 0 || strcmp(value, "TARGET") == 0) {
        snprintf(text, size, "\"%s\"",
                 strcmp(value, "SLOT") == 0  ? slot_path
                 : strcmp(value, "PKG") == 0 ? package_path
                                             : target_path);
    } else {
        /* Any other value is copied as it is, including a leading '~', which expect_json_field
           reads. */
        snprintf(text, size, "%s", value);
    }
    return text;
}

static void expect_json_field(const json_expectation *field, const case_files *files)
{
    /* 4200 bytes hold a path of up to 4096 bytes with its quotes and room to spare. */
    char text[4200];
    const char *got = json_value(&parsed, field->path);
    const char *expected = expected_value(field->value, files, text, sizeof text);
    /* A value starting with '~' must appear inside the field, without the '~'. Any other value
       must equal the field's text as jsonfields gives it, quotes and all. */
    const bool matches =
        got != NULL && (expected[0] == '~' ? strstr(got, expected + 1) != NULL : strcmp(got, expected) == 0);
    EXPECT(matches, "%s is %s, expected %s", field->path, got != NULL ? got : "missing", expected);
}

/* Every field is there, once, and the ones every object shares hold what they must. */
static void expect_json_frame(const json_case *row, int code)
{
    char exit_code[16];
    size_t index;
    const char *image = json_value(&parsed, "newImage");
    /* newImage counts as an object when its nested length is found. The check below expects
       json_value on "newImage" itself to give NULL in that case. */
    const bool image_known = json_value(&parsed, "newImage.length") != NULL;
    snprintf(exit_code, sizeof exit_code, "%d", code);
    for (index = 0; index < sizeof json_paths / sizeof json_paths[0]; ++index) {
        /* Each of the 18 fields in json_paths must be present, whatever the outcome. */
        EXPECT(json_value(&parsed, json_paths[index]) != NULL, "no field %s", json_paths[index]);
    }
    EXPECT((image != NULL && strcmp(image, "null") == 0 && !image_known)
               || (image == NULL && image_known && json_value(&parsed, "newImage.crc") != NULL),
           "newImage is neither null nor an object with a length and a CRC");
    /* The count is 18 fields plus 2 for newImage's length and CRC, or plus 1 for newImage as null.
       For example, a successful apply has 20. Any extra field fails this check. */
    EXPECT(parsed.count == sizeof json_paths / sizeof json_paths[0] + (image_known ? 2u : 1u),
           "%zu fields, more than documented", parsed.count);
    EXPECT(strcmp(json_value(&parsed, "schemaVersion"), "1") == 0, "schemaVersion");
    EXPECT(strcmp(json_value(&parsed, "tool"), "\"brenvik-device-apply\"") == 0, "tool");
    /* exitCode must equal the code the process actually exited with, not the one the row expects.
       A wrong exit code is caught separately. */
    EXPECT(strcmp(json_value(&parsed, "exitCode"), exit_code) == 0, "exitCode is %s, the exit code %s",
           json_value(&parsed, "exitCode"), exit_code);
    /* checkOnly must be true exactly when --check-only is among the row's arguments, wherever it
       stands. */
    EXPECT(strcmp(json_value(&parsed, "checkOnly"),
                  argument_index(row->arguments, "--check-only") >= 0 ? "true" : "false")
               == 0,
           "checkOnly is %s", json_value(&parsed, "checkOnly"));
}

/* With --json, stdout holds one JSON object and nothing else, and an error
 * line still goes to stderr: the object's message is its text. */
static void test_json(void)
{
    size_t index;
    for (index = 0; index < sizeof json_cases / sizeof json_cases[0]; ++index) {
        const json_case *row = &json_cases[index];
        case_files files;
        char *output;
        char *errors;
        const char *problem;
        const char *message;
        size_t field;
        int code;
        test_scope("json: %s", row->name);
        name_files("slot.bin");
        files = make_files(row->base, row->slot, row->package);
        /* separate_errors is true, so standard output and standard error land in two files.
           Standard output must then hold only the object. */
        code = run(row->arguments, files.package_length, 0, true);
        output = read_text(output_path);
        errors = read_text(errors_path);
        EXPECT(code == row->exit_code, "exit code %d, expected %d", code, row->exit_code);
        /* The fields are checked only if the output parsed as a single object, because every
           json_value call below depends on parsed. */
        if (EXPECT(read_json_fields(output, &parsed, &problem), "not one JSON object (%s): %s", problem,
                   output)) {
            expect_json_frame(row, code);
            for (field = 0; field < MAX_EXPECTED && row->fields[field].path != NULL; ++field) {
                expect_json_field(&row->fields[field], &files);
            }
            /* A null message requires an empty standard error. Otherwise standard error must start
               with the 29-byte "brenvik-device-apply: error: " prefix, followed by the message
               without its two quotes. message + 1 skips the opening quote, and strlen - 2 drops
               both. Text after that, such as a newline, is not compared. */
            message = json_value(&parsed, "message");
            EXPECT(strcmp(message, "null") == 0
                       ? errors[0] == '\0'
                       : strncmp(errors, "brenvik-device-apply: error: ", 29) == 0
                             && strncmp(errors + 29, message + 1, strlen(message) - 2) == 0,
                   "stderr is not the error line of the message %s: %s", message, errors);
        }
        free(output);
        free(errors);
        free_files(&files);
    }
}

/* A path is passed on as it is, and only the JSON text replaces what is not
 * valid UTF-8 in it: each such byte by U+FFFD, quotes, backslashes and
 * control characters escaped. */
static void test_json_path_not_utf8(void)
{
    static const char *const arguments[] = {"SLOT", "PKG", "--json", NULL};
    /* The name holds a quote, a backslash, a tab and raw bytes. json_name below is what jsonfields
       must give back for it once the tool has replaced and escaped them. */
    static const char raw_name[] = "slot \"quoted\" \\ \t \xFF\xC0\xAF \xC3\xA9.bin";
    /* As jsonfields.h gives it back: decoded, in quotes. */
    static const char json_name[] = "slot \"quoted\" \\ \t \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xC3\xA9.bin";
    case_files files;
    char *output;
    char *errors;
    char expected[4200];
    const char *problem;
    test_scope("json: a slot path that is not valid UTF-8");
    /* The slot file is made under this raw name, so the program receives the bytes unchanged as
       its path. */
    name_files(raw_name);
    /* SLOT_OLD_CHANGED makes the run refuse with exit 4. The object then carries a message that
       names the slot. */
    files = make_files(GROW, SLOT_OLD_CHANGED, PACKAGE_GOOD);
    EXPECT(run(arguments, files.package_length, 0, true) == 4, "the run did not refuse the package");
    output = read_text(output_path);
    errors = read_text(errors_path);
    /* The expected slot field is the work folder, a slash and json_name, all in quotes. */
    snprintf(expected, sizeof expected, "\"%s/%s\"", work_folder, json_name);
    if (EXPECT(read_json_fields(output, &parsed, &problem), "not one JSON object (%s): %s", problem,
               output)) {
        EXPECT(strcmp(json_value(&parsed, "slot"), expected) == 0, "slot is %s", json_value(&parsed, "slot"));
        EXPECT(strstr(json_value(&parsed, "message"), json_name) != NULL, "message is %s",
               json_value(&parsed, "message"));
    }
    /* The error line on standard error must carry the raw bytes, without the replacement the JSON
       text does. */
    EXPECT(strstr(errors, slot_path) != NULL, "the error line does not name the slot as it is: %s", errors);
    /* No later test reuses this name, so no later make_files would remove the file. */
    remove(slot_path);
    free(output);
    free(errors);
    free_files(&files);
}

int main(int argc, char **argv)
{
    size_t index;
    /* Exactly two arguments: the program under test and the fixture folder. */
    if (argc != 3) {
        fprintf(stderr, "usage: %s PROGRAM FIXTURE_FOLDER\n", argv[0]);
        return 2;
    }
    program = argv[1];
    fixture_folder = argv[2];
    /* mkdtemp fills in work_folder in place. Every path the tests build depends on this step
       succeeding first. */
    if (mkdtemp(work_folder) == NULL) {
        perror(work_folder);
        return 2;
    }
    /* The program rows run first, then --help, the JSON rows and the UTF-8 path. Each make_files
       clears the files the last run left. */
    for (index = 0; index < sizeof program_cases / sizeof program_cases[0]; ++index) {
        test_program_case(&program_cases[index]);
    }
    test_help_lists_its_exit_codes();
    test_json();
    test_json_path_not_utf8();
    {
        /* The work folder and everything in it are removed through run_program. Its result is not
           checked and does not change the summary. */
        char *const remove_work[] = {"/bin/rm", "-rf", work_folder, NULL};
        run_program(remove_work, 0, NULL, NULL);
    }
    /* test_summary's return value becomes the process's exit status. */
    return test_summary(argv[0]);
}
