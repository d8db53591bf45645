/*
 * Brenvik device library: checks a differential update package and applies it
 * to the image in a flash slot, on a microcontroller or on a host. Both kinds
 * of package are taken, told apart by their magic: the block kind ("BRNV"),
 * laid over the slot in place, and the delta kind ("BRND"), decoded in place
 * unit by unit or into a second slot.
 *
 * C99, freestanding, no allocation, no global state: the caller owns every
 * byte of memory (a brenvik_context, a work buffer, and for a stream a
 * brenvik_stream) and reaches the package and the flash through callbacks.
 * docs/DEVICE.md is the porting guide; docs/FORMAT.md describes the package.
 *
 * A device that holds its owner's public key can take only signed packages:
 * the library hashes the package with brenvik_sha256.c and has a callback of
 * the platform check the signature before anything is written.
 *
 * Compile-time options, each 1 when not defined, for the library's files (a
 * bootloader's own need none: this header is the same in every build):
 * BRENVIK_DELTA, BRENVIK_SIGNATURES and BRENVIK_STREAMS 0 leave out the delta
 * kind, signed packages and the stream functions, with their files
 * (device/parts.txt); a package or a context that needs a part left out is
 * refused with BRENVIK_E_LEFT_OUT. BRENVIK_CRC_TABLE 0 uses a table-less CRC,
 * about eight times slower, in place of a 1 KiB table in read-only memory.
 */
#ifndef BRENVIK_DEVICE_H
#define BRENVIK_DEVICE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Every result. BRENVIK_OK and BRENVIK_UNCONFIRMED are successes; every other
 * value is a failure. The package checks come in the order they are made.
 */
typedef enum brenvik_result {
    BRENVIK_OK = 0,
    /* Done, but the image cannot be checked against the header's file_crc: the
     * record at offset 0 carries bytes 372 to 383 as 0xFF and the header does not
     * tell what the new image holds there (ui_crc equals file_crc). */
    BRENVIK_UNCONFIRMED,

    /* The package alone. */
    BRENVIK_E_HEADER_INCOMPLETE, /* fewer than 32 bytes */
    BRENVIK_E_MAGIC,             /* bytes 0 to 3 are neither "BRNV" nor "BRND" */
    BRENVIK_E_HEADER_CRC,        /* bytes 28 to 31 are not the CRC of bytes 0 to 27 */
    BRENVIK_E_PACKAGE_LENGTH,    /* not 32 bytes plus diff_block_len */
    BRENVIK_E_RECORD_AREA_CRC,   /* the record area's CRC is not diff_block_crc: damaged in transit */
    BRENVIK_E_NO_RECORDS,        /* diff_num is 0 */
    BRENVIK_E_NEW_IMAGE_LENGTH,  /* nFileLen is 0 or above 2147483647 */
    BRENVIK_E_UI_CRC_NO_WORDS, /* ui_crc differs from file_crc, but the new image is shorter than 384 bytes */
    BRENVIK_E_RECORD_BOUNDS,   /* a record's header or data goes past the record area, or its length is 0 */
    BRENVIK_E_OFFSET_ORDER,    /* a record starts before the previous one ends */
    BRENVIK_E_OUTSIDE_IMAGE,   /* a record goes past nFileLen */
    BRENVIK_E_RECORD_CRC,      /* a record's CRC or complement does not match its data */
    BRENVIK_E_BLOCK_SIZE,      /* the records are not blocks of one size of 4096, 65536 or 131072 bytes */
    BRENVIK_E_RECORD_COUNT,    /* the record area ends before diff_num records */
    BRENVIK_E_TRAILING_BYTES,  /* bytes follow the last of the diff_num records */

    /* The package against the slot. */
    BRENVIK_E_SLOT_TOO_SMALL,   /* nFileLen (delta: an image in the slot) is larger than slot.capacity */
    BRENVIK_E_NOT_IN_OLD_IMAGE, /* bytes no record carries lie past slot_image_length */
    BRENVIK_E_WRONG_BASE_IMAGE, /* the image applying would give does not have the CRC file_crc */
    BRENVIK_E_RECORD_TOO_LARGE, /* stream: a record (delta: a segment) is longer than the work buffer */
    BRENVIK_E_FINAL_CRC,        /* after writing, the slot's image does not have the CRC file_crc (delta:
                                   a piece or the new image does not read back with its CRC) */

    /* The caller's side. */
    BRENVIK_E_PACKAGE_READ, /* read_package failed */
    BRENVIK_E_SLOT_READ,    /* slot.read failed */
    BRENVIK_E_SLOT_WRITE,   /* slot.write failed */
    BRENVIK_E_SLOT_ERASE,   /* slot.erase failed */
    BRENVIK_E_BAD_CONTEXT,  /* a callback or the buffer is missing, the buffer is below 64 bytes (256
                               with verify_signature), slot_image_length is above slot.capacity, or
                               erase_unit is not 0 or a power of two */

    /* Later results come last, so that every result keeps its value. */
    BRENVIK_E_ERASE_UNIT,         /* a record does not cover whole erase units: the package's blocks are
                                     smaller than erase_unit, and erasing would wipe bytes still needed;
                                     delta: the package was made for another erase unit than erase_unit */
    BRENVIK_E_STREAM_INTERRUPTED, /* another call used the stream's context before brenvik_stream_finish */

    /* The delta kind, in the order the package is checked. */
    BRENVIK_E_VERSION,          /* the version is not 1 */
    BRENVIK_E_HEADER_FIELDS,    /* a header field is outside what the format allows */
    BRENVIK_E_BUFFER_TOO_SMALL, /* the work buffer cannot hold what the header asks for */
    BRENVIK_E_TABLES,           /* the read map or the relocation map is malformed or goes past the end */
    BRENVIK_E_TABLES_CRC,       /* the tables' CRC does not match: damaged in transit */
    BRENVIK_E_SEGMENT_BOUNDS,   /* a segment goes past the package's end */
    BRENVIK_E_SEGMENT_CRC,      /* a segment's CRC does not match: damaged in transit */
    BRENVIK_E_SEGMENT_LAYOUT,   /* a segment rebuilds a piece twice, out of order, or has a wrong flag */
    BRENVIK_E_UNCHANGED_PIECES, /* a piece no segment rebuilds is not in the old image's marked units */
    BRENVIK_E_SEGMENT_COUNT,    /* bytes follow the last announced segment */
    BRENVIK_E_INSTRUCTIONS,     /* a segment's instructions are malformed, or do not give its output */
    BRENVIK_E_NO_TARGET,        /* a package for two slots, and no target slot (or one too small) */
    BRENVIK_E_NO_SCRATCH,       /* a package that saves units, and no scratch area of one erase unit */
    BRENVIK_E_TARGET_READ,      /* target.read failed */
    BRENVIK_E_TARGET_WRITE,     /* target.write failed */
    BRENVIK_E_TARGET_ERASE,     /* target.erase failed */
    BRENVIK_E_SCRATCH_READ,     /* scratch.read failed */
    BRENVIK_E_SCRATCH_WRITE,    /* scratch.write failed, or the scratch does not read back what was saved */
    BRENVIK_E_SCRATCH_ERASE,    /* scratch.erase failed */

    /* Signed packages, in the order they are checked, before the package
     * itself; only with verify_signature set. */
    BRENVIK_E_NO_SIGNATURE,       /* signature is NULL or signature_length 0 */
    BRENVIK_E_SIGNATURE_FORMAT,   /* not 140 bytes, or the statement is not of format 1 (magic "BRNS",
                                     statement_version 1, a package magic of either kind) */
    BRENVIK_E_SIGNATURE_REFUSED,  /* verify_signature refused the signature of the statement */
    BRENVIK_E_STATEMENT_MISMATCH, /* the signed statement is not about this package: error_offset is the
                                     statement offset of the first field that differs */
    BRENVIK_E_MINIMUM_VERSION,    /* the package is signed as a version below minimum_version */
    BRENVIK_E_SIGNED_STREAM,      /* a stream with verify_signature set: it would write before the whole
                                     package could be checked against its signature */

    /* A build of the library without one of its parts (BRENVIK_DELTA,
     * BRENVIK_SIGNATURES 0). */
    BRENVIK_E_LEFT_OUT /* the package is of the delta kind, or the context has verify_signature, and this
                          build of the library leaves that part out */
} brenvik_result;

/* error_record when a failure is not about one record. */
#define BRENVIK_NO_RECORD 0xFFFFFFFFu

/* The smallest work buffer, in bytes; a delta package needs more
 * (buffer_needed tells how much once its header is known). */
#define BRENVIK_MIN_BUFFER 64u
/* The smallest work buffer with verify_signature set: it holds the SHA-256's
 * state (108 bytes) and the package's first bytes while the package is
 * hashed. */
#define BRENVIK_MIN_SIGNED_BUFFER 256u

/* Reads length bytes at offset into data; returns 0 on success. */
typedef int (*brenvik_read_fn)(void *user, uint32_t offset, uint8_t *data, uint32_t length);
/* Writes length bytes from data at offset; returns 0 on success. */
typedef int (*brenvik_write_fn)(void *user, uint32_t offset, const uint8_t *data, uint32_t length);
/* Erases the flash that holds the bytes offset to offset + length - 1; returns 0 on success. */
typedef int (*brenvik_erase_fn)(void *user, uint32_t offset, uint32_t length);
/* Reports that done of total bytes have been written to the slot. */
typedef void (*brenvik_progress_fn)(void *user, uint32_t done, uint32_t total);
/* Checks a signed package's signature: returns 0 when signature (signature_length
 * bytes, 64 for Ed25519) is the owner's over the statement_length (76) bytes of
 * statement under the device's public key, anything else to refuse the package. */
typedef int (*brenvik_verify_fn)(void *user, const uint8_t *statement, uint32_t statement_length,
                                 const uint8_t *signature, uint32_t signature_length);

/* A signature file (docs/FORMAT.md, "Signed packages"): the statement, then
 * the signature of its bytes. */
#define BRENVIK_STATEMENT_BYTES 76u
#define BRENVIK_SIGNATURE_BYTES 64u
#define BRENVIK_SIGNATURE_FILE_BYTES (BRENVIK_STATEMENT_BYTES + BRENVIK_SIGNATURE_BYTES)

/* The package header's fields, in the order the package stores them, which
 * the library relies on. */
typedef struct brenvik_header {
    uint32_t diff_block_len; /* length of the record area */
    uint32_t diff_block_crc; /* CRC of the record area */
    uint32_t diff_num;       /* number of records */
    uint32_t n_file_len;     /* length of the new image */
    uint32_t file_crc;       /* CRC of the new image */
    uint32_t ui_crc;         /* CRC the new image declares in its header words, or file_crc */
} brenvik_header;

/* An area of flash reached through callbacks: the slot, and a delta
 * package's target slot and scratch area. */
typedef struct brenvik_area {
    brenvik_read_fn read;
    brenvik_write_fn write;
    brenvik_erase_fn erase; /* optional: NULL for an area written over without an erase */
    void *user;             /* passed to the three callbacks */
    uint32_t capacity;      /* bytes the area can hold */
} brenvik_area;

/* Which kind a package is, once its magic has been read. */
typedef enum brenvik_kind { BRENVIK_KIND_UNKNOWN, BRENVIK_KIND_BLOCKS, BRENVIK_KIND_DELTA } brenvik_kind;

/* The delta kind's header fields (docs/FORMAT.md, "The delta kind"): the
 * fifteen words from offset 8 in the order the package stores them, which the
 * library relies on, then the three bytes before them. */
typedef struct brenvik_delta_header {
    uint32_t old_length;
    uint32_t old_crc;  /* CRC of the old units the read map marks */
    uint32_t kept_crc; /* CRC of the old bytes of the pieces no segment rebuilds */
    uint32_t new_length;
    uint32_t new_crc;
    uint32_t erase_unit;    /* E: the unit the output is erased in */
    uint32_t segment_bytes; /* S: the new image's bytes a segment rebuilds (E in place) */
    uint32_t window_bytes;
    uint32_t model_bytes;
    uint32_t scratch_units; /* erase units of scratch flash an apply in place needs: 0 or 1 */
    uint32_t image_base;
    uint32_t read_unit_count;
    uint32_t relocation_count;
    uint32_t segment_count;
    uint32_t package_length;
    uint8_t version;
    uint8_t mode;   /* BRENVIK_IN_PLACE or BRENVIK_TWO_SLOTS */
    uint16_t flags; /* bit 0: branches relocated; bit 1: pointers relocated */
} brenvik_delta_header;

#define BRENVIK_IN_PLACE 0u
#define BRENVIK_TWO_SLOTS 1u

typedef struct brenvik_stream brenvik_stream;

/* What the library reports of the last call on a context: it clears these
 * fields when a call starts and writes nothing else of the context. */
typedef struct brenvik_report {
    brenvik_kind kind;            /* the package's kind, once its magic has been read */
    brenvik_header header;        /* once the header CRC has been checked; for a delta package,
                                     n_file_len, file_crc and ui_crc give its new image, the rest 0 */
    brenvik_delta_header delta;   /* a delta package's header, once its CRC has been checked */
    uint32_t pieces_done;         /* delta: pieces found holding their new bytes already, by the
                                     last pass over them (an apply cut short, or already applied) */
    uint32_t buffer_needed;       /* delta: the work buffer the package needs, once its header has
                                     passed (see docs/DEVICE.md); a stream's, besides its largest
                                     segment */
    uint32_t block_size;          /* the package's block size, from its first record of a block's length;
                                     0 before, and for a package whose one record is a short tail */
    uint32_t written;             /* bytes the call wrote to the slot (delta for two slots: the
                                     target), counted after each write */
    bool touched;                 /* the call called an erase or a write callback of any area, even if
                                     that failed: false means every area is exactly as it was */
    uint32_t error_record;        /* the failing record's (delta: segment's) index from 0, or
                                     BRENVIK_NO_RECORD */
    uint32_t error_offset;        /* where the failure lies (see docs/DEVICE.md for each result) */
    int callback_error;           /* the value the failing callback returned, for a result that says
                                     a callback failed (BRENVIK_E_PACKAGE_READ, _SLOT_READ, ...) or
                                     BRENVIK_E_SIGNATURE_REFUSED; 0 otherwise */
    const brenvik_stream *stream; /* the stream whose state the context holds, or NULL */
    uint32_t signed_version;      /* the version the package is signed as, once its statement has
                                     matched it; else 0 */
} brenvik_report;

/* Everything one operation needs. The caller sets every field but the
 * report, and may reuse the context for any number of operations; the
 * library writes only the report. */
typedef struct brenvik_context {
    /* The stored package (not used by the stream functions). */
    brenvik_read_fn read_package;
    void *package_user;
    uint32_t package_length; /* bytes stored */

    /* The flash slot that holds the current image and receives the new one
     * (a delta package for two slots only reads it, and needs no write or
     * erase here); erase is called before each record or erase unit is
     * written. */
    brenvik_area slot;
    uint32_t slot_image_length; /* length of the image the slot held before this package (the block
                                   kind; a delta package states it) */
    uint32_t erase_unit;        /* bytes one erase clears (a power of two; the largest sector where
                                   sizes differ); 0: flash written over without an erase. A delta
                                   package must have been made for this unit */

    /* Delta packages only: the slot that receives the new image of a package
     * for two slots, and the scratch area of one erase unit that a package in
     * place saves a unit to (needed where the header's scratch_units is 1). */
    brenvik_area target;
    brenvik_area scratch;

    brenvik_progress_fn progress; /* optional */
    void *progress_user;

    /* Signed packages, optional (NULL: a package is taken without a
     * signature, and the four fields after it are not looked at). With
     * verify_signature, a stored package is taken only with a signature file
     * whose statement describes it, whose signature verify_signature accepts
     * and whose version is at least minimum_version; a stream is refused. */
    brenvik_verify_fn verify_signature;
    void *verify_user;         /* passed to verify_signature */
    const uint8_t *signature;  /* the signature file's bytes, unchanged until the call returns */
    uint32_t signature_length; /* BRENVIK_SIGNATURE_FILE_BYTES */
    uint32_t minimum_version;  /* the lowest version taken: the one the device runs */

    uint8_t *buffer;      /* work buffer; stream mode needs one of the largest record (one block); a
                             delta package needs buffer_needed bytes */
    uint32_t buffer_size; /* at least BRENVIK_MIN_BUFFER (BRENVIK_MIN_SIGNED_BUFFER with
                             verify_signature); larger is faster */

    brenvik_report report; /* set by the library */
} brenvik_context;

/* Whether result is a success: BRENVIK_OK, or BRENVIK_UNCONFIRMED (done, but
 * the image's CRC cannot be checked). Every other result is a failure. */
bool brenvik_succeeded(brenvik_result result);

/* Continues the package format's CRC (initial register 0, no final XOR) over
 * length bytes: brenvik_crc32(0, data, length) is the CRC of data. */
uint32_t brenvik_crc32(uint32_t crc, const uint8_t *data, size_t length);

/* Checks the stored package alone: header, lengths, the record area's CRC and
 * every record, and that every record covers whole erase units (erase_unit).
 * Reads the package only. Sets block_size. A delta package: its header, that
 * it was made for erase_unit and that the buffer holds what it needs, its
 * tables and every segment's place and CRC. With verify_signature, first the
 * signature: its statement, verify_signature's verdict on it, the package's
 * kind, length and SHA-256, the old image's length (the block kind's is
 * slot_image_length, the delta kind's its header's), the new image's length
 * and CRC, and the version against minimum_version; each of these three
 * functions makes these checks before anything else. */
brenvik_result brenvik_check_package(brenvik_context *ctx);

/* Everything brenvik_check_package checks, and then that the package fits the
 * slot: the new image fits slot.capacity, every byte no record carries lies in
 * the current image, and the image applying would give has the CRC file_crc.
 * BRENVIK_UNCONFIRMED when that CRC cannot be known. Reads only; also passes
 * for a slot that an interrupted brenvik_apply of this package left behind.
 * A delta package: the slot (and the target, the scratch) hold its base
 * image or an apply of it cut short, and every segment decodes to its
 * output_crc. */
brenvik_result brenvik_check_slot(brenvik_context *ctx);

/* Makes every check of brenvik_check_slot, and only when they pass (OK or
 * UNCONFIRMED) writes each record into the slot, restoring bytes 372 to 383
 * where the header gives them, then reads the slot back against file_crc.
 * After a failure or power cut at any point, applying the same package again
 * ends with the new image. ctx->touched tells whether the slot may have
 * changed. On the write pass the package is read again: a record the buffer
 * holds whole is checked against its CRC before it is erased or written; a
 * longer one is written piece by piece and checked at its end, so a package
 * that reads differently than on the checks' passes can leave part of a
 * damaged record in the slot (BRENVIK_E_RECORD_CRC, touched). */
brenvik_result brenvik_apply(brenvik_context *ctx);

/* A record's 16-byte header, its fields in the order the package stores them. */
typedef struct brenvik_record {
    uint32_t offset; /* image offset of the first data byte */
    uint32_t length; /* data bytes */
    uint32_t crc;
    uint32_t complement;
} brenvik_record;

/* Internal: where a walk over the records stands. */
typedef struct brenvik_walk {
    uint32_t index;      /* records taken */
    uint32_t next_free;  /* image offset where the previous record ends */
    uint32_t block_size; /* 0 until a whole block was seen */
    uint32_t image_crc;
    uint32_t blanked; /* a record carried bytes 372 to 383 as 0xFF */
} brenvik_walk;

/* A package arriving in pieces with no room to store it. Members are internal. */
struct brenvik_stream {
    brenvik_walk walk;
    brenvik_record record; /* the record being received; length 0 while its header is */
    uint32_t received;     /* package bytes taken */
    uint32_t left;         /* record area bytes not yet taken (delta: package bytes) */
    uint32_t unit;         /* length of the piece being collected in the buffer; 0 at the end */
    uint32_t fill;         /* bytes of it collected */
    uint32_t at;           /* where in the buffer it is collected */
    uint32_t area_crc;
    uint32_t phase;        /* delta: what the bytes being collected are */
    brenvik_result result; /* the first failure, kept */
};

/* Starts a stream. ctx needs slot.read, slot.write (a delta package for two
 * slots, the target's in its place) and a buffer of the package's largest
 * record (131072 bytes takes any package); a delta package, one of
 * buffer_needed bytes besides its largest segment. The stream keeps
 * its header and the bytes it collects in ctx: any other call on ctx before
 * brenvik_stream_finish ends the stream with BRENVIK_E_STREAM_INTERRUPTED.
 * Refused with BRENVIK_E_SIGNED_STREAM where ctx has verify_signature: a
 * signed package is applied stored. */
brenvik_result brenvik_stream_start(brenvik_context *ctx, brenvik_stream *stream);

/* Takes the next length bytes of the package, in pieces of any size. Writes a
 * record only once its CRC and complement, and everything brenvik_check_package
 * checks of it, have passed; the call that completes a record erases and
 * writes it before it returns. A delta segment is written once its CRC and
 * place have passed and, in place, once it decoded to its output_crc; the
 * slot's base is checked before the first segment is written. A failure is
 * kept: every later call returns it. */
brenvik_result brenvik_stream_push(brenvik_context *ctx, brenvik_stream *stream, const uint8_t *data,
                                   size_t length);

/* Ends the stream: every announced byte must have come, the record area's CRC
 * must match (checked only now, after writing), and the slot is read back
 * against file_crc. */
brenvik_result brenvik_stream_finish(brenvik_context *ctx, brenvik_stream *stream);

/* A constant text for every result, starting with its name. */
const char *brenvik_strerror(brenvik_result result);

#ifdef __cplusplus
}
#endif

#endif
