/*
 * The text of every result, in a file of its own: a bootloader that never
 * prints leaves it out, and its strings with it. Each text is tied to its
 * result by name, so that a result added or moved cannot shift the texts.
 */
#include "brenvik_device.h"

/* Each result's value is its index in this table. Any value between the first and last named
   entries that has no initializer is left NULL. The table's length is one past the highest result
   named here. */
static const char *const result_texts[] = {
    [BRENVIK_OK] = "BRENVIK_OK: the image has the CRC the package gives",
    [BRENVIK_UNCONFIRMED] =
        "BRENVIK_UNCONFIRMED: bytes 372 to 383 are not known, so the image's CRC cannot be checked",
    [BRENVIK_E_HEADER_INCOMPLETE] =
        "BRENVIK_E_HEADER_INCOMPLETE: the package is shorter than its 32-byte header",
    [BRENVIK_E_MAGIC] = "BRENVIK_E_MAGIC: the package starts neither with BRNV nor with BRND",
    [BRENVIK_E_HEADER_CRC] =
        "BRENVIK_E_HEADER_CRC: the package header's CRC does not match: the header is damaged",
    [BRENVIK_E_PACKAGE_LENGTH] =
        "BRENVIK_E_PACKAGE_LENGTH: the package is not as long as its header announces",
    [BRENVIK_E_RECORD_AREA_CRC] =
        "BRENVIK_E_RECORD_AREA_CRC: the record area's CRC does not match: the package was damaged in transit",
    [BRENVIK_E_NO_RECORDS] = "BRENVIK_E_NO_RECORDS: the package header announces no record",
    [BRENVIK_E_NEW_IMAGE_LENGTH] =
        "BRENVIK_E_NEW_IMAGE_LENGTH: the new image's length is 0 or above 2147483647",
    [BRENVIK_E_UI_CRC_NO_WORDS] = "BRENVIK_E_UI_CRC_NO_WORDS: ui_crc differs from file_crc, but the image is "
                                  "too short for header words",
    [BRENVIK_E_RECORD_BOUNDS] =
        "BRENVIK_E_RECORD_BOUNDS: a record's length is 0 or goes past the record area",
    [BRENVIK_E_OFFSET_ORDER] = "BRENVIK_E_OFFSET_ORDER: a record starts before the previous one ends",
    [BRENVIK_E_OUTSIDE_IMAGE] = "BRENVIK_E_OUTSIDE_IMAGE: a record goes past the new image's length",
    [BRENVIK_E_RECORD_CRC] = "BRENVIK_E_RECORD_CRC: a record's CRC or complement does not match its data",
    [BRENVIK_E_BLOCK_SIZE] =
        "BRENVIK_E_BLOCK_SIZE: the records are not blocks of one size of 128K, 64K or 4K",
    [BRENVIK_E_RECORD_COUNT] =
        "BRENVIK_E_RECORD_COUNT: the record area holds fewer records than the header announces",
    [BRENVIK_E_TRAILING_BYTES] =
        "BRENVIK_E_TRAILING_BYTES: bytes follow the last record the header announces",
    [BRENVIK_E_SLOT_TOO_SMALL] =
        "BRENVIK_E_SLOT_TOO_SMALL: the new image (or a delta package's old one) is larger than the slot",
    [BRENVIK_E_NOT_IN_OLD_IMAGE] =
        "BRENVIK_E_NOT_IN_OLD_IMAGE: the new image needs bytes past the end of the slot's current image",
    [BRENVIK_E_WRONG_BASE_IMAGE] =
        "BRENVIK_E_WRONG_BASE_IMAGE: the package was made for another image than the one in the slot",
    [BRENVIK_E_RECORD_TOO_LARGE] =
        "BRENVIK_E_RECORD_TOO_LARGE: a record (or a delta segment) is larger than the work buffer",
    [BRENVIK_E_FINAL_CRC] =
        "BRENVIK_E_FINAL_CRC: after writing, the slot's image does not have the CRC the package gives",
    [BRENVIK_E_PACKAGE_READ] = "BRENVIK_E_PACKAGE_READ: the package could not be read",
    [BRENVIK_E_SLOT_READ] = "BRENVIK_E_SLOT_READ: the slot could not be read",
    [BRENVIK_E_SLOT_WRITE] = "BRENVIK_E_SLOT_WRITE: the slot could not be written",
    [BRENVIK_E_SLOT_ERASE] = "BRENVIK_E_SLOT_ERASE: the slot could not be erased",
    [BRENVIK_E_BAD_CONTEXT] =
        "BRENVIK_E_BAD_CONTEXT: a callback or the buffer is missing or too small, or a slot setting is wrong",
    [BRENVIK_E_ERASE_UNIT] =
        "BRENVIK_E_ERASE_UNIT: the package's blocks are below the erase unit, or were made for another unit",
    [BRENVIK_E_STREAM_INTERRUPTED] =
        "BRENVIK_E_STREAM_INTERRUPTED: another call used the stream's context before the stream finished",
    [BRENVIK_E_VERSION] = "BRENVIK_E_VERSION: the delta package is of a version this library does not know",
    [BRENVIK_E_HEADER_FIELDS] =
        "BRENVIK_E_HEADER_FIELDS: a field of the delta package's header is outside its range",
    [BRENVIK_E_BUFFER_TOO_SMALL] =
        "BRENVIK_E_BUFFER_TOO_SMALL: the work buffer is smaller than the delta package needs",
    [BRENVIK_E_TABLES] = "BRENVIK_E_TABLES: the delta package's read map or relocation map is malformed",
    [BRENVIK_E_TABLES_CRC] =
        "BRENVIK_E_TABLES_CRC: the tables' CRC does not match: the package was damaged in transit",
    [BRENVIK_E_SEGMENT_BOUNDS] = "BRENVIK_E_SEGMENT_BOUNDS: a segment goes past the end of the delta package",
    [BRENVIK_E_SEGMENT_CRC] =
        "BRENVIK_E_SEGMENT_CRC: a segment's CRC does not match: the package was damaged in transit",
    [BRENVIK_E_SEGMENT_LAYOUT] =
        "BRENVIK_E_SEGMENT_LAYOUT: a segment rebuilds a piece twice or out of order, or has a wrong flag",
    [BRENVIK_E_UNCHANGED_PIECES] = "BRENVIK_E_UNCHANGED_PIECES: a piece the new image keeps lies outside the "
                                   "old units the package reads",
    [BRENVIK_E_SEGMENT_COUNT] = "BRENVIK_E_SEGMENT_COUNT: bytes follow the last segment the header announces",
    [BRENVIK_E_INSTRUCTIONS] =
        "BRENVIK_E_INSTRUCTIONS: a segment's instructions are malformed or do not give its output",
    [BRENVIK_E_NO_TARGET] =
        "BRENVIK_E_NO_TARGET: the package is for two slots, and no target slot large enough was given",
    [BRENVIK_E_NO_SCRATCH] =
        "BRENVIK_E_NO_SCRATCH: the package saves units to scratch flash, and no scratch area was given",
    [BRENVIK_E_TARGET_READ] = "BRENVIK_E_TARGET_READ: the target slot could not be read",
    [BRENVIK_E_TARGET_WRITE] = "BRENVIK_E_TARGET_WRITE: the target slot could not be written",
    [BRENVIK_E_TARGET_ERASE] = "BRENVIK_E_TARGET_ERASE: the target slot could not be erased",
    [BRENVIK_E_SCRATCH_READ] = "BRENVIK_E_SCRATCH_READ: the scratch area could not be read",
    [BRENVIK_E_SCRATCH_WRITE] =
        "BRENVIK_E_SCRATCH_WRITE: the scratch area could not be written, or does not hold what was saved",
    [BRENVIK_E_SCRATCH_ERASE] = "BRENVIK_E_SCRATCH_ERASE: the scratch area could not be erased",
    [BRENVIK_E_NO_SIGNATURE] =
        "BRENVIK_E_NO_SIGNATURE: the package must be signed, and no signature was given",
    [BRENVIK_E_SIGNATURE_FORMAT] = "BRENVIK_E_SIGNATURE_FORMAT: the signature is not 140 bytes of a "
                                   "statement of format 1 and its signature",
    [BRENVIK_E_SIGNATURE_REFUSED] =
        "BRENVIK_E_SIGNATURE_REFUSED: the signature is not the owner's over its statement",
    [BRENVIK_E_STATEMENT_MISMATCH] =
        "BRENVIK_E_STATEMENT_MISMATCH: the signed statement describes another package or another old image",
    [BRENVIK_E_MINIMUM_VERSION] =
        "BRENVIK_E_MINIMUM_VERSION: the package is signed as a version below the lowest the device takes",
    [BRENVIK_E_SIGNED_STREAM] = "BRENVIK_E_SIGNED_STREAM: a stream cannot check a signature before it "
                                "writes: apply the package stored",
    [BRENVIK_E_LEFT_OUT] = "BRENVIK_E_LEFT_OUT: this build of the device library leaves out the delta kind "
                           "or signed packages, which the package or the context needs",
};

/* The function always returns a pointer to a static string, never NULL, so a caller can print the
   result without checking it. A result that this table does not name, or that lies outside it,
   gets the fixed text below instead. */
const char *brenvik_strerror(brenvik_result result)
{
    /* The result is converted to unsigned. A value below 0 therefore becomes a very large index,
       and the single upper-bound check below rejects it together with values past the end. */
    const unsigned index = (unsigned)result;
    /* The bound is checked first, so the table is never read out of range. The NULL test then
       catches a value inside the table that was given no text. */
    if (index >= sizeof result_texts / sizeof result_texts[0] || result_texts[index] == NULL) {
        /* This is the same text for every result the table lacks, whether it lies past the table's
           end or in a gap inside it. */
        return "unknown result";
    }
    /* The string is the table's own constant, and the caller must not change or free it. */
    return result_texts[index];
}
