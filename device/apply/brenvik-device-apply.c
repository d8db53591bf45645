/*
 * brenvik-device-apply: does to a file what a bootloader does to its flash
 * slot. SLOT holds the device's current image; the program checks PKG and
 * applies it to SLOT in place (a delta package for two slots: into TARGET),
 * through the device library's public API alone (file-backed callbacks that
 * read and write the files where they are, no copy), as a stored package or
 * as a stream, and can make the files behave like NOR flash with the erase
 * unit of a port, so that a port's settings can be tried first. With the
 * owner's public key, it takes only a package whose signature file checks out
 * with libsodium, as a device that holds the key does.
 *
 * Usage: brenvik-device-apply SLOT PKG [--target TARGET] [--scratch FILE] [--check-only]
 *                             [--buffer BYTES] [--capacity BYTES] [--erase-unit BYTES]
 *                             [--stream BYTES] [--public KEY --signature SIG [--min-version N]]
 *                             [--json]
 *        brenvik-device-apply --help | --version
 */
#include "brenvik_device.h"

#include <sodium.h>

#include <errno.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <sys/stat.h>
#endif

#define PROGRAM "brenvik-device-apply"
#define DEFAULT_BUFFER 4096u
#define LARGEST_BUFFER (16u * 1024u * 1024u)
/* Without --capacity, SLOT may grow to any new image length. */
#define LARGEST_IMAGE 0x7FFFFFFFu
#define LARGEST_ERASE_UNIT 0x80000000u
#define HEADER_SIZE 32u
/* The bytes a NOR write compares with SLOT at a time. */
#define NOR_CHUNK 4096u
/* A public key file: "BRNP", format 1, the Ed25519 key. */
#define PUBLIC_KEY_FILE_BYTES 40u
#define PUBLIC_KEY_OFFSET 8u

/* The exit codes brenvik-cli gives for the same outcomes. */
enum exit_code {
    EXIT_DONE = 0,
    EXIT_USAGE = 2,          /* also a path that cannot be used as asked */
    EXIT_FILE = 3,           /* a file cannot be read or written; nothing was written to SLOT */
    EXIT_REFUSED = 4,        /* invalid package, or one SLOT cannot take: refused before any write */
    EXIT_UNCONFIRMED = 5,    /* done, but the result cannot be checked against file_crc */
    EXIT_PARTLY_APPLIED = 7, /* SLOT was changed but does not hold the new image */
    EXIT_PRINTED = -1        /* the help or the version was asked for and printed */
};

typedef struct options {
    const char *slot_path;
    const char *package_path;
    const char *target_path;    /* NULL: none */
    const char *scratch_path;   /* NULL: none */
    const char *public_path;    /* NULL: packages are taken unsigned */
    const char *signature_path; /* with public_path */
    bool buffer_given;
    bool check_only;
    bool json;
    uint32_t buffer_size;
    uint32_t capacity;
    uint32_t erase_unit;   /* 0: SLOT is written over without an erase */
    uint32_t stream_piece; /* 0: PKG is a stored package */
    uint32_t min_version;
    bool min_version_given;
} options;

/* What a signed package is checked with: the owner's public key, and the
 * signature file's bytes (NULL where the file is not there). */
typedef struct signing {
    uint8_t public_key[crypto_sign_PUBLICKEYBYTES];
    uint8_t *signature;
    uint32_t signature_length;
} signing;

/* A file the callbacks reach, and the first failure they met. */
typedef struct file_access {
    FILE *file; /* NULL: a flash area whose file is not there yet, all erased */
    const char *path;
    bool flash;          /* an area of flash: past its end it reads as erased (0xFF) */
    uint32_t length;     /* bytes the file holds: past them, flash counts as erased */
    uint32_t erase_unit; /* SLOT is NOR flash erased in units of this many bytes; 0: not */
    int error;           /* errno of the failure, or 0 */
    const char *problem; /* what failed where errno does not tell, or NULL */
} file_access;

/* The files a run reaches: the package, the slot, and a delta package's
 * second slot and scratch area. */
typedef struct run_files {
    file_access package;
    file_access slot;
    file_access target;
    file_access scratch;
} run_files;

/* How the run ended: the library's result, the exit code and the error line. */
typedef struct outcome {
    bool ran; /* the library was called, so result holds its answer */
    brenvik_result result;
    int exit_code;
    char *message; /* the error line's text after "error: ", or NULL */
} outcome;

#define USAGE                                                                                                \
    "Usage: " PROGRAM " SLOT PKG [--target TARGET] [--scratch FILE] [--check-only]\n"                        \
    "                            [--buffer BYTES] [--capacity BYTES] [--erase-unit BYTES]\n"                 \
    "                            [--stream BYTES] [--public KEY --signature SIG [--min-version N]]\n"        \
    "                            [--json]\n"

static const char help_text[] =
    USAGE "       " PROGRAM " --help | --version\n\n"
          "Applies the package PKG in place to the file SLOT, which holds a device's current image,\n"
          "as a bootloader applies it to its flash slot, through the device library alone; a\n"
          "delta package for two slots leaves SLOT as it is and writes the new image to TARGET.\n"
          "SLOT's length is taken as the current image's length; SLOT may grow to the new\n"
          "image's length, and bytes past a shorter new image stay as they are.\n\n"
          "  --target TARGET     the second slot a delta package for two slots writes (made if\n"
          "                      missing); refused for a package for one slot\n"
          "  --scratch FILE      the scratch area a delta package in place saves a unit to (made if\n"
          "                      missing; unused by a package that needs none)\n"
          "  --check-only        check PKG against SLOT and leave SLOT unchanged\n"
          "  --buffer BYTES      the work buffer, 64 (with --public 256) to 16777216 bytes (default\n"
          "                      4096; for a delta package what it needs, and room for two\n"
          "                      segments streamed); a stream needs one of the package's largest\n"
          "                      record\n"
          "  --capacity BYTES    the slot's size (and TARGET's): a longer new image is refused\n"
          "  --erase-unit BYTES  SLOT, TARGET and FILE are NOR flash erased in units of BYTES (a power\n"
          "                      of two): an erase sets 0xFF over whole units, a write that would\n"
          "                      set a bit fails, and bytes past a file's end count as erased; a\n"
          "                      package whose blocks are smaller than the unit, or a delta package\n"
          "                      made for another unit, is refused before any write\n"
          "  --stream BYTES      push PKG through the stream functions in pieces of BYTES\n"
          "  --public KEY        the owner's public key file (brenvik-cli keygen): PKG is taken only\n"
          "                      with a signature file that checks out with it, checked before anything\n"
          "                      else (not with --stream: a stream writes before its last byte comes)\n"
          "  --signature SIG     PKG's signature file (brenvik-cli diff --sign writes PKG.sig); a SIG\n"
          "                      that is not there refuses PKG\n"
          "  --min-version N     refuse PKG signed as a version below N (default 0)\n"
          "  --json              print one JSON object on stdout instead of the result line (its\n"
          "                      fields are described in the README); bytes of SLOT or PKG that\n"
          "                      are not valid UTF-8 show as U+FFFD there, and only there\n"
          "  --version           print the version\n\n"
          "Exit codes:\n"
          "  0  applied (or, with --check-only, fits)\n"
          "  2  usage error, or a folder given as SLOT or PKG\n"
          "  3  a file cannot be read or written; nothing was written to SLOT\n"
          "  4  invalid package, or one SLOT cannot take (another base image, too large, blocks\n"
          "     smaller than the erase unit), or with --public a signature that does not check\n"
          "     out: refused before any write, SLOT is unchanged\n"
          "  5  unconfirmed: done (or fits), but the result cannot be checked against file_crc\n"
          "     (bytes 372 to 383 are not carried); check the image otherwise\n"
          "  7  partly applied: SLOT (or TARGET) was changed but does not hold the new image;\n"
          "     apply the same package again to finish\n";

/* Text formatted into memory of its own; exits the program when memory runs out. */
static char *format_text(const char *format, va_list arguments)
{
    va_list again;
    int length;
    char *text;
    va_copy(again, arguments);
    length = vsnprintf(NULL, 0, format, again);
    va_end(again);
    text = length < 0 ? NULL : malloc((size_t)length + 1u);
    if (text == NULL) {
        fputs(PROGRAM ": error: out of memory\n", stderr);
        exit(EXIT_FILE);
    }
    vsnprintf(text, (size_t)length + 1u, format, arguments);
    return text;
}

/* Appends formatted text to *text, which is NULL or allocated. */
static void append(char **text, const char *format, ...)
{
    va_list arguments;
    char *added;
    char *joined;
    const size_t kept = *text != NULL ? strlen(*text) : 0u;
    va_start(arguments, format);
    added = format_text(format, arguments);
    va_end(arguments);
    joined = realloc(*text, kept + strlen(added) + 1u);
    if (joined == NULL) {
        fputs(PROGRAM ": error: out of memory\n", stderr);
        exit(EXIT_FILE);
    }
    strcpy(joined + kept, added);
    free(added);
    *text = joined;
}

/* Ends the run with an exit code and an error line on stderr, which the JSON
 * object repeats as its message. */
static void fail(outcome *done, int exit_code, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    free(done->message);
    done->message = format_text(format, arguments);
    va_end(arguments);
    done->exit_code = exit_code;
    fprintf(stderr, PROGRAM ": error: %s\n", done->message);
}

static int usage_error(const char *problem, const char *argument)
{
    fprintf(stderr, PROGRAM ": error: %s%s\n" USAGE, problem, argument);
    return EXIT_USAGE;
}

static bool parse_bytes(const char *text, uint32_t lowest, uint32_t highest, uint32_t *value)
{
    char *end;
    unsigned long parsed;
    errno = 0;
    parsed = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || parsed < lowest || parsed > highest) {
        return false;
    }
    *value = (uint32_t)parsed;
    return true;
}

/* An option that takes a number. */
typedef struct number_option {
    const char *name;
    uint32_t lowest;
    uint32_t highest;
    bool power_of_two;
    const char *range; /* what the usage error says it takes */
    const char *what;  /* what must follow it */
} number_option;

static const number_option number_options[] = {
    {"--buffer", BRENVIK_MIN_BUFFER, LARGEST_BUFFER, false, "64 to 16777216 bytes", "a number of bytes"},
    {"--capacity", 1u, 0xFFFFFFFFu, false, "1 to 4294967295 bytes", "a number of bytes"},
    {"--erase-unit", 1u, LARGEST_ERASE_UNIT, true, "a power of two of bytes, up to 2147483648",
     "a number of bytes"},
    {"--stream", 1u, LARGEST_BUFFER, false, "1 to 16777216 bytes", "a number of bytes"},
    {"--min-version", 0u, 0xFFFFFFFFu, false, "a version from 0 to 4294967295", "a version"},
};

static uint32_t *number_field(options *chosen, size_t option)
{
    uint32_t *const fields[] = {&chosen->buffer_size, &chosen->capacity, &chosen->erase_unit,
                                &chosen->stream_piece, &chosen->min_version};
    return fields[option];
}

/* The option's path field, for an option that names a file; NULL for any other. */
static const char **path_field(options *chosen, const char *argument)
{
    static const char *const names[] = {"--target", "--scratch", "--public", "--signature"};
    const char **const fields[] = {&chosen->target_path, &chosen->scratch_path, &chosen->public_path,
                                   &chosen->signature_path};
    size_t index;
    for (index = 0; index < sizeof names / sizeof names[0]; ++index) {
        if (strcmp(argument, names[index]) == 0) {
            return fields[index];
        }
    }
    return NULL;
}

/* The number option named argument, or the count of them when there is none. */
static size_t find_number_option(const char *argument)
{
    size_t option = 0;
    while (option < sizeof number_options / sizeof number_options[0]
           && strcmp(argument, number_options[option].name) != 0) {
        ++option;
    }
    return option;
}

static int take_number(options *chosen, size_t option, const char *text)
{
    const number_option *which = &number_options[option];
    uint32_t *value = number_field(chosen, option);
    if (text == NULL) {
        fprintf(stderr, PROGRAM ": error: %s must follow %s\n" USAGE, which->what, which->name);
        return EXIT_USAGE;
    }
    if (!parse_bytes(text, which->lowest, which->highest, value)
        || (which->power_of_two && (*value & (*value - 1u)) != 0u)) {
        fprintf(stderr, PROGRAM ": error: %s takes %s, not %s\n" USAGE, which->name, which->range, text);
        return EXIT_USAGE;
    }
    return EXIT_DONE;
}

static int parse_options(int argc, char **argv, options *chosen)
{
    int index;
    const char *positional[2];
    int positionals = 0;
    memset(chosen, 0, sizeof *chosen);
    chosen->buffer_size = DEFAULT_BUFFER;
    chosen->capacity = LARGEST_IMAGE;
    for (index = 1; index < argc; ++index) {
        const char *argument = argv[index];
        const size_t option = find_number_option(argument);
        const char **path = path_field(chosen, argument);
        if (strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0) {
            fputs(help_text, stdout);
            return EXIT_PRINTED;
        }
        if (strcmp(argument, "--version") == 0) {
            if (argc != 2) {
                return usage_error("--version takes no other argument", "");
            }
            puts(PROGRAM " " BRENVIK_VERSION);
            return EXIT_PRINTED;
        }
        if (option < sizeof number_options / sizeof number_options[0]) {
            const int code = take_number(chosen, option, index + 1 < argc ? argv[++index] : NULL);
            if (code != EXIT_DONE) {
                return code;
            }
            chosen->buffer_given =
                chosen->buffer_given || number_field(chosen, option) == &chosen->buffer_size;
            chosen->min_version_given =
                chosen->min_version_given || number_field(chosen, option) == &chosen->min_version;
        } else if (path != NULL) {
            if (index + 1 >= argc || argv[index + 1][0] == '\0') {
                return usage_error("a file must follow ", argument);
            }
            *path = argv[++index];
        } else if (strcmp(argument, "--check-only") == 0) {
            chosen->check_only = true;
        } else if (strcmp(argument, "--json") == 0) {
            chosen->json = true;
        } else if (argument[0] == '-' && argument[1] != '\0') {
            return usage_error("unknown option ", argument);
        } else if (positionals == 2) {
            return usage_error("one argument too many: ", argument);
        } else {
            positional[positionals++] = argument;
        }
    }
    if (positionals != 2) {
        return usage_error("SLOT and PKG are both needed", "");
    }
    if (chosen->check_only && chosen->stream_piece != 0) {
        return usage_error("--check-only and --stream exclude each other: a stream writes as it checks", "");
    }
    if ((chosen->public_path == NULL) != (chosen->signature_path == NULL)) {
        return usage_error("--public and --signature go together: the owner's key checks the package's "
                           "signature",
                           "");
    }
    if (chosen->public_path != NULL && chosen->buffer_size < BRENVIK_MIN_SIGNED_BUFFER) {
        return usage_error(
            "--buffer takes 256 bytes at least with --public: the package's hash is kept there", "");
    }
    if (chosen->min_version_given && chosen->public_path == NULL) {
        return usage_error("--min-version needs --public and --signature: it is the signed version's", "");
    }
    if (chosen->public_path != NULL && chosen->stream_piece != 0) {
        return usage_error(
            "--stream and --signature exclude each other: a stream writes before the package's "
            "last byte, which its signature covers, has come",
            "");
    }
    chosen->slot_path = positional[0];
    chosen->package_path = positional[1];
    return EXIT_DONE;
}

/* Reads bytes of a file; of flash, those past the file's end as erased. */
static int read_at(void *user, uint32_t offset, uint8_t *data, uint32_t length)
{
    file_access *access = user;
    const size_t stored = offset >= access->length || access->file == NULL ? 0u
                          : length < access->length - offset               ? length
                                                                           : access->length - offset;
    if (!access->flash && stored != length) {
        return -1;
    }
    memset(data + stored, 0xFF, length - stored);
    if (stored > 0u
        && (fseek(access->file, (long)offset, SEEK_SET) != 0
            || fread(data, 1, stored, access->file) != stored)) {
        access->error = ferror(access->file) ? errno : 0;
        return -1;
    }
    return 0;
}

/* NOR flash programs a byte by clearing bits: a write that would set one
 * fails, as on a real part. SLOT's bytes past its end count as erased. */
static bool sets_a_bit(file_access *access, uint32_t offset, const uint8_t *data, uint32_t length)
{
    uint8_t held[NOR_CHUNK];
    uint32_t done;
    uint32_t index;
    const uint32_t stored = offset >= access->length           ? 0u
                            : length < access->length - offset ? length
                                                               : access->length - offset;
    for (done = 0; done < stored; done += NOR_CHUNK) {
        const uint32_t chunk = stored - done < NOR_CHUNK ? stored - done : NOR_CHUNK;
        if (read_at(access, offset + done, held, chunk) != 0) {
            return true;
        }
        for (index = 0; index < chunk; ++index) {
            if ((data[done + index] & ~held[index]) != 0) {
                access->problem = "the write would set bits that only an erase sets (NOR flash)";
                return true;
            }
        }
    }
    return false;
}

/* Flushes every write, so that a full disk or a size limit is met by the
 * write that meets it. */
static int write_at(void *user, uint32_t offset, const uint8_t *data, uint32_t length)
{
    file_access *access = user;
    if (access->erase_unit != 0 && sets_a_bit(access, offset, data, length)) {
        return -1;
    }
    if (fseek(access->file, (long)offset, SEEK_SET) != 0 || fwrite(data, 1, length, access->file) != length
        || fflush(access->file) != 0) {
        access->error = errno;
        return -1;
    }
    if (offset + length > access->length) {
        access->length = offset + length;
    }
    return 0;
}

/* Sets 0xFF over the whole erase units that hold the bytes asked for, as far
 * as SLOT reaches: past its end, bytes count as erased already. */
static int erase_units(void *user, uint32_t offset, uint32_t length)
{
    file_access *access = user;
    const uint32_t unit_mask = access->erase_unit - 1u;
    const uint32_t start = offset & ~unit_mask;
    const uint64_t unit_end = ((uint64_t)offset + length + unit_mask) & ~(uint64_t)unit_mask;
    const uint32_t end = unit_end < access->length ? (uint32_t)unit_end : access->length;
    uint8_t ones[NOR_CHUNK];
    uint32_t at;
    memset(ones, 0xFF, sizeof ones);
    for (at = start; at < end; at += sizeof ones) {
        const uint32_t chunk = end - at < sizeof ones ? end - at : (uint32_t)sizeof ones;
        if (fseek(access->file, (long)at, SEEK_SET) != 0 || fwrite(ones, 1, chunk, access->file) != chunk
            || fflush(access->file) != 0) {
            access->error = errno;
            return -1;
        }
    }
    return 0;
}

/* The length of an open file; false, with a message, when it cannot be told or is 4 GiB or more. */
static bool file_length(file_access *access, outcome *done)
{
    long end;
    errno = 0;
    if (fseek(access->file, 0, SEEK_END) != 0 || (end = ftell(access->file)) < 0) {
        fail(done, EXIT_FILE, "cannot tell the length of %s: %s", access->path,
             errno != 0 ? strerror(errno) : "not a file");
        return false;
    }
    if ((unsigned long)end > 0xFFFFFFFFul) {
        fail(done, EXIT_FILE, "%s is 4 GiB or longer, more than any slot or package", access->path);
        return false;
    }
    access->length = (uint32_t)end;
    return true;
}

/* The file a callback's failure names, or NULL where the result is none's. */
static const file_access *failed_file(brenvik_result result, const run_files *files)
{
    if (result == BRENVIK_E_PACKAGE_READ) {
        return &files->package;
    }
    if (result >= BRENVIK_E_SLOT_READ && result <= BRENVIK_E_SLOT_ERASE) {
        return &files->slot;
    }
    if (result >= BRENVIK_E_TARGET_READ && result <= BRENVIK_E_TARGET_ERASE) {
        return &files->target;
    }
    return result >= BRENVIK_E_SCRATCH_READ && result <= BRENVIK_E_SCRATCH_ERASE ? &files->scratch : NULL;
}

static bool is_file_error(brenvik_result result)
{
    static const run_files none;
    return failed_file(result, &none) != NULL;
}

/* A statement's field, by its offset. */
static const char *statement_field(uint32_t offset)
{
    return offset == 8    ? "package_magic"
           : offset == 12 ? "package_length"
           : offset == 16 ? "package_sha256"
           : offset == 48 ? "old_length"
           : offset == 56 ? "new_length"
                          : "new_crc";
}

/* Where the failure lies, in words, appended to the message. */
static void append_where(char **message, const options *chosen, const brenvik_context *ctx,
                         brenvik_result result)
{
    const uint32_t record = ctx->report.error_record;
    const uint32_t offset = ctx->report.error_offset;
    if (result == BRENVIK_E_NO_SIGNATURE) {
        append(message, " (%s is not there)", chosen->signature_path);
    } else if (result == BRENVIK_E_SIGNATURE_REFUSED) {
        append(message, " (%s, checked with the public key %s)", chosen->signature_path, chosen->public_path);
    } else if (result == BRENVIK_E_STATEMENT_MISMATCH && offset == 48
               && ctx->report.kind != BRENVIK_KIND_DELTA) {
        /* The block kind's header does not give the old image's length: the slot's image does. */
        append(message, " (%s's old_length, at statement offset 48, is not %s's length, %u bytes)",
               chosen->signature_path, chosen->slot_path, ctx->slot_image_length);
    } else if (result == BRENVIK_E_STATEMENT_MISMATCH) {
        append(message, " (%s's %s, at statement offset %u, is not %s's)", chosen->signature_path,
               statement_field(offset), offset, chosen->package_path);
    } else if (result == BRENVIK_E_MINIMUM_VERSION) {
        append(message, " (signed as version %u, below --min-version %u)", ctx->report.signed_version,
               ctx->minimum_version);
    } else if (result == BRENVIK_E_HEADER_INCOMPLETE) {
        append(message, " (the package has %u bytes)", ctx->package_length);
    } else if (result == BRENVIK_E_RECORD_COUNT && record == BRENVIK_NO_RECORD) {
        append(message, " (%u records announced cannot fit in %u bytes)", ctx->report.header.diff_num,
               ctx->report.header.diff_block_len);
    } else if (result == BRENVIK_E_RECORD_COUNT || result == BRENVIK_E_TRAILING_BYTES) {
        append(message, " (after %u records, at package offset %u)", record, offset);
    } else if (result == BRENVIK_E_ERASE_UNIT) {
        append(message,
               " (record %u, whose header is at package offset %u, does not cover whole erase units of %u "
               "bytes)",
               record + 1u, offset, ctx->erase_unit);
    } else if (record != BRENVIK_NO_RECORD && !is_file_error(result)) {
        append(message, " (%s %u, whose header is at package offset %u)",
               ctx->report.kind == BRENVIK_KIND_DELTA ? "segment" : "record", record + 1u, offset);
    } else if (result == BRENVIK_E_BUFFER_TOO_SMALL) {
        append(message, " (the package needs %u bytes; --buffer gives %u)", ctx->report.buffer_needed,
               ctx->buffer_size);
    } else if (result == BRENVIK_E_NOT_IN_OLD_IMAGE) {
        append(message, " (image offset %u; the slot's current image is %u bytes long)", offset,
               ctx->slot_image_length);
    } else if (result == BRENVIK_E_SLOT_TOO_SMALL) {
        append(message, " (the new image has %u bytes, the slot holds %u)", ctx->report.header.n_file_len,
               ctx->slot.capacity);
    } else if (result == BRENVIK_E_WRONG_BASE_IMAGE || result == BRENVIK_E_FINAL_CRC) {
        append(message, " (file_crc 0x%08X)", ctx->report.header.file_crc);
    } else if (result == BRENVIK_E_NO_TARGET) {
        append(message, " (name the second slot with --target)");
    } else if (result == BRENVIK_E_NO_SCRATCH) {
        append(message, " (name the scratch area's file with --scratch)");
    }
}

static void report_success(const options *chosen, const brenvik_context *ctx, outcome *done)
{
    char signed_as[48] = "";
    /* A result that cannot be checked is not a success. */
    done->exit_code = done->result == BRENVIK_UNCONFIRMED ? EXIT_UNCONFIRMED : EXIT_DONE;
    if (chosen->json) {
        return;
    }
    if (chosen->public_path != NULL) {
        snprintf(signed_as, sizeof signed_as, ", signed as version %u", ctx->report.signed_version);
    }
    if (chosen->check_only) {
        printf(PROGRAM ": checked %s against %s, which is unchanged: %s (new image of %u bytes%s)\n",
               chosen->package_path, chosen->slot_path, brenvik_strerror(done->result),
               ctx->report.header.n_file_len, signed_as);
    } else if (ctx->report.kind == BRENVIK_KIND_DELTA && !ctx->report.touched) {
        printf(PROGRAM ": %s was already applied: %s holds its new image: %s (%u bytes, new_crc 0x%08X%s)\n",
               chosen->package_path, chosen->target_path != NULL ? chosen->target_path : chosen->slot_path,
               brenvik_strerror(done->result), ctx->report.header.n_file_len, ctx->report.header.file_crc,
               signed_as);
    } else {
        printf(PROGRAM ": applied %s to %s: %s (new image of %u bytes, file_crc 0x%08X%s)\n",
               chosen->package_path, chosen->target_path != NULL ? chosen->target_path : chosen->slot_path,
               brenvik_strerror(done->result), ctx->report.header.n_file_len, ctx->report.header.file_crc,
               signed_as);
    }
}

/* A failure: the slot is touched once an erase or a write was called, even
 * one that failed, and then no longer holds the old image. */
static void report_failure(const options *chosen, const brenvik_context *ctx, outcome *done,
                           const run_files *files)
{
    static const char *const accesses[3] = {"read", "write", "erase"};
    const brenvik_result result = done->result;
    const file_access *failed = failed_file(result, files);
    char *message = NULL;
    if (failed != NULL) {
        const char *reason = failed->problem != NULL ? failed->problem
                             : failed->error != 0    ? strerror(failed->error)
                                                     : "the file ends there";
        /* Each area's results come in the order read, write, erase. */
        const unsigned access = result == BRENVIK_E_PACKAGE_READ ? 0u
                                : result <= BRENVIK_E_SLOT_ERASE
                                    ? (unsigned)(result - BRENVIK_E_SLOT_READ)
                                    : (unsigned)(result - BRENVIK_E_TARGET_READ) % 3u;
        append(&message, "cannot %s %s at offset %u: %s (%s)", accesses[access], failed->path,
               ctx->report.error_offset, reason, brenvik_strerror(result));
    } else if (!ctx->report.touched) {
        append(&message, "refused before any write, %s is unchanged: %s", chosen->slot_path,
               brenvik_strerror(result));
        append_where(&message, chosen, ctx, result);
    } else {
        append(&message, "%s", brenvik_strerror(result));
        append_where(&message, chosen, ctx, result);
    }
    if (ctx->report.touched) {
        append(
            &message,
            "; %s is partly applied and does not hold the new image: apply the same package again to finish",
            chosen->target_path != NULL && ctx->report.delta.mode == BRENVIK_TWO_SLOTS ? chosen->target_path
                                                                                       : chosen->slot_path);
    }
    fail(done,
         ctx->report.touched     ? EXIT_PARTLY_APPLIED
         : is_file_error(result) ? EXIT_FILE
                                 : EXIT_REFUSED,
         "%s", message);
    free(message);
}

/* The package pushed through the stream functions in pieces, as a device
 * receives it. The program reads the package itself here: a read that fails
 * is reported as the library reports a failed read_package. */
static brenvik_result stream_package(brenvik_context *ctx, file_access *package, uint32_t piece)
{
    brenvik_stream stream;
    uint8_t *bytes = malloc(piece);
    brenvik_result result = brenvik_stream_start(ctx, &stream);
    uint32_t done;
    uint32_t length;
    if (bytes == NULL) {
        fprintf(stderr, PROGRAM ": error: no memory for pieces of %u bytes\n", piece);
        exit(EXIT_FILE);
    }
    for (done = 0; result == BRENVIK_OK && done < ctx->package_length; done += length) {
        length = ctx->package_length - done < piece ? ctx->package_length - done : piece;
        if (read_at(package, done, bytes, length) != 0) {
            ctx->report.error_record = BRENVIK_NO_RECORD;
            ctx->report.error_offset = done;
            result = BRENVIK_E_PACKAGE_READ;
        } else {
            result = brenvik_stream_push(ctx, &stream, bytes, length);
        }
    }
    free(bytes);
    return result == BRENVIK_OK ? brenvik_stream_finish(ctx, &stream) : result;
}

/* A flash area's callbacks over a file, NOR flash with the erase unit chosen. */
static brenvik_area area_of(const options *chosen, file_access *access, uint32_t capacity)
{
    brenvik_area area;
    access->flash = true;
    access->erase_unit = chosen->erase_unit;
    area.read = read_at;
    area.write = write_at;
    area.erase = chosen->erase_unit != 0 ? erase_units : NULL;
    area.user = access;
    area.capacity = capacity;
    return area;
}

/* The buffer a delta package needs, as the library tells it from the
 * package's header, with room for two segments as a stream gets them; 0 when
 * the header does not tell it. */
static uint32_t delta_buffer(const brenvik_context *ctx, file_access *package, uint32_t stream_piece)
{
    uint8_t header[72];
    brenvik_context probe = *ctx;
    uint64_t needed;
    /* Only the header is read: the signature waits for the run itself. */
    probe.verify_signature = NULL;
    probe.buffer = header;
    probe.buffer_size = sizeof header;
    if (stream_piece == 0) {
        brenvik_check_package(&probe);
    } else if (read_at(package, 0, header, sizeof header) == 0) {
        brenvik_stream stream;
        uint8_t bytes[sizeof header];
        memcpy(bytes, header, sizeof bytes);
        brenvik_stream_start(&probe, &stream);
        brenvik_stream_push(&probe, &stream, bytes, sizeof bytes);
    }
    if (probe.report.kind != BRENVIK_KIND_DELTA || probe.report.buffer_needed == 0) {
        return 0;
    }
    needed = (uint64_t)probe.report.buffer_needed + 2u * (uint64_t)probe.report.delta.segment_bytes;
    return needed < LARGEST_BUFFER ? (uint32_t)needed : LARGEST_BUFFER;
}

/* Checks a signature with libsodium; user is the signing the run takes. */
static int verify_with_libsodium(void *user, const uint8_t *statement, uint32_t statement_length,
                                 const uint8_t *signature, uint32_t signature_length)
{
    const signing *keys = user;
    if (signature_length != crypto_sign_BYTES) {
        return -1;
    }
    return crypto_sign_verify_detached(signature, statement, statement_length, keys->public_key);
}

/* keys: the public key and the signature a package must have; NULL for none. */
static void run(const options *chosen, brenvik_context *ctx, outcome *done, run_files *files, signing *keys)
{
    uint32_t buffer_size = chosen->buffer_size;
    if (!file_length(&files->package, done) || !file_length(&files->slot, done)
        || (files->target.file != NULL && !file_length(&files->target, done))
        || (files->scratch.file != NULL && !file_length(&files->scratch, done))) {
        return;
    }
    ctx->package_length = files->package.length;
    ctx->slot_image_length = files->slot.length;
    if (ctx->slot_image_length > chosen->capacity) {
        fail(done, EXIT_USAGE, "%s holds %u bytes, more than --capacity %u", files->slot.path,
             ctx->slot_image_length, chosen->capacity);
        return;
    }
    files->slot.erase_unit = chosen->erase_unit;
    ctx->read_package = read_at;
    ctx->package_user = &files->package;
    ctx->slot.read = read_at;
    ctx->slot.write = write_at;
    ctx->slot.erase = chosen->erase_unit != 0 ? erase_units : NULL;
    ctx->slot.user = &files->slot;
    ctx->slot.capacity = chosen->capacity;
    ctx->erase_unit = chosen->erase_unit;
    files->slot.flash = true;
    if (chosen->target_path != NULL) {
        ctx->target = area_of(chosen, &files->target, chosen->capacity);
    }
    if (chosen->scratch_path != NULL) {
        ctx->scratch = area_of(chosen, &files->scratch, LARGEST_IMAGE);
    }
    if (!chosen->buffer_given) {
        const uint32_t needed = delta_buffer(ctx, &files->package, chosen->stream_piece);
        buffer_size = needed != 0 ? needed : buffer_size;
    }
    if (keys != NULL) {
        ctx->verify_signature = verify_with_libsodium;
        ctx->verify_user = keys;
        ctx->signature = keys->signature;
        ctx->signature_length = keys->signature_length;
        ctx->minimum_version = chosen->min_version;
    }
    ctx->buffer_size = buffer_size;
    ctx->buffer = malloc(buffer_size);
    if (ctx->buffer == NULL) {
        fail(done, EXIT_FILE, "no memory for a buffer of %u bytes", buffer_size);
        return;
    }
    done->ran = true;
    done->result = chosen->stream_piece != 0 ? stream_package(ctx, &files->package, chosen->stream_piece)
                   : chosen->check_only      ? brenvik_check_slot(ctx)
                                             : brenvik_apply(ctx);
    if (brenvik_succeeded(done->result)) {
        report_success(chosen, ctx, done);
    } else {
        report_failure(chosen, ctx, done, files);
    }
    free(ctx->buffer);
    ctx->buffer = NULL;
}

/* Whether an open of path that failed with error failed because path is a
 * folder: Linux says so (EISDIR), Windows refuses a folder as it refuses a
 * file it may not open (EACCES), so there the path is looked at. */
static bool is_folder_error(const char *path, int error)
{
#ifdef _WIN32
    struct _stat status;
    return error == EACCES && _stat(path, &status) == 0 && (status.st_mode & _S_IFDIR) != 0;
#else
    (void)path;
    return error == EISDIR;
#endif
}

/* Opens a file the run needs; a folder is a path that cannot be used as asked. */
static bool open_file(file_access *access, const char *path, const char *mode, outcome *done)
{
    memset(access, 0, sizeof *access);
    access->path = path;
    access->file = fopen(path, mode);
    /* A folder opens like a file on some systems, and fails only when read. */
    if (access->file != NULL && fgetc(access->file) == EOF && ferror(access->file)) {
        const int error = errno;
        fclose(access->file);
        access->file = NULL;
        errno = error;
    }
    if (access->file == NULL) {
        const int error = errno;
        if (is_folder_error(path, error)) {
            fail(done, EXIT_USAGE, "%s is a folder: name a file", path);
        } else {
            fail(done, EXIT_FILE, "cannot open %s: %s", path, strerror(error));
        }
        return false;
    }
    return true;
}

/* The length of the valid UTF-8 sequence that bytes start with, or 0 where
 * none does: the shortest form of a character up to U+10FFFF that is no
 * surrogate. The terminating 0 is never taken as a continuation byte. */
static size_t utf8_length(const unsigned char *bytes)
{
    const unsigned char lead = bytes[0];
    const size_t length = lead < 0x80   ? 1u
                          : lead < 0xC2 ? 0u
                          : lead < 0xE0 ? 2u
                          : lead < 0xF0 ? 3u
                          : lead < 0xF5 ? 4u
                                        : 0u;
    /* Where the lead byte alone would allow an overlong form, a surrogate or
     * a value past U+10FFFF, the second byte's range is narrower. */
    const unsigned char second_low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char second_high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    size_t index;
    for (index = 1; index < length; ++index) {
        if (bytes[index] < (index == 1 ? second_low : 0x80)
            || bytes[index] > (index == 1 ? second_high : 0xBF)) {
            return 0;
        }
    }
    return length;
}

/* Writes text as a JSON string: quotes, backslashes and control characters
 * escaped, valid UTF-8 as it stands. A byte that belongs to no valid UTF-8
 * sequence becomes U+FFFD: JSON text is Unicode, and an escape \u00XX would
 * name the character XX, not the byte. */
static void print_json_string(FILE *out, const char *text)
{
    const unsigned char *at = (const unsigned char *)text;
    fputc('"', out);
    while (*at != '\0') {
        const size_t length = utf8_length(at);
        if (length == 0) {
            fputs("\xEF\xBF\xBD", out);
            ++at;
        } else if (*at == '"' || *at == '\\') {
            fprintf(out, "\\%c", *at++);
        } else if (*at < 0x20) {
            fprintf(out, "\\u%04X", *at++);
        } else {
            fwrite(at, 1, length, out);
            at += length;
        }
    }
    fputc('"', out);
}

/* A result's name: its text up to the colon. */
static void print_result_name(FILE *out, brenvik_result result)
{
    const char *text = brenvik_strerror(result);
    fprintf(out, "\"%.*s\"", (int)strcspn(text, ":"), text);
}

/* Whether ctx->report.header holds the package's fields: the library decodes them
 * once the header's magic and CRC have passed, and reads the header before
 * anything else (a read below offset 32 is the header's). */
static bool header_decoded(const outcome *done, const brenvik_context *ctx)
{
    const brenvik_result result = done->result;
    /* A signature's checks come before the magic is read. */
    return done->ran && ctx->report.kind != BRENVIK_KIND_UNKNOWN && result != BRENVIK_E_BAD_CONTEXT
           && result != BRENVIK_E_HEADER_INCOMPLETE && result != BRENVIK_E_MAGIC
           && result != BRENVIK_E_HEADER_CRC
           && !(result == BRENVIK_E_PACKAGE_READ && ctx->report.error_offset < HEADER_SIZE);
}

/* Whether the failure has a place: a record, an offset in the image the
 * package needs, or the offset a callback was given. */
static bool error_offset_applies(const outcome *done, const brenvik_context *ctx)
{
    return done->ran && !brenvik_succeeded(done->result)
           && (ctx->report.error_record != BRENVIK_NO_RECORD || done->result == BRENVIK_E_NOT_IN_OLD_IMAGE
               || done->result == BRENVIK_E_STATEMENT_MISMATCH || is_file_error(done->result));
}

/* A path given as an option, or null. */
static void print_json_path(FILE *out, const char *name, const char *path)
{
    fprintf(out, ",\n    \"%s\": ", name);
    if (path != NULL) {
        print_json_string(out, path);
    } else {
        fputs("null", out);
    }
}

static void print_json_number(FILE *out, const char *name, bool applies, uint32_t value)
{
    if (applies) {
        fprintf(out, ",\n    \"%s\": %u", name, value);
    } else {
        fprintf(out, ",\n    \"%s\": null", name);
    }
}

/* The one JSON object of --json; every field is there, null where it does not apply. */
static void print_json(const options *chosen, const brenvik_context *ctx, const outcome *done)
{
    FILE *out = stdout;
    fputs("{\n    \"schemaVersion\": 1,\n    \"tool\": \"" PROGRAM "\",\n    \"slot\": ", out);
    print_json_string(out, chosen->slot_path);
    fputs(",\n    \"package\": ", out);
    print_json_string(out, chosen->package_path);
    print_json_path(out, "target", chosen->target_path);
    print_json_path(out, "scratch", chosen->scratch_path);
    fprintf(out, ",\n    \"checkOnly\": %s,\n    \"result\": ", chosen->check_only ? "true" : "false");
    if (done->ran) {
        print_result_name(out, done->result);
    } else {
        fputs("null", out);
    }
    fprintf(out, ",\n    \"kind\": %s",
            ctx->report.kind == BRENVIK_KIND_DELTA    ? "\"delta\""
            : ctx->report.kind == BRENVIK_KIND_BLOCKS ? "\"blocks\""
                                                      : "null");
    fprintf(out, ",\n    \"exitCode\": %d,\n    \"newImage\": ", done->exit_code);
    if (header_decoded(done, ctx)) {
        fprintf(out, "{\n        \"length\": %u,\n        \"crc\": \"0x%08X\"\n    }",
                ctx->report.header.n_file_len, ctx->report.header.file_crc);
    } else {
        fputs("null", out);
    }
    print_json_number(out, "blockSize", ctx->report.block_size != 0, ctx->report.block_size);
    print_json_number(out, "eraseUnit", true, chosen->erase_unit);
    print_json_number(out, "written", true, ctx->report.written);
    fprintf(out, ",\n    \"touched\": %s", ctx->report.touched ? "true" : "false");
    print_json_number(out, "piecesDone", ctx->report.kind == BRENVIK_KIND_DELTA, ctx->report.pieces_done);
    print_json_number(out, "errorRecord",
                      error_offset_applies(done, ctx) && ctx->report.error_record != BRENVIK_NO_RECORD,
                      ctx->report.error_record);
    print_json_number(out, "errorOffset", error_offset_applies(done, ctx), ctx->report.error_offset);
    fputs(",\n    \"message\": ", out);
    if (done->message != NULL) {
        print_json_string(out, done->message);
    } else {
        fputs("null", out);
    }
    fputs("\n}\n", out);
}

/* Opens a flash area's file for the run, making it where it is missing and
 * the run may write; a check reads a missing one as erased. */
static bool open_area(file_access *access, const char *path, const options *chosen, outcome *done)
{
    FILE *probe;
    if (path == NULL) {
        memset(access, 0, sizeof *access);
        return true;
    }
    probe = fopen(path, "rb");
    if (probe == NULL && errno == ENOENT) {
        if (chosen->check_only) {
            memset(access, 0, sizeof *access);
            access->path = path;
            return true;
        }
        probe = fopen(path, "wb");
    }
    if (probe != NULL) {
        fclose(probe);
    }
    return open_file(access, path, chosen->check_only ? "rb" : "r+b", done);
}

/* Whether the package is of the delta kind for two slots: its magic and mode. */
static bool for_two_slots(file_access *package)
{
    uint8_t start[6];
    return read_at(package, 0, start, sizeof start) == 0 && memcmp(start, "BRND", 4) == 0
           && start[5] == BRENVIK_TWO_SLOTS;
}

static void close_area(file_access *access, const brenvik_context *ctx, outcome *done)
{
    /* Every write was flushed; a close that fails still leaves its data in doubt. */
    if (access->file != NULL && fclose(access->file) != 0
        && (done->exit_code == EXIT_DONE || done->exit_code == EXIT_UNCONFIRMED)) {
        fail(done, ctx->report.touched ? EXIT_PARTLY_APPLIED : EXIT_FILE, "cannot write %s: %s", access->path,
             strerror(errno));
    }
}

/* The whole of an open file, allocated (at least a byte); false, with a message, where it cannot be read. */
static bool read_whole(file_access *access, uint8_t **bytes, outcome *done)
{
    if (!file_length(access, done)) {
        return false;
    }
    *bytes = malloc(access->length > 0 ? access->length : 1u);
    if (*bytes == NULL) {
        fail(done, EXIT_FILE, "no memory for the %u bytes of %s", access->length, access->path);
        return false;
    }
    if (read_at(access, 0, *bytes, access->length) != 0) {
        fail(done, EXIT_FILE, "cannot read %s: %s", access->path,
             access->error != 0 ? strerror(access->error) : "it is shorter than it was");
        return false;
    }
    return true;
}

/* The owner's public key from its file, and the signature file's bytes. A
 * key file that is not one is a usage error; a signature file that is not
 * there is left out, for the library to refuse the package without it. */
static bool read_signing(const options *chosen, signing *keys, outcome *done)
{
    file_access access;
    uint8_t *key_file = NULL;
    FILE *probe;
    bool read;
    if (sodium_init() < 0) {
        fail(done, EXIT_FILE, "libsodium cannot start");
        return false;
    }
    if (!open_file(&access, chosen->public_path, "rb", done)) {
        return false;
    }
    read = read_whole(&access, &key_file, done);
    fclose(access.file);
    if (read && (access.length != PUBLIC_KEY_FILE_BYTES || memcmp(key_file, "BRNP\0\0\0\1", 8) != 0)) {
        fail(done, EXIT_USAGE,
             "%s is not a public key file (40 bytes: BRNP, format 1, the key; see brenvik-cli "
             "keygen)",
             chosen->public_path);
        read = false;
    }
    if (read) {
        memcpy(keys->public_key, key_file + PUBLIC_KEY_OFFSET, sizeof keys->public_key);
    }
    free(key_file);
    probe = fopen(chosen->signature_path, "rb");
    if (!read || (probe == NULL && errno == ENOENT)) {
        return read;
    }
    fclose(probe);
    if (!open_file(&access, chosen->signature_path, "rb", done)) {
        return false;
    }
    read = read_whole(&access, &keys->signature, done);
    keys->signature_length = access.length;
    fclose(access.file);
    return read;
}

int main(int argc, char **argv)
{
    options chosen;
    run_files files;
    brenvik_context ctx;
    signing keys = {{0}, NULL, 0};
    outcome done = {false, BRENVIK_OK, EXIT_DONE, NULL};
    const int code = parse_options(argc, argv, &chosen);
    if (code != EXIT_DONE) {
        return code == EXIT_PRINTED ? EXIT_DONE : code;
    }
    memset(&ctx, 0, sizeof ctx);
    memset(&files, 0, sizeof files);
    if ((chosen.public_path == NULL || read_signing(&chosen, &keys, &done))
        && open_file(&files.package, chosen.package_path, "rb", &done)) {
        if (chosen.target_path != NULL && file_length(&files.package, &done)
            && !for_two_slots(&files.package)) {
            fail(&done, EXIT_USAGE,
                 "--target names the second slot of a delta package for two slots; %s is for one slot",
                 chosen.package_path);
        } else if (done.message == NULL
                   && open_file(&files.slot, chosen.slot_path, chosen.check_only ? "rb" : "r+b", &done)
                   && open_area(&files.target, chosen.target_path, &chosen, &done)
                   && open_area(&files.scratch, chosen.scratch_path, &chosen, &done)) {
            run(&chosen, &ctx, &done, &files, chosen.public_path != NULL ? &keys : NULL);
        }
        close_area(&files.slot, &ctx, &done);
        close_area(&files.target, &ctx, &done);
        close_area(&files.scratch, &ctx, &done);
        fclose(files.package.file);
    }
    if (chosen.json) {
        print_json(&chosen, &ctx, &done);
    }
    free(keys.signature);
    free(done.message);
    return done.exit_code;
}
