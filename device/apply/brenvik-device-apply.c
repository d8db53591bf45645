/*
 * brenvik-device-apply: does to a file what a bootloader does to its flash
 * slot. SLOT holds the device's current image; the program checks PKG and
 * applies it to SLOT in place, through the device library's public API alone
 * (file-backed callbacks that read and write SLOT where it is, no copy).
 *
 * Usage: brenvik-device-apply SLOT PKG [--check-only] [--buffer BYTES] [--capacity BYTES]
 */
#include "brenvik_device.h"

#include <errno.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PROGRAM "brenvik-device-apply"
#define DEFAULT_BUFFER 4096u
#define LARGEST_BUFFER (16u * 1024u * 1024u)
/* Without --capacity, SLOT may grow to any new image length. */
#define LARGEST_IMAGE 0x7FFFFFFFu

enum exit_code {
    EXIT_APPLIED = 0,
    EXIT_REFUSED = 1, /* refused before any write: SLOT is unchanged */
    EXIT_USAGE = 2,
    EXIT_FILE = 3,
    EXIT_FINAL_CHECK = 4, /* the apply ended, but the slot's image is not the new image */
    EXIT_UNCONFIRMED = 5  /* done, but the result cannot be checked against file_crc */
};

typedef struct options {
    const char *slot_path;
    const char *package_path;
    bool check_only;
    uint32_t buffer_size;
    uint32_t capacity;
} options;

/* A file the callbacks reach, and the first error they met. */
typedef struct file_access {
    FILE *file;
    const char *path;
    int error;
} file_access;

#define USAGE "Usage: " PROGRAM " SLOT PKG [--check-only] [--buffer BYTES] [--capacity BYTES]\n"

static const char help_text[] =
    USAGE "\n"
          "Applies the package PKG in place to the file SLOT, which holds a device's current image,\n"
          "as a bootloader applies it to its flash slot, through the device library alone.\n"
          "SLOT's length is taken as the current image's length; SLOT may grow to the new\n"
          "image's length, and bytes past a shorter new image stay as they are.\n\n"
          "  --check-only      check PKG against SLOT and leave SLOT unchanged\n"
          "  --buffer BYTES    the work buffer, 64 to 16777216 bytes (default 4096)\n"
          "  --capacity BYTES  the slot's size: a longer new image is refused\n\n"
          "Exit codes:\n"
          "  0  applied (or checked)\n"
          "  1  refused before any write: SLOT is unchanged\n"
          "  2  usage error\n"
          "  3  a file cannot be read or written\n"
          "  4  the apply ended, but the final check failed\n"
          "  5  BRENVIK_UNCONFIRMED: done, but the result cannot be checked against\n"
          "     file_crc (bytes 372 to 383 are not carried); check the image otherwise\n";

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

static int parse_options(int argc, char **argv, options *chosen)
{
    int index;
    const char *positional[2];
    int positionals = 0;
    chosen->check_only = false;
    chosen->buffer_size = DEFAULT_BUFFER;
    chosen->capacity = LARGEST_IMAGE;
    for (index = 1; index < argc; ++index) {
        const char *argument = argv[index];
        if (strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0) {
            fputs(help_text, stdout);
            return -1;
        }
        if (strcmp(argument, "--check-only") == 0) {
            chosen->check_only = true;
        } else if (strcmp(argument, "--buffer") == 0 || strcmp(argument, "--capacity") == 0) {
            const bool buffer = strcmp(argument, "--buffer") == 0;
            if (++index == argc) {
                return usage_error("a number of bytes must follow ", argument);
            }
            if (buffer ? !parse_bytes(argv[index], BRENVIK_MIN_BUFFER, LARGEST_BUFFER, &chosen->buffer_size)
                       : !parse_bytes(argv[index], 1, 0xFFFFFFFFu, &chosen->capacity)) {
                return usage_error(buffer ? "--buffer takes 64 to 16777216 bytes, not "
                                          : "--capacity takes 1 to 4294967295 bytes, not ",
                                   argv[index]);
            }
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
    chosen->slot_path = positional[0];
    chosen->package_path = positional[1];
    return EXIT_APPLIED;
}

static int read_at(void *user, uint32_t offset, uint8_t *data, size_t length)
{
    file_access *access = user;
    if (fseek(access->file, (long)offset, SEEK_SET) != 0 || fread(data, 1, length, access->file) != length) {
        access->error = ferror(access->file) ? errno : 0;
        return -1;
    }
    return 0;
}

/* Flushes every write, so that a full disk or a size limit is met by the
 * write that meets it. */
static int write_at(void *user, uint32_t offset, const uint8_t *data, size_t length)
{
    file_access *access = user;
    if (fseek(access->file, (long)offset, SEEK_SET) != 0 || fwrite(data, 1, length, access->file) != length
        || fflush(access->file) != 0) {
        access->error = errno;
        return -1;
    }
    return 0;
}

/* The length of an open file; false, with a message, when it cannot be told or is 4 GiB or more. */
static bool file_length(const file_access *access, uint32_t *length)
{
    long end;
    errno = 0;
    if (fseek(access->file, 0, SEEK_END) != 0 || (end = ftell(access->file)) < 0) {
        fprintf(stderr, PROGRAM ": error: cannot tell the length of %s: %s\n", access->path,
                errno != 0 ? strerror(errno) : "not a file");
        return false;
    }
    if ((unsigned long)end > 0xFFFFFFFFul) {
        fprintf(stderr, PROGRAM ": error: %s is 4 GiB or longer, more than any slot or package\n",
                access->path);
        return false;
    }
    *length = (uint32_t)end;
    return true;
}

static bool is_file_error(brenvik_result result)
{
    return result == BRENVIK_E_PACKAGE_READ || result == BRENVIK_E_SLOT_READ || result == BRENVIK_E_SLOT_WRITE
           || result == BRENVIK_E_SLOT_ERASE;
}

/* Where the failure lies, in words, for the end of the line. */
static void print_where(FILE *stream, const brenvik_context *ctx, brenvik_result result)
{
    const uint32_t record = ctx->error_record;
    const uint32_t offset = ctx->error_offset;
    if (result == BRENVIK_E_HEADER_INCOMPLETE) {
        fprintf(stream, " (the package has %u bytes)", ctx->package_length);
    } else if (result == BRENVIK_E_RECORD_COUNT || result == BRENVIK_E_TRAILING_BYTES) {
        fprintf(stream, " (after %u records, at package offset %u)", record, offset);
    } else if (record != BRENVIK_NO_RECORD && !is_file_error(result)) {
        fprintf(stream, " (record %u, whose header is at package offset %u)", record + 1u, offset);
    } else if (result == BRENVIK_E_NOT_IN_OLD_IMAGE) {
        fprintf(stream, " (image offset %u; the slot's current image is %u bytes long)", offset,
                ctx->slot_image_length);
    } else if (result == BRENVIK_E_SLOT_TOO_SMALL) {
        fprintf(stream, " (the new image has %u bytes, the slot holds %u)", ctx->header.n_file_len,
                ctx->slot_capacity);
    } else if (result == BRENVIK_E_WRONG_BASE_IMAGE || result == BRENVIK_E_FINAL_CRC) {
        fprintf(stream, " (file_crc 0x%08X)", ctx->header.file_crc);
    }
}

static int report_success(const options *chosen, const brenvik_context *ctx, brenvik_result result)
{
    if (chosen->check_only) {
        printf(PROGRAM ": checked %s against %s, which is unchanged: %s (new image of %u bytes)\n",
               chosen->package_path, chosen->slot_path, brenvik_strerror(result), ctx->header.n_file_len);
    } else {
        printf(PROGRAM ": applied %s to %s: %s (new image of %u bytes, file_crc 0x%08X)\n",
               chosen->package_path, chosen->slot_path, brenvik_strerror(result), ctx->header.n_file_len,
               ctx->header.file_crc);
    }
    /* A result that cannot be checked is not a success. */
    return result == BRENVIK_UNCONFIRMED ? EXIT_UNCONFIRMED : EXIT_APPLIED;
}

static int report_failure(const options *chosen, const brenvik_context *ctx, brenvik_result result,
                          const file_access *package, const file_access *slot)
{
    if (is_file_error(result)) {
        const file_access *failed = result == BRENVIK_E_PACKAGE_READ ? package : slot;
        fprintf(
            stderr, PROGRAM ": error: cannot %s %s at offset %u: %s (%s)%s\n",
            result == BRENVIK_E_SLOT_WRITE ? "write" : "read", failed->path, ctx->error_offset,
            failed->error != 0 ? strerror(failed->error) : "the file ends there", brenvik_strerror(result),
            ctx->written > 0 ? "; the slot is partly applied: apply the same package again to finish" : "");
        return EXIT_FILE;
    }
    if (ctx->written == 0) {
        fprintf(stderr, PROGRAM ": error: refused before any write, %s is unchanged: %s", chosen->slot_path,
                brenvik_strerror(result));
        print_where(stderr, ctx, result);
        fputc('\n', stderr);
        return EXIT_REFUSED;
    }
    fprintf(stderr, PROGRAM ": error: the apply to %s ended, but the final check failed: %s",
            chosen->slot_path, brenvik_strerror(result));
    print_where(stderr, ctx, result);
    fputc('\n', stderr);
    return EXIT_FINAL_CHECK;
}

static int open_file(file_access *access, const char *path, const char *mode)
{
    access->path = path;
    access->error = 0;
    access->file = fopen(path, mode);
    if (access->file == NULL) {
        fprintf(stderr, PROGRAM ": error: cannot open %s: %s\n", path, strerror(errno));
        return EXIT_FILE;
    }
    /* A folder opens like a file on some systems, and fails only when read. */
    if (fgetc(access->file) == EOF && ferror(access->file)) {
        fprintf(stderr, PROGRAM ": error: cannot read %s: %s\n", path, strerror(errno));
        fclose(access->file);
        return EXIT_FILE;
    }
    return EXIT_APPLIED;
}

static int run(const options *chosen, file_access *package, file_access *slot)
{
    brenvik_context ctx;
    brenvik_result result;
    int code;
    memset(&ctx, 0, sizeof ctx);
    if (!file_length(package, &ctx.package_length) || !file_length(slot, &ctx.slot_image_length)) {
        return EXIT_FILE;
    }
    if (ctx.slot_image_length > chosen->capacity) {
        fprintf(stderr, PROGRAM ": error: %s holds %u bytes, more than --capacity %u\n", slot->path,
                ctx.slot_image_length, chosen->capacity);
        return EXIT_USAGE;
    }
    ctx.read_package = read_at;
    ctx.package_user = package;
    ctx.read_slot = read_at;
    ctx.write_slot = write_at;
    ctx.slot_user = slot;
    ctx.slot_capacity = chosen->capacity;
    ctx.buffer_size = chosen->buffer_size;
    ctx.buffer = malloc(chosen->buffer_size);
    if (ctx.buffer == NULL) {
        fprintf(stderr, PROGRAM ": error: no memory for a buffer of %u bytes\n", chosen->buffer_size);
        return EXIT_FILE;
    }
    result = chosen->check_only ? brenvik_check_slot(&ctx) : brenvik_apply(&ctx);
    code = result == BRENVIK_OK || result == BRENVIK_UNCONFIRMED
               ? report_success(chosen, &ctx, result)
               : report_failure(chosen, &ctx, result, package, slot);
    free(ctx.buffer);
    return code;
}

int main(int argc, char **argv)
{
    options chosen;
    file_access package;
    file_access slot;
    int code = parse_options(argc, argv, &chosen);
    if (code != EXIT_APPLIED) {
        /* -1: the help was asked for and printed. */
        return code < 0 ? EXIT_APPLIED : code;
    }
    if (open_file(&package, chosen.package_path, "rb") != EXIT_APPLIED) {
        return EXIT_FILE;
    }
    if (open_file(&slot, chosen.slot_path, chosen.check_only ? "rb" : "r+b") != EXIT_APPLIED) {
        fclose(package.file);
        return EXIT_FILE;
    }
    code = run(&chosen, &package, &slot);
    fclose(package.file);
    if (fclose(slot.file) != 0 && code == EXIT_APPLIED) {
        fprintf(stderr, PROGRAM ": error: cannot write %s: %s\n", slot.path, strerror(errno));
        code = EXIT_FILE;
    }
    return code;
}
