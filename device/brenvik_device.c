/*
 * Brenvik device library: the package checks, the fit check against the slot,
 * the in-place apply and the stream parser of the block kind, and the delta
 * kind's range decoder and apply. See brenvik_device.h for the contract of
 * each public function and docs/DEVICE.md for porting.
 */
#include "brenvik_device.h"
#include "brenvik_sha256.h"

#include <stdbool.h>
#include <stddef.h>

/* The only functions taken from the C library, which a freestanding compiler
 * may call by itself anyway; declared here, so that the library needs no
 * header beyond the compiler's own. */
void *memcpy(void *destination, const void *source, size_t length);
void *memset(void *destination, int value, size_t length);

#ifndef BRENVIK_CRC_TABLE
#define BRENVIK_CRC_TABLE 1
#endif

#define HEADER_SIZE 32u
#define RECORD_HEADER_SIZE 16u
#define HEADER_WORDS_OFFSET 372u
#define HEADER_WORDS_END 384u
#define MAX_IMAGE_LENGTH 0x7FFFFFFFu

/* The package header: the magic, six fields from diff_block_len on, and the
 * CRC of the bytes before it. */
#define HEADER_FIELDS_OFFSET 4u
#define HEADER_FIELD_COUNT 6u
#define HEADER_CRC_OFFSET 28u
#define RECORD_FIELD_COUNT 4u
#define BLOCK_MAGIC 0x42524E56u /* "BRNV" */
#define DELTA_MAGIC 0x42524E44u /* "BRND" */
#define MAGIC_SIZE 4u

/* What a walk over the records does besides checking them. */
typedef enum walk_mode {
    MODE_CHECK, /* the package alone */
    MODE_FIT,   /* and the CRC of the image it would give over the slot */
    MODE_WRITE  /* and write the records into the slot */
} walk_mode;

typedef enum source { FROM_PACKAGE, FROM_SLOT } source;

#if BRENVIK_CRC_TABLE
static const uint32_t crc_table[256] = {
    0x00000000u, 0x77073096u, 0xEE0E612Cu, 0x990951BAu, 0x076DC419u, 0x706AF48Fu, 0xE963A535u, 0x9E6495A3u,
    0x0EDB8832u, 0x79DCB8A4u, 0xE0D5E91Eu, 0x97D2D988u, 0x09B64C2Bu, 0x7EB17CBDu, 0xE7B82D07u, 0x90BF1D91u,
    0x1DB71064u, 0x6AB020F2u, 0xF3B97148u, 0x84BE41DEu, 0x1ADAD47Du, 0x6DDDE4EBu, 0xF4D4B551u, 0x83D385C7u,
    0x136C9856u, 0x646BA8C0u, 0xFD62F97Au, 0x8A65C9ECu, 0x14015C4Fu, 0x63066CD9u, 0xFA0F3D63u, 0x8D080DF5u,
    0x3B6E20C8u, 0x4C69105Eu, 0xD56041E4u, 0xA2677172u, 0x3C03E4D1u, 0x4B04D447u, 0xD20D85FDu, 0xA50AB56Bu,
    0x35B5A8FAu, 0x42B2986Cu, 0xDBBBC9D6u, 0xACBCF940u, 0x32D86CE3u, 0x45DF5C75u, 0xDCD60DCFu, 0xABD13D59u,
    0x26D930ACu, 0x51DE003Au, 0xC8D75180u, 0xBFD06116u, 0x21B4F4B5u, 0x56B3C423u, 0xCFBA9599u, 0xB8BDA50Fu,
    0x2802B89Eu, 0x5F058808u, 0xC60CD9B2u, 0xB10BE924u, 0x2F6F7C87u, 0x58684C11u, 0xC1611DABu, 0xB6662D3Du,
    0x76DC4190u, 0x01DB7106u, 0x98D220BCu, 0xEFD5102Au, 0x71B18589u, 0x06B6B51Fu, 0x9FBFE4A5u, 0xE8B8D433u,
    0x7807C9A2u, 0x0F00F934u, 0x9609A88Eu, 0xE10E9818u, 0x7F6A0DBBu, 0x086D3D2Du, 0x91646C97u, 0xE6635C01u,
    0x6B6B51F4u, 0x1C6C6162u, 0x856530D8u, 0xF262004Eu, 0x6C0695EDu, 0x1B01A57Bu, 0x8208F4C1u, 0xF50FC457u,
    0x65B0D9C6u, 0x12B7E950u, 0x8BBEB8EAu, 0xFCB9887Cu, 0x62DD1DDFu, 0x15DA2D49u, 0x8CD37CF3u, 0xFBD44C65u,
    0x4DB26158u, 0x3AB551CEu, 0xA3BC0074u, 0xD4BB30E2u, 0x4ADFA541u, 0x3DD895D7u, 0xA4D1C46Du, 0xD3D6F4FBu,
    0x4369E96Au, 0x346ED9FCu, 0xAD678846u, 0xDA60B8D0u, 0x44042D73u, 0x33031DE5u, 0xAA0A4C5Fu, 0xDD0D7CC9u,
    0x5005713Cu, 0x270241AAu, 0xBE0B1010u, 0xC90C2086u, 0x5768B525u, 0x206F85B3u, 0xB966D409u, 0xCE61E49Fu,
    0x5EDEF90Eu, 0x29D9C998u, 0xB0D09822u, 0xC7D7A8B4u, 0x59B33D17u, 0x2EB40D81u, 0xB7BD5C3Bu, 0xC0BA6CADu,
    0xEDB88320u, 0x9ABFB3B6u, 0x03B6E20Cu, 0x74B1D29Au, 0xEAD54739u, 0x9DD277AFu, 0x04DB2615u, 0x73DC1683u,
    0xE3630B12u, 0x94643B84u, 0x0D6D6A3Eu, 0x7A6A5AA8u, 0xE40ECF0Bu, 0x9309FF9Du, 0x0A00AE27u, 0x7D079EB1u,
    0xF00F9344u, 0x8708A3D2u, 0x1E01F268u, 0x6906C2FEu, 0xF762575Du, 0x806567CBu, 0x196C3671u, 0x6E6B06E7u,
    0xFED41B76u, 0x89D32BE0u, 0x10DA7A5Au, 0x67DD4ACCu, 0xF9B9DF6Fu, 0x8EBEEFF9u, 0x17B7BE43u, 0x60B08ED5u,
    0xD6D6A3E8u, 0xA1D1937Eu, 0x38D8C2C4u, 0x4FDFF252u, 0xD1BB67F1u, 0xA6BC5767u, 0x3FB506DDu, 0x48B2364Bu,
    0xD80D2BDAu, 0xAF0A1B4Cu, 0x36034AF6u, 0x41047A60u, 0xDF60EFC3u, 0xA867DF55u, 0x316E8EEFu, 0x4669BE79u,
    0xCB61B38Cu, 0xBC66831Au, 0x256FD2A0u, 0x5268E236u, 0xCC0C7795u, 0xBB0B4703u, 0x220216B9u, 0x5505262Fu,
    0xC5BA3BBEu, 0xB2BD0B28u, 0x2BB45A92u, 0x5CB36A04u, 0xC2D7FFA7u, 0xB5D0CF31u, 0x2CD99E8Bu, 0x5BDEAE1Du,
    0x9B64C2B0u, 0xEC63F226u, 0x756AA39Cu, 0x026D930Au, 0x9C0906A9u, 0xEB0E363Fu, 0x72076785u, 0x05005713u,
    0x95BF4A82u, 0xE2B87A14u, 0x7BB12BAEu, 0x0CB61B38u, 0x92D28E9Bu, 0xE5D5BE0Du, 0x7CDCEFB7u, 0x0BDBDF21u,
    0x86D3D2D4u, 0xF1D4E242u, 0x68DDB3F8u, 0x1FDA836Eu, 0x81BE16CDu, 0xF6B9265Bu, 0x6FB077E1u, 0x18B74777u,
    0x88085AE6u, 0xFF0F6A70u, 0x66063BCAu, 0x11010B5Cu, 0x8F659EFFu, 0xF862AE69u, 0x616BFFD3u, 0x166CCF45u,
    0xA00AE278u, 0xD70DD2EEu, 0x4E048354u, 0x3903B3C2u, 0xA7672661u, 0xD06016F7u, 0x4969474Du, 0x3E6E77DBu,
    0xAED16A4Au, 0xD9D65ADCu, 0x40DF0B66u, 0x37D83BF0u, 0xA9BCAE53u, 0xDEBB9EC5u, 0x47B2CF7Fu, 0x30B5FFE9u,
    0xBDBDF21Cu, 0xCABAC28Au, 0x53B39330u, 0x24B4A3A6u, 0xBAD03605u, 0xCDD70693u, 0x54DE5729u, 0x23D967BFu,
    0xB3667A2Eu, 0xC4614AB8u, 0x5D681B02u, 0x2A6F2B94u, 0xB40BBE37u, 0xC30C8EA1u, 0x5A05DF1Bu, 0x2D02EF8Du,
};

uint32_t brenvik_crc32(uint32_t crc, const uint8_t *data, size_t length)
{
    while (length-- > 0u) {
        crc = (crc >> 8) ^ crc_table[(crc ^ *data++) & 0xFFu];
    }
    return crc;
}
#else
uint32_t brenvik_crc32(uint32_t crc, const uint8_t *data, size_t length)
{
    while (length-- > 0u) {
        unsigned bit;
        crc ^= *data++;
        for (bit = 0; bit < 8u; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return crc;
}
#endif

static uint32_t get_big_endian(const uint8_t *bytes)
{
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
}

/* brenvik_header and brenvik_record hold nothing but their uint32_t fields, in
 * the order the package stores them, so field i lies 4 * i bytes in. */
typedef char
    header_fields_are_packed[sizeof(brenvik_header) == HEADER_FIELD_COUNT * sizeof(uint32_t) ? 1 : -1];
typedef char
    record_fields_are_packed[sizeof(brenvik_record) == RECORD_FIELD_COUNT * sizeof(uint32_t) ? 1 : -1];

/* Decodes count big-endian words into the first count fields of a header or a record. */
static void decode_fields(void *fields, const uint8_t *bytes, unsigned count)
{
    unsigned index;
    for (index = 0; index < count; ++index) {
        *(uint32_t *)((unsigned char *)fields + 4u * index) = get_big_endian(bytes + 4u * index);
    }
}

static uint32_t smaller(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

bool brenvik_succeeded(brenvik_result result)
{
    return result == BRENVIK_OK || result == BRENVIK_UNCONFIRMED;
}

static brenvik_result fail_at(brenvik_context *ctx, brenvik_result result, uint32_t record, uint32_t offset)
{
    ctx->report.error_record = record;
    ctx->report.error_offset = offset;
    return result;
}

/* A callback returned failed (not 0): the caller gets its value back beside
 * the result, so that its own reason is not lost. The first failure of an
 * operation is the one its result names. */
static brenvik_result callback_failed(brenvik_context *ctx, int failed, brenvik_result result,
                                      uint32_t record, uint32_t offset)
{
    if (ctx->report.callback_error == 0) {
        ctx->report.callback_error = failed;
    }
    return fail_at(ctx, result, record, offset);
}

/* A failure that is not about one record names what failed by itself. */
static void clear_error(brenvik_context *ctx)
{
    ctx->report.error_record = BRENVIK_NO_RECORD;
    ctx->report.error_offset = 0;
    ctx->report.callback_error = 0;
}

/* Checks that the caller gave what the operation needs, and clears the
 * report. Every operation takes the context over: a stream (NULL for a
 * stored package) keeps its state there, and one that used the context
 * before finds out at its next call. */
static brenvik_result prepare(brenvik_context *ctx, walk_mode mode, const brenvik_stream *stream)
{
    memset(&ctx->report, 0, sizeof ctx->report);
    ctx->report.stream = stream;
    ctx->report.error_record = BRENVIK_NO_RECORD;
    /* A power of two clears its lowest set bit to 0, and so does 0. */
    if (ctx->buffer == NULL || ctx->buffer_size < BRENVIK_MIN_BUFFER
        || (ctx->verify_signature != NULL && ctx->buffer_size < BRENVIK_MIN_SIGNED_BUFFER)
        || (stream == NULL && ctx->read_package == NULL) || (ctx->erase_unit & (ctx->erase_unit - 1u)) != 0u
        || (mode != MODE_CHECK && (ctx->slot.read == NULL || ctx->slot_image_length > ctx->slot.capacity))
        || (mode == MODE_WRITE && ctx->slot.write == NULL)) {
        return BRENVIK_E_BAD_CONTEXT;
    }
    return BRENVIK_OK;
}

/* Reads length bytes (at most the buffer's size) into the buffer. */
static brenvik_result read_buffer(brenvik_context *ctx, source from, uint32_t offset, uint32_t length)
{
    const int failed = from == FROM_PACKAGE
                           ? ctx->read_package(ctx->package_user, offset, ctx->buffer, length)
                           : ctx->slot.read(ctx->slot.user, offset, ctx->buffer, length);
    if (failed != 0) {
        return callback_failed(ctx, failed,
                               from == FROM_PACKAGE ? BRENVIK_E_PACKAGE_READ : BRENVIK_E_SLOT_READ,
                               ctx->report.error_record, offset);
    }
    return BRENVIK_OK;
}

/* Continues *crc over the bytes from at to end of the package or the slot.
 * After a failed read the CRC is never looked at. */
static brenvik_result crc_range(brenvik_context *ctx, source from, uint32_t at, uint32_t end, uint32_t *crc)
{
    brenvik_result result = BRENVIK_OK;
    uint32_t length;
    for (; result == BRENVIK_OK && at < end; at += length) {
        length = smaller(ctx->buffer_size, end - at);
        result = read_buffer(ctx, from, at, length);
        *crc = brenvik_crc32(*crc, ctx->buffer, length);
    }
    return result;
}

/* Magic and header CRC of the 32 header bytes in the buffer; then decodes the
 * fields, which nothing trusts before the CRC has passed. */
static brenvik_result check_header_frame(brenvik_context *ctx)
{
    const uint8_t *bytes = ctx->buffer;
    brenvik_header *header = &ctx->report.header;
    if (get_big_endian(bytes) != BLOCK_MAGIC) {
        return BRENVIK_E_MAGIC;
    }
    ctx->report.kind = BRENVIK_KIND_BLOCKS;
    if (brenvik_crc32(0, bytes, HEADER_CRC_OFFSET) != get_big_endian(bytes + HEADER_CRC_OFFSET)) {
        return BRENVIK_E_HEADER_CRC;
    }
    decode_fields(header, bytes + HEADER_FIELDS_OFFSET, HEADER_FIELD_COUNT);
    return BRENVIK_OK;
}

static brenvik_result check_header_fields(brenvik_context *ctx)
{
    const brenvik_header *header = &ctx->report.header;
    if (header->diff_num == 0u) {
        return BRENVIK_E_NO_RECORDS;
    }
    /* Wraps 0 round to the largest value, so one comparison refuses 0 too. */
    if (header->n_file_len - 1u >= MAX_IMAGE_LENGTH) {
        return BRENVIK_E_NEW_IMAGE_LENGTH;
    }
    /* ui_crc apart from file_crc means valid header words, which need 384 bytes. */
    if (header->ui_crc != header->file_crc && header->n_file_len < HEADER_WORDS_END) {
        return BRENVIK_E_UI_CRC_NO_WORDS;
    }
    return BRENVIK_OK;
}

static brenvik_result check_slot_capacity(brenvik_context *ctx)
{
    if (ctx->report.header.n_file_len > ctx->slot.capacity) {
        return BRENVIK_E_SLOT_TOO_SMALL;
    }
    return BRENVIK_OK;
}

/* After taken records, with left bytes of the record area to go at package
 * offset position: either the next record's header fits there, or the
 * announced records are all taken and the area ends. Points the error details
 * at the next record. */
static brenvik_result check_record_start(brenvik_context *ctx, uint32_t taken, uint32_t position,
                                         uint32_t left)
{
    ctx->report.error_record = taken;
    ctx->report.error_offset = position;
    if (taken == ctx->report.header.diff_num) {
        return left == 0u ? BRENVIK_OK : BRENVIK_E_TRAILING_BYTES;
    }
    if (left < RECORD_HEADER_SIZE) {
        return left == 0u ? BRENVIK_E_RECORD_COUNT : BRENVIK_E_RECORD_BOUNDS;
    }
    return BRENVIK_OK;
}

/* A record's length against the data_left bytes of the area after its header,
 * and its place in the new image. */
static brenvik_result check_placement(const brenvik_context *ctx, const brenvik_walk *walk,
                                      const brenvik_record *record, uint32_t data_left)
{
    const uint32_t image_length = ctx->report.header.n_file_len;
    if (record->length == 0u || record->length > data_left) {
        return BRENVIK_E_RECORD_BOUNDS;
    }
    if (record->offset < walk->next_free) {
        return BRENVIK_E_OFFSET_ORDER;
    }
    if (record->offset > image_length || record->length > image_length - record->offset) {
        return BRENVIK_E_OUTSIDE_IMAGE;
    }
    return BRENVIK_OK;
}

static brenvik_result check_record_crc(const brenvik_record *record, uint32_t data_crc)
{
    return data_crc == record->crc && record->complement == ~data_crc ? BRENVIK_OK : BRENVIK_E_RECORD_CRC;
}

/* The smallest block size of 4096, 65536 or 131072 bytes not below length; 0 when none is. */
static uint32_t block_size_for(uint32_t length)
{
    uint32_t size = 4096u;
    if (length > size) {
        size = 65536u;
    }
    if (length > size) {
        size = 131072u;
    }
    return length > size ? 0u : size;
}

/* All records are whole blocks of one size at multiples of it, except that the
 * new image's tail, in the last record, may be shorter; a lone shorter record
 * starts at a multiple of a block size longer than itself. The last record is
 * the last one announced, or the one that ends the record area: a count that
 * does not match is then reported as such, not as a short block. */
static brenvik_result check_block_size(brenvik_context *ctx, brenvik_walk *walk, const brenvik_record *record,
                                       bool ends_area)
{
    const uint32_t end = record->offset + record->length;
    const bool tail = (ends_area || walk->index + 1u == ctx->report.header.diff_num)
                      && end == ctx->report.header.n_file_len;
    uint32_t size = walk->block_size;
    if (size == 0u) {
        size = block_size_for(record->length);
        if (size == record->length) {
            walk->block_size = size;
            ctx->report.block_size = size;
        } else if (!tail) {
            size = 0u;
        }
    }
    /* Block sizes are powers of two, so the mask takes the remainder without a division. */
    if (size == 0u || (record->offset & (size - 1u)) != 0u || record->length > size
        || (record->length != size && !tail)) {
        return BRENVIK_E_BLOCK_SIZE;
    }
    /* An erase clears whole units, so a record must start on a unit boundary
     * and end on one or at the new image's end, past which no byte is needed:
     * else its erase would wipe old bytes the new image keeps, or a record
     * already written. With blocks at least as large as the unit, all do. */
    if (ctx->erase_unit != 0u
        && ((record->offset | (end == ctx->report.header.n_file_len ? 0u : end)) & (ctx->erase_unit - 1u))
               != 0u) {
        return BRENVIK_E_ERASE_UNIT;
    }
    return BRENVIK_OK;
}

/* The image bytes from offset from up to end are carried by no record, so the
 * slot's current image must hold them. */
static brenvik_result check_covered(brenvik_context *ctx, uint32_t from, uint32_t end)
{
    if (end > from && end > ctx->slot_image_length) {
        const uint32_t missing = from > ctx->slot_image_length ? from : ctx->slot_image_length;
        return fail_at(ctx, BRENVIK_E_NOT_IN_OLD_IMAGE, BRENVIK_NO_RECORD, missing);
    }
    return BRENVIK_OK;
}

/* The bytes of the new image that come from the slot, up to end. */
static brenvik_result take_gap(brenvik_context *ctx, brenvik_walk *walk, walk_mode mode, uint32_t end)
{
    if (mode != MODE_FIT) {
        return BRENVIK_OK;
    }
    {
        const brenvik_result result = check_covered(ctx, walk->next_free, end);
        return result != BRENVIK_OK ? result
                                    : crc_range(ctx, FROM_SLOT, walk->next_free, end, &walk->image_crc);
    }
}

/* Puts back the header words (length, ui_crc and its complement, each
 * little-endian at 372, 376 and 380) over the part of the buffer that holds
 * image bytes at to at + length - 1, when the header gives them. */
static void restore_header_words(brenvik_context *ctx, uint32_t at, uint32_t length)
{
    const brenvik_header *header = &ctx->report.header;
    uint32_t position;
    if (header->ui_crc == header->file_crc) {
        return;
    }
    for (position = HEADER_WORDS_OFFSET; position < HEADER_WORDS_END; ++position) {
        /* Wraps round for a position before at, which is then never below length. */
        if (position - at < length) {
            const uint32_t index = position - HEADER_WORDS_OFFSET;
            const uint32_t word = index < 4u   ? header->n_file_len
                                  : index < 8u ? header->ui_crc
                                               : ~header->ui_crc;
            ctx->buffer[position - at] = (uint8_t)(word >> (8u * (index & 3u)));
        }
    }
}

/* Right before a record's first write: the slot counts as touched from the
 * first erase or write call on, whether or not that call succeeds. */
static brenvik_result start_writing(brenvik_context *ctx, const brenvik_walk *walk,
                                    const brenvik_record *record)
{
    ctx->report.touched = true;
    if (ctx->slot.erase != NULL) {
        const int failed = ctx->slot.erase(ctx->slot.user, record->offset, record->length);
        if (failed != 0) {
            return callback_failed(ctx, failed, BRENVIK_E_SLOT_ERASE, walk->index, record->offset);
        }
    }
    return BRENVIK_OK;
}

/* Takes length bytes of record data in the buffer, for image offset at, into
 * the image CRC or the slot. */
static brenvik_result emit(brenvik_context *ctx, brenvik_walk *walk, walk_mode mode, uint32_t at,
                           uint32_t length)
{
    int failed;
    /* Wraps round for an offset past 372: then far above any record's length. */
    if (HEADER_WORDS_OFFSET - at < length) {
        walk->blanked = 1u;
    }
    restore_header_words(ctx, at, length);
    if (mode == MODE_FIT) {
        walk->image_crc = brenvik_crc32(walk->image_crc, ctx->buffer, length);
        return BRENVIK_OK;
    }
    failed = ctx->slot.write(ctx->slot.user, at, ctx->buffer, length);
    if (failed != 0) {
        return callback_failed(ctx, failed, BRENVIK_E_SLOT_WRITE, walk->index, at);
    }
    ctx->report.written += length;
    if (ctx->progress != NULL) {
        ctx->progress(ctx->progress_user, ctx->report.written,
                      ctx->report.header.diff_block_len - ctx->report.header.diff_num * RECORD_HEADER_SIZE);
    }
    return BRENVIK_OK;
}

/* A record whose header has been decoded, with data_left bytes of the record
 * area after its header: checks where it lies, takes its data from the
 * package at position in pieces of the buffer (position 0, where no data can
 * be: from the buffer, where the stream has collected it whole), hands them
 * on in MODE_FIT and MODE_WRITE, and checks its CRC, block size and erase
 * units. The CRC is checked once the last piece is read, before that piece is
 * handed on: a record the buffer holds whole is checked on every pass before
 * anything of it is erased or written, so a package that reads differently
 * on the write pass cannot put a damaged record in the slot. Checking a
 * longer record before its first write would take a second read of it. */
static brenvik_result take_record(brenvik_context *ctx, brenvik_walk *walk, walk_mode mode,
                                  const brenvik_record *record, uint32_t position, uint32_t data_left)
{
    brenvik_result result = check_placement(ctx, walk, record, data_left);
    uint32_t crc = 0;
    uint32_t done;
    uint32_t length;
    if (result == BRENVIK_OK) {
        result = take_gap(ctx, walk, mode, record->offset);
    }
    for (done = 0; result == BRENVIK_OK && done < record->length; done += length) {
        length = smaller(ctx->buffer_size, record->length - done);
        if (position != 0u) {
            result = read_buffer(ctx, FROM_PACKAGE, position + done, length);
        }
        /* The CRC is of the data as the record carries it, before emit restores anything. */
        crc = brenvik_crc32(crc, ctx->buffer, length);
        if (result == BRENVIK_OK && done + length == record->length) {
            result = check_record_crc(record, crc);
        }
        if (result == BRENVIK_OK && mode == MODE_WRITE && done == 0u) {
            result = start_writing(ctx, walk, record);
        }
        if (result == BRENVIK_OK && mode != MODE_CHECK) {
            result = emit(ctx, walk, mode, record->offset + done, length);
        }
    }
    return result != BRENVIK_OK ? result : check_block_size(ctx, walk, record, data_left == record->length);
}

static void start_walk(brenvik_walk *walk)
{
    walk->index = 0;
    walk->next_free = 0;
    walk->block_size = 0;
    walk->image_crc = 0;
    walk->blanked = 0;
}

static void record_taken(brenvik_walk *walk, const brenvik_record *record)
{
    walk->next_free = record->offset + record->length;
    ++walk->index;
}

/* Walks the stored package's records in order. */
static brenvik_result walk_records(brenvik_context *ctx, brenvik_walk *walk, walk_mode mode)
{
    const uint32_t end = ctx->package_length;
    uint32_t position = HEADER_SIZE;
    brenvik_result result;
    brenvik_record record;
    start_walk(walk);
    while ((result = check_record_start(ctx, walk->index, position, end - position)) == BRENVIK_OK
           && walk->index < ctx->report.header.diff_num) {
        result = read_buffer(ctx, FROM_PACKAGE, position, RECORD_HEADER_SIZE);
        decode_fields(&record, ctx->buffer, RECORD_FIELD_COUNT);
        position += RECORD_HEADER_SIZE;
        if (result == BRENVIK_OK) {
            result = take_record(ctx, walk, mode, &record, position, end - position);
        }
        if (result != BRENVIK_OK) {
            return result;
        }
        position += record.length;
        record_taken(walk, &record);
    }
    if (result != BRENVIK_OK) {
        return result;
    }
    clear_error(ctx);
    return take_gap(ctx, walk, mode, ctx->report.header.n_file_len);
}

/* The image's CRC against file_crc, which cannot be known when a record
 * carried bytes 372 to 383 as 0xFF and the header does not give them. */
static brenvik_result image_verdict(brenvik_context *ctx, const brenvik_walk *walk, uint32_t crc,
                                    brenvik_result mismatch)
{
    if (crc == ctx->report.header.file_crc) {
        return BRENVIK_OK;
    }
    if (walk->blanked && ctx->report.header.ui_crc == ctx->report.header.file_crc) {
        return BRENVIK_UNCONFIRMED;
    }
    return mismatch;
}

/* Reads the slot back over the new image's length. */
static brenvik_result check_written_image(brenvik_context *ctx, const brenvik_walk *walk)
{
    uint32_t crc = 0;
    const brenvik_result result = crc_range(ctx, FROM_SLOT, 0, ctx->report.header.n_file_len, &crc);
    return result != BRENVIK_OK ? result : image_verdict(ctx, walk, crc, BRENVIK_E_FINAL_CRC);
}

/* The record area's CRC comes before any record is interpreted, so that
 * damage in transit is reported as such. */
static brenvik_result check_stored_package(brenvik_context *ctx, brenvik_walk *walk)
{
    uint32_t area_crc = 0;
    brenvik_result result;
    if (ctx->package_length < HEADER_SIZE) {
        return BRENVIK_E_HEADER_INCOMPLETE;
    }
    result = read_buffer(ctx, FROM_PACKAGE, 0, HEADER_SIZE);
    if (result == BRENVIK_OK) {
        result = check_header_frame(ctx);
    }
    if (result == BRENVIK_OK && ctx->package_length - HEADER_SIZE != ctx->report.header.diff_block_len) {
        result = BRENVIK_E_PACKAGE_LENGTH;
    }
    if (result == BRENVIK_OK) {
        result = crc_range(ctx, FROM_PACKAGE, HEADER_SIZE, ctx->package_length, &area_crc);
    }
    if (result == BRENVIK_OK && area_crc != ctx->report.header.diff_block_crc) {
        result = BRENVIK_E_RECORD_AREA_CRC;
    }
    if (result == BRENVIK_OK) {
        result = check_header_fields(ctx);
    }
    return result != BRENVIK_OK ? result : walk_records(ctx, walk, MODE_CHECK);
}

/*
 * The delta kind: a 72-byte header, the tables (the read map and the
 * relocation map), then segments that each rebuild a piece of the new image
 * from the old image through a range-coded instruction stream. The decoder's
 * probabilities, its window and its work space live in the caller's buffer.
 */
#define DELTA_HEADER_SIZE 72u
#define DELTA_HEADER_CRC_OFFSET 68u
#define DELTA_FIELDS_OFFSET 8u
#define DELTA_FIELD_COUNT 15u
#define DELTA_VERSION 1u
#define CRC_SIZE 4u
#define RELOCATION_SIZE 12u
#define SEGMENT_HEADER_SIZE 13u
#define SEGMENT_FRAME (SEGMENT_HEADER_SIZE + CRC_SIZE)
#define LARGEST_DELTA_IMAGE 0x08000000u
#define SMALLEST_UNIT 256u
#define LARGEST_UNIT 0x01000000u
#define LARGEST_WINDOW 4096u
#define RELOCATES_BRANCHES 1u
#define RELOCATES_POINTERS 2u
#define SAVES_OWN_UNIT 1u
#define NO_PIECE 0xFFFFFFFFu
/* The buffer's parts for a copy's old bytes and for output on its way to
 * flash; a copy's relocation holds back up to 7 bytes of one chunk for the
 * next, whose instruction or word they begin. */
#define CHUNK 64u
#define HELD_BACK 8u
#define LEAST_INPUT 64u

/* Where each group of probabilities starts in the model (3342 of 16 bits);
 * a number model has a 5-level length tree (1 to 31) and 96 for high bits. */
enum model_index {
    IS_LITERALS = 0, /* 4, by the kind of the op before */
    IS_WINDOW_COPY = 4,
    IS_REPEAT = 8, /* 3 */
    DISPLACEMENT_DOWN = 11,
    LITERAL_COUNT = 12, /* six number models */
    COPY_LENGTH = 140,
    DISPLACEMENT_CHANGE = 268,
    WINDOW_DISTANCE = 396,
    WINDOW_LENGTH = 524,
    EXACT_RUN = 652,
    CORRECTION_REPEATS = 780, /* 2, by parity */
    CORRECTION_TREE = 782,    /* 2 trees of 256, by parity */
    LITERAL_TREE = 1294,      /* 8 trees of 256, by context */
    PROBABILITIES = 3342,
    NUMBER_HIGH_BITS = 32
};

#define MODEL_BYTES (2u * PROBABILITIES)
#define PROBABILITY_START 1024u

enum op_kind { OP_OLD_COPY, OP_LITERALS, OP_WINDOW_COPY, OP_NONE_YET };

/* The areas a delta run reaches, and what it does to them; the results of a
 * failing callback follow the same order. */
typedef enum area { AREA_SLOT, AREA_TARGET, AREA_SCRATCH, AREA_PACKAGE } area;
typedef enum access { ACCESS_READ, ACCESS_WRITE, ACCESS_ERASE } access;

/* What a pass over the segments does with each. */
typedef enum run_mode {
    RUN_CHECK,  /* only its place: the package alone */
    RUN_REPLAY, /* its piece holds its new bytes already: decoded only to carry the model on */
    RUN_VERIFY, /* decoded and its output checked against output_crc, nothing written */
    RUN_WRITE   /* written, once its output was checked */
} run_mode;

/* The caller's buffer, cut into what a delta run needs. */
typedef struct delta_parts {
    uint16_t *model;
    uint16_t *snapshot; /* a stream in place: the model before the segment's check */
    uint8_t *window;
    uint8_t *pieces; /* a bit per piece: rebuilt by a segment taken so far */
    uint8_t *tables; /* a stream: the read map, the relocation map and their CRC */
    uint8_t *copy;   /* CHUNK + HELD_BACK: a copy's old bytes */
    uint8_t *out;    /* output on its way to flash */
    uint8_t *in;     /* the rest: coded bytes, or a stream's whole segment */
    uint32_t out_size;
    uint32_t in_size;
} delta_parts;

/* Decoding one segment. */
typedef struct decoder {
    run_mode mode;
    bool own_from_scratch; /* the segment's own old unit is read from the scratch */
    uint8_t previous;      /* the output byte before the next one */
    uint32_t start;        /* new offset of the piece */
    uint32_t length;
    uint32_t produced;
    uint32_t flushed; /* bytes handed from out to the CRC and to flash */
    uint32_t out_fill;
    uint32_t crc;
    uint32_t window_at; /* where the next byte goes in the window */
    uint32_t range;
    uint32_t code;
    const uint8_t *next; /* coded bytes in RAM */
    uint32_t buffered;
    uint32_t unread_at; /* stored: package offset of the coded bytes not read yet */
    uint32_t unread;
    uint32_t overrun; /* bytes read past the coded ones */
} decoder;

/* A copy from the old image, read and relocated a chunk at a time; positions
 * count from the copy's first byte. */
typedef struct copy_source {
    uint32_t new_start;
    uint32_t displacement; /* old offset minus new offset, modulo 2^32 */
    uint32_t length;
    uint32_t first;  /* position of the chunk's first byte */
    uint32_t taken;  /* bytes handed on */
    uint32_t loaded; /* bytes read */
    uint32_t ready;  /* bytes that no relocation can change any more */
    uint32_t branch_at;
    uint32_t pointer_at;
} copy_source;

/* A segment's header, its first three fields in the order the package
 * stores them, and where it lies. */
typedef struct segment {
    uint32_t index; /* the piece it rebuilds */
    uint32_t output_crc;
    uint32_t coded_length;
    uint32_t position; /* package offset of its header */
    uint32_t number;   /* its place among the segments, from 0 */
    uint8_t flags;
} segment;

/* What the decoder carries from one segment to the next besides its probabilities. */
typedef struct carried {
    int32_t repeats[3];
    uint8_t last_corrections[2];
} carried;

/* A delta package's run, at the start of the work buffer: what the header
 * implies, the buffer's parts, the segments taken, and the segment being
 * decoded. A stream's run lasts from one call to the next. */
typedef struct delta_run {
    brenvik_context *ctx;
    delta_parts parts;
    uint8_t *io; /* for reads that only feed a CRC or a copy between areas */
    uint32_t io_size;
    uint32_t pieces;    /* the new image's pieces of segment_bytes */
    uint32_t old_units; /* the old image's erase units */
    uint32_t unit_shift;
    uint32_t map_bytes;     /* the read map's */
    uint32_t tables_end;    /* package offset of the first segment */
    uint32_t taken;         /* segments taken */
    uint32_t next_piece;    /* the piece after the last segment taken's */
    uint32_t scratch_piece; /* the piece whose old unit the scratch is known to hold */
    uint32_t retry_piece;   /* a segment that may give its output from the scratch */
    area output;            /* the slot in place, the target for two slots */
    brenvik_result failure; /* the first callback that failed inside the decoder */
    bool stream;
    bool fresh; /* the slot gave old_crc */
    segment segment;
    carried carried;
    carried saved; /* a stream in place: as they were before the segment's check */
    decoder d;
    copy_source copy;
} delta_run;

static uint32_t get_little_endian(const uint8_t *bytes, unsigned count)
{
    uint32_t value = 0;
    while (count-- > 0u) {
        value = value << 8 | bytes[count];
    }
    return value;
}

static void put_little_endian(uint8_t *bytes, uint32_t value, unsigned count)
{
    unsigned index;
    for (index = 0; index < count; ++index) {
        bytes[index] = (uint8_t)(value >> (8u * index));
    }
}

static bool bit_set(const uint8_t *bits, uint32_t index)
{
    return (((unsigned)bits[index >> 3] >> (index & 7u)) & 1u) != 0u;
}

/* Rounded up to a multiple of 4, so that the next part is aligned. */
static uint32_t aligned(uint32_t bytes)
{
    return (bytes + 3u) & ~3u;
}

/* value / divisor rounded up, by shifts: the smallest cores have no division
 * instruction, and a division would come from the C library. */
static uint32_t divide_up(uint32_t value, uint32_t divisor)
{
    uint32_t quotient = 0;
    uint32_t remainder = 0;
    unsigned bit = 32;
    while (bit-- > 0u) {
        remainder = remainder << 1 | (value >> bit & 1u);
        if (remainder >= divisor) {
            remainder -= divisor;
            quotient |= 1u << bit;
        }
    }
    return quotient + (remainder != 0u);
}

/* The header fields' ranges (the check "header_fields"). */
static bool delta_fields_valid(const brenvik_delta_header *h)
{
    const uint32_t unit = h->erase_unit;
    const bool in_place = h->mode == BRENVIK_IN_PLACE;
    if (h->mode > BRENVIK_TWO_SLOTS || (h->flags & ~(RELOCATES_BRANCHES | RELOCATES_POINTERS)) != 0u
        || h->new_length - 1u >= LARGEST_DELTA_IMAGE || h->old_length > LARGEST_DELTA_IMAGE
        || (unit & (unit - 1u)) != 0u || unit < SMALLEST_UNIT || unit > LARGEST_UNIT
        || (in_place ? h->segment_bytes != unit
                     : h->segment_bytes == 0u || (h->segment_bytes & (unit - 1u)) != 0u
                           || h->segment_bytes > LARGEST_UNIT)
        || h->window_bytes > LARGEST_WINDOW || h->model_bytes != MODEL_BYTES
        || h->scratch_units > (in_place ? 1u : 0u)
        || ((h->flags & RELOCATES_POINTERS) == 0u && h->image_base != 0u)) {
        return false;
    }
    return h->segment_count <= divide_up(h->new_length, h->segment_bytes)
           && h->read_unit_count <= divide_up(h->old_length, unit);
}

/* The tables' bytes, their CRC left out: the read map and the relocation map.
 * A map of more entries than the old image has bytes is refused before its
 * length is needed, so that this cannot wrap. */
static uint32_t delta_tables_bytes(const brenvik_delta_header *h)
{
    return (divide_up(h->old_length, h->erase_unit) + 7u) / 8u + h->relocation_count * RELOCATION_SIZE;
}

/* Takes size bytes, rounded up to a multiple of 4 so that the next part is
 * aligned, at *at; returns where they start. */
static uint32_t take_part(uint32_t *at, uint32_t size)
{
    const uint32_t start = *at;
    *at += aligned(size);
    return start;
}

/* The run's state lives at the buffer's start, which probabilities of 16
 * bits, and the parts after them, want aligned to 4. */
static delta_run *run_in(const brenvik_context *ctx)
{
    return (delta_run *)(void *)(ctx->buffer + ((0u - (uintptr_t)ctx->buffer) & 3u));
}

/* Sets up the run once the header has passed its checks: the counts the
 * header implies, and the buffer cut for them, which must hold them
 * (ctx->report.buffer_needed says how many bytes that takes). */
static brenvik_result begin_run(brenvik_context *ctx, bool stream)
{
    const brenvik_delta_header *h = &ctx->report.delta;
    uint8_t *base = (uint8_t *)run_in(ctx);
    const uint32_t skipped = (uint32_t)(base - ctx->buffer);
    const uint32_t pieces = divide_up(h->new_length, h->segment_bytes);
    uint32_t at = aligned(sizeof(delta_run));
    const uint32_t model = take_part(&at, MODEL_BYTES);
    const uint32_t snapshot = take_part(&at, stream && h->mode == BRENVIK_IN_PLACE ? MODEL_BYTES : 0u);
    const uint32_t window = take_part(&at, h->window_bytes);
    const uint32_t bits = take_part(&at, (pieces + 7u) / 8u);
    const uint32_t tables = take_part(&at, stream ? delta_tables_bytes(h) + CRC_SIZE : 0u);
    const uint32_t copy = take_part(&at, CHUNK + HELD_BACK);
    const uint32_t out = take_part(&at, CHUNK);
    delta_run *r = run_in(ctx);
    /* The input takes the rest: stored, coded bytes a piece at a time; in a
     * stream, each whole segment, which is at least a header and a CRC. */
    ctx->report.buffer_needed = at + (stream ? 0u : LEAST_INPUT);
    if (ctx->buffer_size < skipped + at + (stream ? SEGMENT_FRAME : LEAST_INPUT)) {
        return BRENVIK_E_BUFFER_TOO_SMALL;
    }
    memset(r, 0, sizeof *r);
    r->ctx = ctx;
    r->stream = stream;
    r->pieces = pieces;
    r->old_units = divide_up(h->old_length, h->erase_unit);
    while (1u << r->unit_shift != h->erase_unit) {
        ++r->unit_shift;
    }
    r->map_bytes = (r->old_units + 7u) / 8u;
    r->tables_end = DELTA_HEADER_SIZE + delta_tables_bytes(h) + CRC_SIZE;
    r->scratch_piece = NO_PIECE;
    r->retry_piece = NO_PIECE;
    r->output = h->mode == BRENVIK_IN_PLACE ? AREA_SLOT : AREA_TARGET;
    r->parts.model = (uint16_t *)(void *)(base + model);
    r->parts.snapshot = (uint16_t *)(void *)(base + snapshot);
    r->parts.window = base + window;
    r->parts.pieces = base + bits;
    r->parts.tables = base + tables;
    r->parts.copy = base + copy;
    r->parts.out = base + out;
    r->parts.in = base + at;
    r->parts.in_size = ctx->buffer_size - skipped - at;
    r->parts.out_size = CHUNK;
    /* Stored, output and coded bytes share what the buffer has beyond its
     * least: fewer and longer writes to flash. Reads that only feed a CRC or
     * a copy use the input's room where a stream does not hold its segment
     * there, else the copy and output parts. */
    r->io = r->parts.copy;
    r->io_size = CHUNK + HELD_BACK + CHUNK;
    if (!stream) {
        const uint32_t grown = (r->parts.in_size - LEAST_INPUT) / 2u & ~(CHUNK - 1u);
        r->parts.out_size += grown;
        r->parts.in += grown;
        r->parts.in_size -= grown;
        r->io = r->parts.in;
        r->io_size = r->parts.in_size;
    }
    return BRENVIK_OK;
}

/* Keeps the first failure of a callback met while decoding. */
static void note(delta_run *r, brenvik_result result)
{
    if (r->failure == BRENVIK_OK) {
        r->failure = result;
    }
}

static brenvik_result area_access(delta_run *r, area which, access how, uint32_t offset, uint8_t *data,
                                  uint32_t length)
{
    static const brenvik_result first_failure[4] = {BRENVIK_E_SLOT_READ, BRENVIK_E_TARGET_READ,
                                                    BRENVIK_E_SCRATCH_READ, BRENVIK_E_PACKAGE_READ};
    brenvik_context *ctx = r->ctx;
    const brenvik_area *where = which == AREA_TARGET    ? &ctx->target
                                : which == AREA_SCRATCH ? &ctx->scratch
                                                        : &ctx->slot;
    int failed;
    if (which == AREA_PACKAGE) {
        failed = ctx->read_package(ctx->package_user, offset, data, length);
    } else if (how == ACCESS_READ) {
        failed = where->read(where->user, offset, data, length);
    } else {
        ctx->report.touched = true;
        failed = how == ACCESS_WRITE    ? where->write(where->user, offset, data, length)
                 : where->erase != NULL ? where->erase(where->user, offset, length)
                                        : 0;
    }
    if (failed != 0) {
        return callback_failed(ctx, failed, (brenvik_result)((unsigned)first_failure[which] + (unsigned)how),
                               ctx->report.error_record, offset);
    }
    if (how == ACCESS_WRITE && which != AREA_SCRATCH) {
        ctx->report.written += length;
        if (ctx->progress != NULL) {
            ctx->progress(ctx->progress_user, ctx->report.written, ctx->report.delta.new_length);
        }
    }
    return BRENVIK_OK;
}

/* Continues *crc over length bytes of an area from offset. */
static brenvik_result area_crc(delta_run *r, area which, uint32_t offset, uint32_t length, uint32_t *crc)
{
    brenvik_result result = BRENVIK_OK;
    uint32_t piece;
    for (; result == BRENVIK_OK && length > 0u; offset += piece, length -= piece) {
        piece = smaller(length, r->io_size);
        result = area_access(r, which, ACCESS_READ, offset, r->io, piece);
        *crc = brenvik_crc32(*crc, r->io, piece);
    }
    return result;
}

/* Erases the erase units that length bytes from offset fill: each once. */
static brenvik_result erase_units(delta_run *r, area which, uint32_t offset, uint32_t length)
{
    const uint32_t unit = r->ctx->report.delta.erase_unit;
    brenvik_result result = BRENVIK_OK;
    uint32_t done;
    for (done = 0; result == BRENVIK_OK && done < length; done += unit) {
        result = area_access(r, which, ACCESS_ERASE, offset + done, NULL, unit);
    }
    return result;
}

/* Erases the units of an area that length bytes will fill, copies them there
 * from another, and reads them back: a copy that does not read back as it was
 * read is the result mismatch. */
static brenvik_result transfer(delta_run *r, area from, uint32_t from_offset, area to, uint32_t to_offset,
                               uint32_t length, brenvik_result mismatch)
{
    brenvik_result result = erase_units(r, to, to_offset, length);
    uint32_t copied = 0;
    uint32_t held = 0;
    uint32_t done;
    uint32_t piece;
    for (done = 0; result == BRENVIK_OK && done < length; done += piece) {
        piece = smaller(length - done, r->io_size);
        result = area_access(r, from, ACCESS_READ, from_offset + done, r->io, piece);
        copied = brenvik_crc32(copied, r->io, piece);
        if (result == BRENVIK_OK) {
            result = area_access(r, to, ACCESS_WRITE, to_offset + done, r->io, piece);
        }
    }
    if (result == BRENVIK_OK) {
        result = area_crc(r, to, to_offset, length, &held);
    }
    if (result == BRENVIK_OK && held != copied) {
        result = fail_at(r->ctx, mismatch, r->ctx->report.error_record, to_offset);
    }
    return result;
}

/* Bytes of the tables (offset 0 is the read map's first), from the stream's
 * copy or from the stored package; a read that fails is noted. */
static brenvik_result read_tables(delta_run *r, uint32_t offset, uint8_t *data, uint32_t length)
{
    brenvik_result result = BRENVIK_OK;
    if (r->stream) {
        memcpy(data, r->parts.tables + offset, length);
    } else {
        result = area_access(r, AREA_PACKAGE, ACCESS_READ, DELTA_HEADER_SIZE + offset, data, length);
        note(r, result);
    }
    return result;
}

/* Whether the read map marks an old unit. */
static bool unit_marked(delta_run *r, uint32_t unit)
{
    uint8_t byte = 0;
    return read_tables(r, unit >> 3, &byte, 1u) == BRENVIK_OK && bit_set(&byte, unit & 7u);
}

/* Whether count old bytes from offset lie in the old image, in marked units. */
static bool marked_range(delta_run *r, uint32_t offset, uint32_t count)
{
    const uint32_t old_length = r->ctx->report.delta.old_length;
    uint32_t unit;
    if (offset > old_length || count > old_length - offset) {
        return false;
    }
    for (unit = offset >> r->unit_shift; unit <= (offset + count - 1u) >> r->unit_shift; ++unit) {
        if (!unit_marked(r, unit)) {
            return false;
        }
    }
    return true;
}

static uint32_t piece_offset(const delta_run *r, uint32_t piece)
{
    return piece * r->ctx->report.delta.segment_bytes;
}

static uint32_t piece_length(const delta_run *r, uint32_t piece)
{
    return smaller(r->ctx->report.delta.segment_bytes,
                   r->ctx->report.delta.new_length - piece_offset(r, piece));
}

/* The adaptive binary range decoder: each segment's coded bytes are one
 * stream, read five bytes ahead; bytes past them read as 0. */
static uint8_t next_coded(delta_run *r)
{
    decoder *d = &r->d;
    if (d->buffered == 0u && d->unread != 0u) {
        const uint32_t piece = smaller(d->unread, r->parts.in_size);
        note(r, area_access(r, AREA_PACKAGE, ACCESS_READ, d->unread_at, r->parts.in, piece));
        d->next = r->parts.in;
        d->buffered = piece;
        d->unread_at += piece;
        d->unread -= piece;
    }
    if (d->buffered == 0u) {
        ++d->overrun;
        return 0;
    }
    --d->buffered;
    return *d->next++;
}

static void normalize(delta_run *r)
{
    while (r->d.range < 1u << 24) {
        r->d.range <<= 8;
        r->d.code = r->d.code << 8 | next_coded(r);
    }
}

/* A bit with a probability of 0 in 2048ths, which then moves a 32nd of the
 * way towards the bit decoded. */
static unsigned decode_bit(delta_run *r, uint16_t *probability)
{
    decoder *d = &r->d;
    const uint32_t bound = (d->range >> 11) * *probability;
    const unsigned bit = d->code >= bound;
    if (bit != 0u) {
        d->code -= bound;
        d->range -= bound;
        *probability = (uint16_t)(*probability - (*probability >> 5));
    } else {
        d->range = bound;
        *probability = (uint16_t)(*probability + ((2048u - *probability) >> 5));
    }
    normalize(r);
    return bit;
}

/* count bits of probability 1/2, most significant first. */
static uint32_t decode_direct(delta_run *r, uint32_t count)
{
    decoder *d = &r->d;
    uint32_t value = 0;
    while (count-- > 0u) {
        d->range >>= 1;
        value <<= 1;
        if (d->code >= d->range) {
            d->code -= d->range;
            value |= 1u;
        }
        normalize(r);
    }
    return value;
}

/* A value of levels bits, most significant first, each decoded with the
 * probability of the tree's node so far (the node starts at 1). */
static uint32_t decode_tree(delta_run *r, unsigned first, unsigned levels)
{
    uint16_t *tree = r->parts.model + first;
    uint32_t node = 1;
    unsigned level;
    for (level = 0; level < levels; ++level) {
        node = node << 1 | decode_bit(r, tree + node);
    }
    return node - (1u << levels);
}

/* A number below 2^31: its bit length, then the two bits below its leading
 * one modelled per length, the rest direct. */
static uint32_t decode_number(delta_run *r, unsigned model)
{
    const uint32_t length = decode_tree(r, model, 5);
    uint32_t value = 1;
    uint32_t high = 1;
    uint32_t index;
    if (length <= 1u) {
        return length;
    }
    for (index = 0; index < 2u && index < length - 1u; ++index) {
        const unsigned bit =
            decode_bit(r, r->parts.model + model + NUMBER_HIGH_BITS + 3u * length + high - 1u);
        high = high << 1 | bit;
        value = value << 1 | bit;
    }
    return value << (length - 1u - index) | decode_direct(r, length - 1u - index);
}

/* Hands the output gathered so far on to the CRC and, when writing, to flash. */
static void flush_output(delta_run *r)
{
    decoder *d = &r->d;
    d->crc = brenvik_crc32(d->crc, r->parts.out, d->out_fill);
    if (d->mode == RUN_WRITE && r->failure == BRENVIK_OK) {
        note(r, area_access(r, r->output, ACCESS_WRITE, d->start + d->flushed, r->parts.out, d->out_fill));
    }
    d->flushed += d->out_fill;
    d->out_fill = 0;
}

/* The next output byte: into the window, and on towards flash. */
static void emit_byte(delta_run *r, uint8_t byte)
{
    decoder *d = &r->d;
    const uint32_t window_bytes = r->ctx->report.delta.window_bytes;
    if (window_bytes != 0u) {
        r->parts.window[d->window_at] = byte;
        d->window_at = d->window_at + 1u == window_bytes ? 0u : d->window_at + 1u;
    }
    d->previous = byte;
    ++d->produced;
    if (d->mode != RUN_REPLAY) {
        r->parts.out[d->out_fill++] = byte;
        if (d->out_fill == r->parts.out_size) {
            flush_output(r);
        }
    }
}

/* The new offset an old offset moves to, through the relocation map (sorted,
 * not overlapping): the last entry that starts at or before it, if it covers
 * it. */
static bool relocate(delta_run *r, uint32_t old_offset, uint32_t *moved)
{
    uint8_t entry[RELOCATION_SIZE];
    uint32_t low = 0;
    uint32_t high = r->ctx->report.delta.relocation_count;
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2u;
        read_tables(r, r->map_bytes + middle * RELOCATION_SIZE, entry, 4u);
        if (get_big_endian(entry) <= old_offset) {
            low = middle + 1u;
        } else {
            high = middle;
        }
    }
    if (low == 0u
        || read_tables(r, r->map_bytes + (low - 1u) * RELOCATION_SIZE, entry, RELOCATION_SIZE) != BRENVIK_OK
        || old_offset - get_big_endian(entry) >= get_big_endian(entry + 4)) {
        return false;
    }
    *moved = old_offset + get_big_endian(entry + 8);
    return true;
}

/* A Thumb-2 BL or B.W at a copy's position in the chunk, as one little-endian
 * word (first halfword low): given the target the map moves its old target
 * to, where its 25-bit offset reaches that. I1 and I2 of the offset are J1
 * and J2 (bits 29 and 27 of the word) inverted unless the sign is set, and
 * the other way round. Returns how far the scan goes on. */
static uint32_t relocate_branch(delta_run *r, uint32_t position)
{
    const copy_source *s = &r->copy;
    uint8_t *at = r->parts.copy + (position - s->first);
    const uint32_t word = get_little_endian(at, 4);
    const uint32_t sign = word >> 10 & 1u;
    const uint32_t jumps = word ^ ((sign - 1u) & 0x28000000u);
    const uint32_t address = s->new_start + position;
    uint32_t target;
    uint32_t moved;
    /* BL and B.W: 11110 atop the first halfword, 1x x1 atop the second. */
    if ((word & 0x9000F800u) != 0x9000F000u) {
        return 2;
    }
    /* The old target lies between -2^24 and 2^28: below 0 where bit 31 is
     * set. A new target of 2^31 or more is too far from any new offset, and
     * the change then fits 25 signed bits exactly when adding 2^24 gives less
     * than 2^25. */
    target = address + s->displacement + 4u
             + ((sign << 24 | (jumps >> 29 & 1u) << 23 | (jumps >> 27 & 1u) << 22 | (word & 0x3FFu) << 12
                 | (word >> 15 & 0xFFEu))
                - (sign << 25));
    if ((target & 0x80000000u) == 0u && relocate(r, target, &moved) && (moved & 0x80000000u) == 0u) {
        const uint32_t change = moved - (address + 4u);
        const uint32_t new_sign = change >> 24 & 1u;
        if (change + (1u << 24) < 1u << 25) {
            const uint32_t new_jumps =
                ((change >> 23 & 1u) << 29 | (change >> 22 & 1u) << 27) ^ ((new_sign - 1u) & 0x28000000u);
            put_little_endian(at,
                              (word & 0xD000F800u) | new_sign << 10 | (change >> 12 & 0x3FFu) | new_jumps
                                  | (change << 15 & 0x07FF0000u),
                              4);
        }
    }
    return 4;
}

/* A word at a copy's position that points into the old image (bit 0 aside,
 * for Thumb addresses) points where the map moves its target. */
static void relocate_pointer(delta_run *r, uint32_t position)
{
    uint8_t *at = r->parts.copy + (position - r->copy.first);
    const uint32_t word = get_little_endian(at, 4);
    const uint32_t base = r->ctx->report.delta.image_base;
    const uint32_t address = word & ~1u;
    uint32_t moved;
    /* base is at most 0xFFFFFFFE here, since address is even. */
    if (address >= base && address - base < r->ctx->report.delta.old_length
        && relocate(r, address - base, &moved) && moved <= 0xFFFFFFFEu - base) {
        put_little_endian(at, (base + moved) | (word & 1u), 4);
    }
}

/* Relocates what the loaded bytes allow, as if the copy were relocated whole:
 * first every branch, then every word, each pass in order of position. A
 * branch's halfwords and a word may reach into bytes not loaded yet, so the
 * scans stop short of the end of what is loaded, and so does what is ready:
 * the bytes from where a scan stopped are held back for the next chunk. */
static uint32_t relocate_loaded(delta_run *r)
{
    const brenvik_delta_header *h = &r->ctx->report.delta;
    copy_source *s = &r->copy;
    const uint32_t flags = h->relocation_count != 0u ? h->flags : 0u;
    const bool whole = s->loaded == s->length;
    uint32_t branches_done = s->loaded;
    if ((flags & RELOCATES_BRANCHES) != 0u) {
        while (s->branch_at + 4u <= s->loaded) {
            s->branch_at += relocate_branch(r, s->branch_at);
        }
        branches_done = whole ? s->loaded : s->branch_at;
    }
    if ((flags & RELOCATES_POINTERS) != 0u) {
        while (s->pointer_at + 4u <= branches_done) {
            relocate_pointer(r, s->pointer_at);
            s->pointer_at += 4u;
        }
        return whole ? s->loaded : smaller(branches_done, s->pointer_at);
    }
    return branches_done;
}

/* Reads count old bytes from old_offset: the segment's own unit from the
 * scratch where it was saved there. */
static void read_old(delta_run *r, uint32_t old_offset, uint8_t *data, uint32_t count)
{
    const uint32_t unit = r->ctx->report.delta.erase_unit;
    const uint32_t own = r->segment.index << r->unit_shift;
    const bool saved = r->d.own_from_scratch;
    while (count > 0u) {
        const bool inside = saved && old_offset - own < unit;
        const uint32_t piece = smaller(count, inside                      ? own + unit - old_offset
                                              : saved && old_offset < own ? own - old_offset
                                                                          : count);
        note(r, area_access(r, inside ? AREA_SCRATCH : AREA_SLOT, ACCESS_READ,
                            inside ? old_offset - own : old_offset, data, piece));
        old_offset += piece;
        data += piece;
        count -= piece;
    }
}

/* The next predicted byte of the copy. A chunk is read when the last is used
 * up: the bytes held back first, then old bytes (or, replaying, the bytes
 * the piece holds) after them. */
static uint8_t take_predicted(delta_run *r)
{
    copy_source *s = &r->copy;
    uint8_t *chunk = r->parts.copy;
    if (s->taken == s->ready) {
        const uint32_t kept = s->loaded - s->taken;
        const uint32_t count = smaller(CHUNK + HELD_BACK - kept, s->length - s->loaded);
        uint32_t index;
        for (index = 0; index < kept; ++index) {
            chunk[index] = chunk[s->taken - s->first + index];
        }
        s->first = s->taken;
        if (r->d.mode == RUN_REPLAY) {
            note(r, area_access(r, r->output, ACCESS_READ, s->new_start + s->loaded, chunk + kept, count));
        } else {
            read_old(r, s->new_start + s->loaded + s->displacement, chunk + kept, count);
        }
        s->loaded += count;
        s->ready = r->d.mode == RUN_REPLAY ? s->loaded : relocate_loaded(r);
    }
    return chunk[s->taken++ - s->first];
}

/* Whether a copy may read count old bytes from old_offset: they lie in marked
 * units, and in place in none that a segment before this one rewrote, and in
 * its own unit only where it saves that first. */
static bool may_read(delta_run *r, int32_t old_offset, uint32_t count)
{
    const segment *s = &r->segment;
    const uint32_t offset = (uint32_t)old_offset;
    uint32_t unit;
    if (old_offset < 0 || !marked_range(r, offset, count)) {
        return false;
    }
    for (unit = offset >> r->unit_shift;
         r->ctx->report.delta.mode == BRENVIK_IN_PLACE && unit <= (offset + count - 1u) >> r->unit_shift;
         ++unit) {
        if (unit == s->index ? (s->flags & SAVES_OWN_UNIT) == 0u
                             : unit < r->pieces && bit_set(r->parts.pieces, unit)) {
            return false;
        }
    }
    return true;
}

/* A copy's displacement (old offset minus new offset): one of the last three,
 * which moves to the front, or the last one moved by a number. False for a
 * move no copy can make: old and new offsets lie below 2^27, so that the
 * repeats always stay far inside int32_t. */
static bool decode_displacement(delta_run *r, int32_t *displacement)
{
    int32_t *repeats = r->carried.repeats;
    unsigned index;
    unsigned down;
    uint32_t change;
    for (index = 0; index < 3u; ++index) {
        if (decode_bit(r, r->parts.model + IS_REPEAT + index) != 0u) {
            const int32_t chosen = repeats[index];
            for (; index > 0u; --index) {
                repeats[index] = repeats[index - 1u];
            }
            repeats[0] = chosen;
            *displacement = chosen;
            return true;
        }
    }
    down = decode_bit(r, r->parts.model + DISPLACEMENT_DOWN);
    change = decode_number(r, DISPLACEMENT_CHANGE) + 1u;
    repeats[2] = repeats[1];
    repeats[1] = repeats[0];
    repeats[0] += down != 0u ? -(int32_t)(change & 0x0FFFFFFFu) : (int32_t)(change & 0x0FFFFFFFu);
    *displacement = repeats[0];
    return change < 1u << 28;
}

/* A copy from the old image: runs of predicted bytes taken as they are, each
 * followed by a corrected byte unless the copy is whole: the last correction
 * at that byte's parity again, or a new one. Replaying, the bytes come
 * corrected already. False where a run goes past the copy. */
static bool copy_old(delta_run *r, int32_t displacement, uint32_t count)
{
    copy_source *s = &r->copy;
    uint8_t *lasts = r->carried.last_corrections;
    uint32_t done = 0;
    memset(s, 0, sizeof *s);
    s->new_start = r->d.start + r->d.produced;
    s->displacement = (uint32_t)displacement;
    s->length = count;
    s->branch_at = s->new_start & 1u;
    s->pointer_at = (4u - (s->new_start & 3u)) & 3u;
    while (done < count) {
        uint32_t run = decode_number(r, EXACT_RUN);
        if (run > count - done) {
            return false;
        }
        for (done += run; run > 0u; --run) {
            emit_byte(r, take_predicted(r));
        }
        if (done < count) {
            const uint32_t parity = (s->new_start + done) & 1u;
            uint8_t predicted;
            if (decode_bit(r, r->parts.model + CORRECTION_REPEATS + parity) == 0u) {
                lasts[parity] = (uint8_t)decode_tree(r, CORRECTION_TREE + 256u * parity, 8);
            }
            predicted = take_predicted(r);
            emit_byte(r, r->d.mode == RUN_REPLAY ? predicted : (uint8_t)(predicted + lasts[parity]));
            ++done;
        }
    }
    return true;
}

/* The op after one of kind previous; false where it breaks a rule. */
static bool decode_op(delta_run *r, unsigned *previous)
{
    decoder *d = &r->d;
    uint16_t *model = r->parts.model;
    const uint32_t room = d->length - d->produced;
    const unsigned context = *previous;
    uint32_t count;
    if (decode_bit(r, model + IS_LITERALS + context) != 0u) {
        *previous = OP_LITERALS;
        count = decode_number(r, LITERAL_COUNT) + 1u;
        if (count > room) {
            return false;
        }
        while (count-- > 0u) {
            const uint32_t literal = (uint32_t)(d->previous >> 6) << 1 | ((d->start + d->produced) & 1u);
            emit_byte(r, (uint8_t)decode_tree(r, LITERAL_TREE + 256u * literal, 8));
        }
    } else if (decode_bit(r, model + IS_WINDOW_COPY + context) != 0u) {
        const uint32_t size = r->ctx->report.delta.window_bytes;
        const uint32_t distance = decode_number(r, WINDOW_DISTANCE) + 1u;
        uint32_t from = d->window_at - distance + (d->window_at >= distance ? 0u : size);
        *previous = OP_WINDOW_COPY;
        count = decode_number(r, WINDOW_LENGTH) + 2u;
        if (distance > d->produced || distance > size || count > room) {
            return false;
        }
        /* One byte at a time: a copy may overlap the bytes it makes. */
        while (count-- > 0u) {
            const uint8_t byte = r->parts.window[from];
            from = from + 1u == size ? 0u : from + 1u;
            emit_byte(r, byte);
        }
    } else {
        int32_t displacement = 0;
        const bool moves = decode_displacement(r, &displacement);
        *previous = OP_OLD_COPY;
        count = decode_number(r, COPY_LENGTH) + 1u;
        if (!moves || count > room || !may_read(r, (int32_t)(d->start + d->produced) + displacement, count)
            || !copy_old(r, displacement, count)) {
            return false;
        }
    }
    /* The encoder leaves out at most the four zero bytes a stream ends with. */
    return d->overrun <= 4u;
}

/* Decodes the segment being taken as the mode asks; VERIFY and WRITE then
 * check its output against output_crc. A segment's failures name it. */
static brenvik_result run_segment(delta_run *r, run_mode mode, bool own_from_scratch)
{
    const segment *s = &r->segment;
    decoder *d = &r->d;
    unsigned previous = OP_NONE_YET;
    unsigned index;
    bool sound;
    memset(d, 0, sizeof *d);
    d->mode = mode;
    d->own_from_scratch = own_from_scratch;
    d->start = piece_offset(r, s->index);
    d->length = piece_length(r, s->index);
    d->range = 0xFFFFFFFFu;
    if (r->stream) {
        d->next = r->parts.in + SEGMENT_HEADER_SIZE;
        d->buffered = s->coded_length;
    } else {
        d->unread_at = s->position + SEGMENT_HEADER_SIZE;
        d->unread = s->coded_length;
    }
    /* Every coded stream starts with a zero byte, then four of code. */
    sound = next_coded(r) == 0u;
    for (index = 0; index < 4u; ++index) {
        d->code = d->code << 8 | next_coded(r);
    }
    while (sound && d->produced < d->length && r->failure == BRENVIK_OK) {
        sound = decode_op(r, &previous);
    }
    flush_output(r);
    if (r->failure != BRENVIK_OK) {
        return r->failure;
    }
    if (!sound || (mode != RUN_REPLAY && d->crc != s->output_crc)) {
        return fail_at(r->ctx, BRENVIK_E_INSTRUCTIONS, s->number, s->position);
    }
    return BRENVIK_OK;
}

/* The 72 header bytes at the buffer's start, up to what the package alone
 * tells of them: version, CRC, then the fields (decoded only once the CRC has
 * passed), the erase unit the package was made for, the tables' room, and
 * the buffer. Where the header passed its CRC, ctx->report.header gives the new
 * image as for the block kind. */
static brenvik_result take_delta_header(brenvik_context *ctx, bool stream)
{
    const uint8_t *bytes = ctx->buffer;
    brenvik_delta_header *h = &ctx->report.delta;
    if (bytes[4] != DELTA_VERSION) {
        return BRENVIK_E_VERSION;
    }
    if (brenvik_crc32(0, bytes, DELTA_HEADER_CRC_OFFSET) != get_big_endian(bytes + DELTA_HEADER_CRC_OFFSET)) {
        return BRENVIK_E_HEADER_CRC;
    }
    decode_fields(h, bytes + DELTA_FIELDS_OFFSET, DELTA_FIELD_COUNT);
    h->version = bytes[4];
    h->mode = bytes[5];
    h->flags = (uint16_t)(bytes[6] << 8 | bytes[7]);
    ctx->report.header.n_file_len = h->new_length;
    ctx->report.header.file_crc = h->new_crc;
    ctx->report.header.ui_crc = h->new_crc;
    if (!stream && ctx->package_length != h->package_length) {
        return BRENVIK_E_PACKAGE_LENGTH;
    }
    if (!delta_fields_valid(h)) {
        return BRENVIK_E_HEADER_FIELDS;
    }
    if (ctx->erase_unit != 0u && ctx->erase_unit != h->erase_unit) {
        return BRENVIK_E_ERASE_UNIT;
    }
    /* Every relocation entry covers an old byte of its own. */
    if (h->relocation_count > h->old_length
        || h->package_length - DELTA_HEADER_SIZE < delta_tables_bytes(h) + CRC_SIZE) {
        return BRENVIK_E_TABLES;
    }
    return begin_run(ctx, stream);
}

/* Field i of the header lies 4 * i bytes after offset 8. */
typedef char
    delta_fields_are_packed[offsetof(brenvik_delta_header, version) == 4u * DELTA_FIELD_COUNT ? 1 : -1];

/* The read map marks read_unit_count units, none past the old image's; the
 * relocation entries are sorted, not empty, not overlapping, inside the old
 * image; and the tables have their CRC. */
static brenvik_result check_tables(delta_run *r)
{
    const brenvik_delta_header *h = &r->ctx->report.delta;
    const uint32_t length = delta_tables_bytes(h);
    uint8_t bytes[RELOCATION_SIZE];
    uint32_t marked = 0;
    uint32_t end = 0;
    uint32_t crc = 0;
    uint32_t at;
    brenvik_result result = BRENVIK_OK;
    /* Bits past the last old unit are 0. */
    for (at = 0; result == BRENVIK_OK && at < 8u * r->map_bytes; ++at) {
        if (unit_marked(r, at)) {
            ++marked;
            result = at < r->old_units ? BRENVIK_OK : BRENVIK_E_TABLES;
        }
    }
    if (result == BRENVIK_OK) {
        result = r->failure;
    }
    if (result == BRENVIK_OK && marked != h->read_unit_count) {
        result = BRENVIK_E_TABLES;
    }
    for (at = r->map_bytes; result == BRENVIK_OK && at < length; at += RELOCATION_SIZE) {
        result = read_tables(r, at, bytes, RELOCATION_SIZE);
        if (result == BRENVIK_OK
            && (get_big_endian(bytes + 4) == 0u || get_big_endian(bytes) < end
                || get_big_endian(bytes) > h->old_length
                || get_big_endian(bytes + 4) > h->old_length - get_big_endian(bytes))) {
            result = BRENVIK_E_TABLES;
        }
        end = get_big_endian(bytes) + get_big_endian(bytes + 4);
    }
    if (result == BRENVIK_OK && r->stream) {
        crc = brenvik_crc32(0, r->parts.tables, length);
    } else if (result == BRENVIK_OK) {
        result = area_crc(r, AREA_PACKAGE, DELTA_HEADER_SIZE, length, &crc);
    }
    if (result == BRENVIK_OK) {
        result = read_tables(r, length, bytes, CRC_SIZE);
    }
    return result != BRENVIK_OK || crc == get_big_endian(bytes) ? result : BRENVIK_E_TABLES_CRC;
}

/* A segment's header, its first three fields in the order the package
 * stores them, and whether its coded bytes and CRC lie inside the package. */
static brenvik_result take_segment_header(delta_run *r, const uint8_t *bytes, uint32_t position,
                                          uint32_t number)
{
    segment *s = &r->segment;
    decode_fields(s, bytes, 3u);
    s->flags = bytes[12];
    s->position = position;
    s->number = number;
    r->ctx->report.error_record = number;
    if (s->coded_length > r->ctx->report.delta.package_length - position - SEGMENT_FRAME) {
        return fail_at(r->ctx, BRENVIK_E_SEGMENT_BOUNDS, number, position);
    }
    return BRENVIK_OK;
}

/* Where a segment lies among the pieces, once its bytes passed their CRC: a
 * piece of the new image that no segment before it rebuilds, for two slots
 * none before the last one's; flag bit 0 only in place with a scratch unit,
 * on a segment whose own unit is marked. */
static brenvik_result check_layout(delta_run *r)
{
    const brenvik_delta_header *h = &r->ctx->report.delta;
    const segment *s = &r->segment;
    const bool misplaced =
        s->index >= r->pieces || bit_set(r->parts.pieces, s->index)
        || (h->mode == BRENVIK_TWO_SLOTS && s->index < r->next_piece) || (s->flags & ~SAVES_OWN_UNIT) != 0u
        || (s->flags != 0u
            && (h->scratch_units == 0u || s->index >= r->old_units || !unit_marked(r, s->index)));
    if (r->failure != BRENVIK_OK) {
        return r->failure;
    }
    return misplaced ? fail_at(r->ctx, BRENVIK_E_SEGMENT_LAYOUT, s->number, s->position) : BRENVIK_OK;
}

/* The pieces from the one after the last segment taken up to end that no
 * segment rebuilds: each must keep old bytes that old_crc covers, in the old
 * image in marked units; for two slots writing, it is copied from the slot
 * to the target, unless the target holds it already. */
static brenvik_result keep_pieces(delta_run *r, uint32_t end, bool copying)
{
    brenvik_result result = BRENVIK_OK;
    uint32_t piece;
    for (piece = r->next_piece; result == BRENVIK_OK && piece < end; ++piece) {
        const uint32_t offset = piece_offset(r, piece);
        const uint32_t length = piece_length(r, piece);
        uint32_t old_crc = 0;
        uint32_t held_crc = 0;
        if (bit_set(r->parts.pieces, piece)) {
            continue;
        }
        if (!marked_range(r, offset, length)) {
            result = r->failure != BRENVIK_OK
                         ? r->failure
                         : fail_at(r->ctx, BRENVIK_E_UNCHANGED_PIECES, BRENVIK_NO_RECORD, offset);
        }
        if (result == BRENVIK_OK && copying) {
            result = area_crc(r, AREA_SLOT, offset, length, &old_crc);
            if (result == BRENVIK_OK) {
                result = area_crc(r, AREA_TARGET, offset, length, &held_crc);
            }
            if (result == BRENVIK_OK && held_crc == old_crc) {
                ++r->ctx->report.pieces_done;
            } else if (result == BRENVIK_OK) {
                result = transfer(r, AREA_SLOT, offset, AREA_TARGET, offset, length, BRENVIK_E_FINAL_CRC);
            }
        }
    }
    return result;
}

/* The areas the package needs besides the slot, and room for its images. */
static brenvik_result check_areas(delta_run *r)
{
    const brenvik_context *ctx = r->ctx;
    const brenvik_delta_header *h = &ctx->report.delta;
    const brenvik_area *target = &ctx->target;
    const brenvik_area *scratch = &ctx->scratch;
    if (h->old_length > ctx->slot.capacity
        || (h->mode == BRENVIK_IN_PLACE && h->new_length > ctx->slot.capacity)) {
        return BRENVIK_E_SLOT_TOO_SMALL;
    }
    if (h->mode == BRENVIK_TWO_SLOTS
        && (target->read == NULL || target->write == NULL || target->capacity < h->new_length)) {
        return BRENVIK_E_NO_TARGET;
    }
    if (h->scratch_units != 0u
        && (scratch->read == NULL || scratch->write == NULL || scratch->capacity < h->erase_unit)) {
        return BRENVIK_E_NO_SCRATCH;
    }
    return BRENVIK_OK;
}

/* The CRC of the slot's marked old units, in order; the unit substitute taken
 * from the scratch, where a segment saved it before its erase. */
static brenvik_result old_units_crc(delta_run *r, uint32_t substitute, uint32_t *crc)
{
    const brenvik_delta_header *h = &r->ctx->report.delta;
    brenvik_result result = BRENVIK_OK;
    uint32_t unit;
    *crc = 0;
    for (unit = 0; result == BRENVIK_OK && unit < r->old_units; ++unit) {
        const uint32_t offset = unit << r->unit_shift;
        if (unit_marked(r, unit)) {
            result =
                area_crc(r, unit == substitute ? AREA_SCRATCH : AREA_SLOT, unit == substitute ? 0u : offset,
                         smaller(h->erase_unit, h->old_length - offset), crc);
        }
    }
    return result != BRENVIK_OK ? result : r->failure;
}

/* Whether the segment's piece holds its output already. */
static brenvik_result piece_done(delta_run *r, bool *done)
{
    const segment *s = &r->segment;
    uint32_t crc = 0;
    const brenvik_result result =
        area_crc(r, r->output, piece_offset(r, s->index), piece_length(r, s->index), &crc);
    *done = result == BRENVIK_OK && crc == s->output_crc;
    return result;
}

/* Before the first write, the slot holds the base image (fresh) or an apply
 * of this package in place cut short. A stored package, and a stream that
 * has seen all its segments, know the pieces no segment rebuilds, which then
 * still give kept_crc (the segments' decoding confirms the rest). A stream
 * at its first segment cannot decode the others first, so it takes as the
 * sign of such an apply what one leaves: that segment's piece done, or its
 * own unit saved to the scratch and erased in the slot. */
static brenvik_result check_base(delta_run *r, bool at_first_segment)
{
    const brenvik_delta_header *h = &r->ctx->report.delta;
    brenvik_result result;
    uint32_t crc = 0;
    uint32_t piece;
    bool done = false;
    clear_error(r->ctx);
    result = old_units_crc(r, NO_PIECE, &crc);
    r->fresh = crc == h->old_crc;
    if (result != BRENVIK_OK || r->fresh || h->mode == BRENVIK_TWO_SLOTS) {
        return result != BRENVIK_OK || r->fresh ? result : BRENVIK_E_WRONG_BASE_IMAGE;
    }
    if (at_first_segment) {
        result = piece_done(r, &done);
        if (result == BRENVIK_OK && !done && (r->segment.flags & SAVES_OWN_UNIT) != 0u) {
            result = old_units_crc(r, r->segment.index, &crc);
            done = crc == h->old_crc;
            r->scratch_piece = done ? r->segment.index : NO_PIECE;
        }
        return result != BRENVIK_OK || done ? result : BRENVIK_E_WRONG_BASE_IMAGE;
    }
    crc = 0;
    for (piece = 0; result == BRENVIK_OK && piece < r->pieces; ++piece) {
        if (!bit_set(r->parts.pieces, piece)) {
            result = area_crc(r, AREA_SLOT, piece_offset(r, piece), piece_length(r, piece), &crc);
        }
    }
    return result != BRENVIK_OK || crc == h->kept_crc ? result : BRENVIK_E_WRONG_BASE_IMAGE;
}

/* The model as it was before the segment's check (a stream in place), or a
 * copy of it taken. */
static void keep_model(delta_run *r, bool restore)
{
    if (restore) {
        memcpy(r->parts.model, r->parts.snapshot, MODEL_BYTES);
        r->carried = r->saved;
    } else {
        memcpy(r->parts.snapshot, r->parts.model, MODEL_BYTES);
        r->saved = r->carried;
    }
}

/* Checks a segment's output before its unit is erased. One that fails may
 * give it with its own unit from the scratch, where an apply cut short after
 * the unit's erase saved it: a stream, which keeps the model, decodes it
 * again so; a stored pass names it, to be run again from the start. On a
 * slot that did not give old_crc, a segment that does not give its output
 * means the slot holds neither the base image nor an apply cut short. */
static brenvik_result check_segment(delta_run *r)
{
    const segment *s = &r->segment;
    const bool keeps = r->stream;
    brenvik_result result;
    if (keeps) {
        keep_model(r, false);
    }
    result = run_segment(r, RUN_VERIFY, r->scratch_piece == s->index);
    if (result == BRENVIK_E_INSTRUCTIONS && (s->flags & SAVES_OWN_UNIT) != 0u
        && r->scratch_piece == NO_PIECE) {
        r->retry_piece = s->index;
        if (keeps) {
            keep_model(r, true);
            result = run_segment(r, RUN_VERIFY, true);
            r->scratch_piece = result == BRENVIK_OK ? s->index : NO_PIECE;
        }
    }
    if (keeps) {
        keep_model(r, true);
    }
    return result == BRENVIK_E_INSTRUCTIONS && !r->fresh ? BRENVIK_E_WRONG_BASE_IMAGE : result;
}

/* A segment whose output was checked: its own old unit saved to the scratch
 * first where it reads it (unless the scratch holds it already), its piece's
 * erase units erased, its output written and read back. */
static brenvik_result write_segment(delta_run *r)
{
    const brenvik_delta_header *h = &r->ctx->report.delta;
    const segment *s = &r->segment;
    const bool saves = (s->flags & SAVES_OWN_UNIT) != 0u;
    const uint32_t offset = piece_offset(r, s->index);
    const uint32_t length = piece_length(r, s->index);
    brenvik_result result = BRENVIK_OK;
    uint32_t crc = 0;
    if (saves && r->scratch_piece != s->index) {
        r->scratch_piece = NO_PIECE;
        result = transfer(r, AREA_SLOT, offset, AREA_SCRATCH, 0,
                          smaller(h->erase_unit, h->old_length - offset), BRENVIK_E_SCRATCH_WRITE);
        r->scratch_piece = s->index;
    }
    if (result == BRENVIK_OK) {
        result = erase_units(r, r->output, offset, length);
    }
    if (result == BRENVIK_OK) {
        result = run_segment(r, RUN_WRITE, saves);
    }
    if (result == BRENVIK_OK) {
        result = area_crc(r, r->output, offset, length, &crc);
    }
    return result != BRENVIK_OK || crc == s->output_crc
               ? result
               : fail_at(r->ctx, BRENVIK_E_FINAL_CRC, s->number, s->position);
}

/* The segment being taken, in the package's order: its place; for two slots
 * writing, the pieces before it kept first; then replayed where its piece is
 * done, else checked (a stored pass, or a stream in place) and written. */
static brenvik_result take_segment(delta_run *r, run_mode mode)
{
    const bool two_slots = r->ctx->report.delta.mode == BRENVIK_TWO_SLOTS;
    bool done = false;
    brenvik_result result = check_layout(r);
    if (result == BRENVIK_OK && two_slots && mode == RUN_WRITE) {
        result = keep_pieces(r, r->segment.index, true);
    }
    if (result == BRENVIK_OK && mode != RUN_CHECK) {
        result = piece_done(r, &done);
        if (result == BRENVIK_OK && done) {
            ++r->ctx->report.pieces_done;
            result = run_segment(r, RUN_REPLAY, false);
        } else if (result == BRENVIK_OK && (mode == RUN_VERIFY || (r->stream && !two_slots))) {
            result = check_segment(r);
        }
        if (result == BRENVIK_OK && !done && mode == RUN_WRITE) {
            result = write_segment(r);
        }
    }
    if (result == BRENVIK_OK) {
        r->parts.pieces[r->segment.index >> 3] |= (uint8_t)(1u << (r->segment.index & 7u));
        r->next_piece = r->segment.index + 1u;
    }
    return result;
}

/* The probabilities at 1/2, the carried values at 0, no piece rebuilt. */
static void start_segments(delta_run *r)
{
    uint32_t index;
    for (index = 0; index < PROBABILITIES; ++index) {
        r->parts.model[index] = PROBABILITY_START;
    }
    memset(&r->carried, 0, sizeof r->carried);
    memset(r->parts.pieces, 0, (r->pieces + 7u) / 8u);
    r->next_piece = 0;
    r->ctx->report.pieces_done = 0;
}

/* After the last segment: every piece no segment rebuilds, checked; or for
 * two slots writing, those after the last segment, copied. */
static brenvik_result take_unchanged_pieces(delta_run *r, bool copying)
{
    clear_error(r->ctx);
    if (!copying) {
        r->next_piece = 0;
    }
    return keep_pieces(r, r->pieces, copying);
}

/* Every segment of the stored package in order, the model carried on: the
 * package alone (CHECK: each segment's bounds, CRC and place, the pieces no
 * segment rebuilds, nothing after the last), or a pass that checks or
 * writes them. */
static brenvik_result walk_segments(delta_run *r, run_mode mode)
{
    brenvik_context *ctx = r->ctx;
    uint8_t bytes[SEGMENT_HEADER_SIZE];
    uint32_t position = r->tables_end;
    uint32_t number;
    brenvik_result result = BRENVIK_OK;
    start_segments(r);
    for (number = 0; result == BRENVIK_OK && number < ctx->report.delta.segment_count; ++number) {
        const segment *s = &r->segment;
        uint32_t crc = 0;
        if (ctx->report.delta.package_length - position < SEGMENT_FRAME) {
            return fail_at(ctx, BRENVIK_E_SEGMENT_BOUNDS, number, position);
        }
        result = area_access(r, AREA_PACKAGE, ACCESS_READ, position, bytes, SEGMENT_HEADER_SIZE);
        if (result == BRENVIK_OK) {
            result = take_segment_header(r, bytes, position, number);
        }
        if (result == BRENVIK_OK && mode == RUN_CHECK) {
            result = area_crc(r, AREA_PACKAGE, position, SEGMENT_HEADER_SIZE + s->coded_length, &crc);
            if (result == BRENVIK_OK) {
                result = area_access(r, AREA_PACKAGE, ACCESS_READ,
                                     position + SEGMENT_HEADER_SIZE + s->coded_length, bytes, CRC_SIZE);
            }
            if (result == BRENVIK_OK && crc != get_big_endian(bytes)) {
                result = fail_at(ctx, BRENVIK_E_SEGMENT_CRC, number, position);
            }
        }
        if (result == BRENVIK_OK) {
            result = take_segment(r, mode);
        }
        position += SEGMENT_FRAME + s->coded_length;
    }
    if (result == BRENVIK_OK
        && (mode == RUN_CHECK || (mode == RUN_WRITE && ctx->report.delta.mode == BRENVIK_TWO_SLOTS))) {
        result = take_unchanged_pieces(r, mode == RUN_WRITE);
    }
    if (result == BRENVIK_OK && mode == RUN_CHECK && position != ctx->report.delta.package_length) {
        result = fail_at(ctx, BRENVIK_E_SEGMENT_COUNT, ctx->report.delta.segment_count, position);
    }
    return result;
}

/* Reads the new image back against new_crc. */
static brenvik_result check_new_image(delta_run *r)
{
    uint32_t crc = 0;
    brenvik_result result;
    clear_error(r->ctx);
    result = area_crc(r, r->output, 0, r->ctx->report.delta.new_length, &crc);
    return result != BRENVIK_OK || crc == r->ctx->report.delta.new_crc ? result : BRENVIK_E_FINAL_CRC;
}

/* A stored delta package, up to what the mode asks for: the package alone;
 * then against the slot, every segment decoded in a first pass (run once
 * more from the start when a segment cut short needs its unit from the
 * scratch); then written in a second pass and read back. */
static brenvik_result run_delta_stored(brenvik_context *ctx, walk_mode mode)
{
    delta_run *r = run_in(ctx);
    brenvik_result result;
    if (ctx->package_length < DELTA_HEADER_SIZE) {
        return BRENVIK_E_HEADER_INCOMPLETE;
    }
    if (ctx->buffer_size < DELTA_HEADER_SIZE) {
        return BRENVIK_E_BUFFER_TOO_SMALL;
    }
    result = read_buffer(ctx, FROM_PACKAGE, 0, DELTA_HEADER_SIZE);
    if (result == BRENVIK_OK) {
        result = take_delta_header(ctx, false);
    }
    if (result == BRENVIK_OK) {
        result = check_tables(r);
    }
    if (result == BRENVIK_OK) {
        result = walk_segments(r, RUN_CHECK);
    }
    if (mode == MODE_CHECK || result != BRENVIK_OK) {
        return result;
    }
    result = check_areas(r);
    if (result == BRENVIK_OK) {
        result = check_base(r, false);
    }
    if (result == BRENVIK_OK) {
        result = walk_segments(r, RUN_VERIFY);
    }
    if (result != BRENVIK_OK && r->retry_piece != NO_PIECE) {
        r->scratch_piece = r->retry_piece;
        result = walk_segments(r, RUN_VERIFY);
    }
    if (mode == MODE_FIT || result != BRENVIK_OK) {
        return result;
    }
    result = walk_segments(r, RUN_WRITE);
    return result != BRENVIK_OK ? result : check_new_image(r);
}

/* What a delta stream's bytes being collected are. */
enum delta_phase { PHASE_HEADER, PHASE_TABLES, PHASE_SEGMENT_HEADER, PHASE_SEGMENT, PHASE_END };

/* The next length bytes of a delta stream are collected at where. */
static void collect(brenvik_stream *stream, const brenvik_context *ctx, const uint8_t *where, uint32_t length,
                    unsigned phase)
{
    stream->at = (uint32_t)(where - ctx->buffer);
    stream->unit = length;
    stream->phase = phase;
}

/* The first 32 bytes carry the delta kind's magic: the stream goes on to its
 * 72-byte header, in a buffer that can hold it. */
static brenvik_result start_delta_stream(brenvik_context *ctx, brenvik_stream *stream)
{
    ctx->report.kind = BRENVIK_KIND_DELTA;
    collect(stream, ctx, ctx->buffer, DELTA_HEADER_SIZE, PHASE_HEADER);
    stream->fill = HEADER_SIZE;
    return ctx->buffer_size < DELTA_HEADER_SIZE ? BRENVIK_E_BUFFER_TOO_SMALL : BRENVIK_OK;
}

/* After the tables or a segment: the next segment's header, or the end, which
 * must be the package's. */
static brenvik_result expect_segment(delta_run *r, brenvik_stream *stream)
{
    const brenvik_delta_header *h = &r->ctx->report.delta;
    const uint32_t left = h->package_length - stream->received;
    if (r->taken == h->segment_count) {
        collect(stream, r->ctx, r->parts.in, 0, PHASE_END);
        return left == 0u ? BRENVIK_OK : fail_at(r->ctx, BRENVIK_E_SEGMENT_COUNT, r->taken, stream->received);
    }
    collect(stream, r->ctx, r->parts.in, SEGMENT_HEADER_SIZE, PHASE_SEGMENT_HEADER);
    return left < SEGMENT_FRAME ? fail_at(r->ctx, BRENVIK_E_SEGMENT_BOUNDS, r->taken, stream->received)
                                : BRENVIK_OK;
}

/* A segment's header: its bytes, coded ones and CRC, lie inside the package
 * and the last one ends it, and the buffer holds them all. */
static brenvik_result take_streamed_segment_header(delta_run *r, brenvik_stream *stream)
{
    brenvik_context *ctx = r->ctx;
    const segment *s = &r->segment;
    brenvik_result result =
        take_segment_header(r, r->parts.in, stream->received - SEGMENT_HEADER_SIZE, r->taken);
    const uint32_t end = s->position + SEGMENT_FRAME + s->coded_length;
    collect(stream, ctx, r->parts.in + SEGMENT_HEADER_SIZE, s->coded_length + CRC_SIZE, PHASE_SEGMENT);
    if (result == BRENVIK_OK && s->number + 1u == ctx->report.delta.segment_count
        && end != ctx->report.delta.package_length) {
        result = fail_at(ctx, BRENVIK_E_SEGMENT_COUNT, ctx->report.delta.segment_count, end);
    }
    if (result == BRENVIK_OK && SEGMENT_FRAME + s->coded_length > r->parts.in_size) {
        result = fail_at(ctx, BRENVIK_E_RECORD_TOO_LARGE, s->number, s->position);
    }
    return result;
}

/* A whole segment in the buffer: its CRC; before the first, its place and
 * the slot's base; then taken as a stored write pass takes it. */
static brenvik_result take_streamed_segment(delta_run *r, brenvik_stream *stream)
{
    const segment *s = &r->segment;
    const uint32_t covered = SEGMENT_HEADER_SIZE + s->coded_length;
    brenvik_result result = BRENVIK_OK;
    if (brenvik_crc32(0, r->parts.in, covered) != get_big_endian(r->parts.in + covered)) {
        return fail_at(r->ctx, BRENVIK_E_SEGMENT_CRC, s->number, s->position);
    }
    if (s->number == 0u) {
        result = check_layout(r);
        if (result == BRENVIK_OK) {
            result = check_base(r, true);
        }
    }
    if (result == BRENVIK_OK) {
        result = take_segment(r, RUN_WRITE);
    }
    if (result == BRENVIK_OK) {
        ++r->taken;
        result = expect_segment(r, stream);
    }
    return result;
}

/* The unit being collected is whole: the header, the tables, a segment's
 * header or the rest of the segment. */
static brenvik_result take_delta_unit(brenvik_context *ctx, brenvik_stream *stream)
{
    delta_run *r = run_in(ctx);
    brenvik_result result;
    if (stream->phase == PHASE_HEADER) {
        result = take_delta_header(ctx, true);
        if (result == BRENVIK_OK) {
            collect(stream, ctx, r->parts.tables, r->tables_end - DELTA_HEADER_SIZE, PHASE_TABLES);
            result = check_areas(r);
        }
        return result;
    }
    r->ctx = ctx;
    if (stream->phase == PHASE_TABLES) {
        result = check_tables(r);
        start_segments(r);
        return result != BRENVIK_OK ? result : expect_segment(r, stream);
    }
    return stream->phase == PHASE_SEGMENT_HEADER ? take_streamed_segment_header(r, stream)
                                                 : take_streamed_segment(r, stream);
}

/* Every announced byte came: a package without segments has its base checked
 * now; the pieces no segment rebuilt are checked, for two slots kept; and the
 * new image is read back against new_crc. */
static brenvik_result finish_delta_stream(brenvik_context *ctx, brenvik_stream *stream)
{
    delta_run *r = run_in(ctx);
    brenvik_result result = BRENVIK_OK;
    if (stream->phase != PHASE_END) {
        return stream->received < DELTA_HEADER_SIZE ? BRENVIK_E_HEADER_INCOMPLETE : BRENVIK_E_PACKAGE_LENGTH;
    }
    r->ctx = ctx;
    if (ctx->report.delta.segment_count == 0u) {
        result = check_base(r, false);
    }
    if (result == BRENVIK_OK) {
        result = take_unchanged_pieces(r, ctx->report.delta.mode == BRENVIK_TWO_SLOTS);
    }
    return result != BRENVIK_OK ? result : check_new_image(r);
}

/*
 * Signed packages: a signature file holds a statement of what its owner signs
 * (the package's kind, length and SHA-256, the old and new images' lengths
 * and CRCs, a version and the key's id) and the signature of those bytes.
 */
#define STATEMENT_MAGIC 0x42524E53u /* "BRNS" */
#define STATEMENT_FORMAT 1u
#define STATEMENT_FORMAT_OFFSET 4u
#define STATEMENT_KIND 8u
#define STATEMENT_PACKAGE_LENGTH 12u
#define STATEMENT_SHA256 16u
#define STATEMENT_OLD_LENGTH 48u
#define STATEMENT_NEW_LENGTH 56u
#define STATEMENT_NEW_CRC 60u
#define STATEMENT_VERSION 64u
/* The package's first bytes, which hold the image fields of either kind's
 * header that a statement repeats: up to the delta kind's new_crc, its fifth
 * field. */
#define SIGNED_HEADER_BYTES (DELTA_FIELDS_OFFSET + 4u * 5u)

/* The SHA-256's state lives at the end of the work buffer (aligned to 4),
 * the package's first bytes before it: the stack stays as deep as without a
 * signature. The rest takes the package's bytes as they are hashed, and then
 * the digest. */
static brenvik_sha256 *sha256_in(const brenvik_context *ctx)
{
    uint8_t *end = ctx->buffer + ctx->buffer_size;
    return (brenvik_sha256 *)(void *)(end - sizeof(brenvik_sha256) - ((uintptr_t)end & 3u));
}

static uint8_t *signed_header_in(const brenvik_context *ctx)
{
    return (uint8_t *)sha256_in(ctx) - SIGNED_HEADER_BYTES;
}

/* Hashes the whole stored package into the buffer's start, and keeps its
 * first bytes (0 past its end). */
static brenvik_result hash_package(brenvik_context *ctx)
{
    brenvik_sha256 *sha = sha256_in(ctx);
    uint8_t *header = signed_header_in(ctx);
    const uint32_t room = (uint32_t)(header - ctx->buffer);
    brenvik_result result = BRENVIK_OK;
    uint32_t at;
    uint32_t length;
    memset(header, 0, SIGNED_HEADER_BYTES);
    brenvik_sha256_init(sha);
    for (at = 0; result == BRENVIK_OK && at < ctx->package_length; at += length) {
        length = smaller(room, ctx->package_length - at);
        result = read_buffer(ctx, FROM_PACKAGE, at, length);
        if (at == 0u) {
            memcpy(header, ctx->buffer, smaller(length, SIGNED_HEADER_BYTES));
        }
        brenvik_sha256_update(sha, ctx->buffer, length);
    }
    brenvik_sha256_final(sha, ctx->buffer);
    return result;
}

/* What the library found for a statement's field at offset, but the SHA-256:
 * the package's magic and length; the old image's length (the block kind's
 * header does not give it: the slot's image is slot_image_length bytes); the
 * new image's length and CRC from the header. */
static uint32_t found_field(const brenvik_context *ctx, const uint8_t *header, uint32_t offset)
{
    const bool delta = get_big_endian(header) == DELTA_MAGIC;
    const uint32_t image_fields =
        delta ? DELTA_FIELDS_OFFSET + (uint32_t)offsetof(brenvik_delta_header, new_length)
              : HEADER_FIELDS_OFFSET + (uint32_t)offsetof(brenvik_header, n_file_len);
    if (offset == STATEMENT_KIND) {
        return get_big_endian(header);
    }
    if (offset == STATEMENT_PACKAGE_LENGTH) {
        return ctx->package_length;
    }
    if (offset == STATEMENT_OLD_LENGTH) {
        return delta ? get_big_endian(header + DELTA_FIELDS_OFFSET) : ctx->slot_image_length;
    }
    return get_big_endian(header + image_fields + (offset - STATEMENT_NEW_LENGTH));
}

/* The statement offset of its first field that differs from what the library
 * found, or 0 where none does. old_crc is left to the signature alone: the
 * slot gives it back only until the first write, and an apply cut short must
 * be able to go on. */
static uint32_t statement_mismatch(const brenvik_context *ctx, const uint8_t *statement)
{
    static const uint8_t fields[] = {STATEMENT_KIND, STATEMENT_PACKAGE_LENGTH, STATEMENT_OLD_LENGTH,
                                     STATEMENT_NEW_LENGTH, STATEMENT_NEW_CRC};
    const uint8_t *header = signed_header_in(ctx);
    uint32_t first = BRENVIK_STATEMENT_BYTES;
    uint32_t index;
    for (index = 0; index < sizeof fields; ++index) {
        if (get_big_endian(statement + fields[index]) != found_field(ctx, header, fields[index])
            && fields[index] < first) {
            first = fields[index];
        }
    }
    for (index = 0; index < BRENVIK_SHA256_DIGEST_BYTES; ++index) {
        if (statement[STATEMENT_SHA256 + index] != ctx->buffer[index] && STATEMENT_SHA256 < first) {
            first = STATEMENT_SHA256;
        }
    }
    return first == BRENVIK_STATEMENT_BYTES ? 0u : first;
}

/* The signature's checks, in the order docs/FORMAT.md gives them, before
 * anything of the package is read but to hash it: a signature is there, it
 * is a statement of format 1 and a signature, the platform accepts the
 * signature, the statement is about this package, and its version is not
 * below the minimum. */
static brenvik_result check_signature(brenvik_context *ctx)
{
    const uint8_t *file = ctx->signature;
    uint32_t kind;
    uint32_t mismatch;
    int refused;
    brenvik_result result;
    if (file == NULL || ctx->signature_length == 0u) {
        return BRENVIK_E_NO_SIGNATURE;
    }
    if (ctx->signature_length != BRENVIK_SIGNATURE_FILE_BYTES) {
        return BRENVIK_E_SIGNATURE_FORMAT;
    }
    kind = get_big_endian(file + STATEMENT_KIND);
    if (get_big_endian(file) != STATEMENT_MAGIC
        || get_big_endian(file + STATEMENT_FORMAT_OFFSET) != STATEMENT_FORMAT
        || (kind != BLOCK_MAGIC && kind != DELTA_MAGIC)) {
        return BRENVIK_E_SIGNATURE_FORMAT;
    }
    refused = ctx->verify_signature(ctx->verify_user, file, BRENVIK_STATEMENT_BYTES,
                                    file + BRENVIK_STATEMENT_BYTES, BRENVIK_SIGNATURE_BYTES);
    if (refused != 0) {
        return callback_failed(ctx, refused, BRENVIK_E_SIGNATURE_REFUSED, BRENVIK_NO_RECORD, 0);
    }
    result = hash_package(ctx);
    if (result != BRENVIK_OK) {
        return result;
    }
    mismatch = statement_mismatch(ctx, file);
    if (mismatch != 0u) {
        return fail_at(ctx, BRENVIK_E_STATEMENT_MISMATCH, BRENVIK_NO_RECORD, mismatch);
    }
    ctx->report.signed_version = get_big_endian(file + STATEMENT_VERSION);
    return ctx->report.signed_version < ctx->minimum_version ? BRENVIK_E_MINIMUM_VERSION : BRENVIK_OK;
}

/* Takes the context over for an operation (see prepare), and with
 * verify_signature makes the signature's checks before anything else: a
 * stored package's, or a stream's refusal, since a stream writes each record
 * or segment as it comes, long before the package's last byte, over which
 * the signature's hash goes, arrives. Called by both kinds of operation, and
 * so not merged into either: its frame is gone before theirs grow deep. */
static brenvik_result begin(brenvik_context *ctx, walk_mode mode, const brenvik_stream *stream)
{
    const brenvik_result result = prepare(ctx, mode, stream);
    if (result != BRENVIK_OK || ctx->verify_signature == NULL) {
        return result;
    }
    return stream != NULL ? BRENVIK_E_SIGNED_STREAM : check_signature(ctx);
}

/* A stored package, up to what the mode asks for: the package alone; then
 * against the slot; then applied and read back. Each step only after the
 * one before it has passed. */
static brenvik_result run_stored(brenvik_context *ctx, walk_mode mode)
{
    brenvik_walk walk;
    brenvik_result result = begin(ctx, mode, NULL);
    /* The magic tells the kind; a package too short for one is the block
     * kind's to refuse. */
    if (result == BRENVIK_OK && ctx->package_length >= MAGIC_SIZE) {
        result = read_buffer(ctx, FROM_PACKAGE, 0, MAGIC_SIZE);
        if (result == BRENVIK_OK && get_big_endian(ctx->buffer) == DELTA_MAGIC) {
            ctx->report.kind = BRENVIK_KIND_DELTA;
            return run_delta_stored(ctx, mode);
        }
    }
    if (result == BRENVIK_OK) {
        result = check_stored_package(ctx, &walk);
    }
    if (mode == MODE_CHECK || result != BRENVIK_OK) {
        return result;
    }
    result = check_slot_capacity(ctx);
    if (result == BRENVIK_OK) {
        result = walk_records(ctx, &walk, MODE_FIT);
    }
    if (result == BRENVIK_OK) {
        result = image_verdict(ctx, &walk, walk.image_crc, BRENVIK_E_WRONG_BASE_IMAGE);
    }
    if (mode == MODE_FIT || !brenvik_succeeded(result)) {
        return result;
    }
    result = walk_records(ctx, &walk, MODE_WRITE);
    return result != BRENVIK_OK ? result : check_written_image(ctx, &walk);
}

brenvik_result brenvik_check_package(brenvik_context *ctx)
{
    return run_stored(ctx, MODE_CHECK);
}

brenvik_result brenvik_check_slot(brenvik_context *ctx)
{
    return run_stored(ctx, MODE_FIT);
}

brenvik_result brenvik_apply(brenvik_context *ctx)
{
    return run_stored(ctx, MODE_WRITE);
}

/* After taken records: the next piece is a record header, or nothing. */
static brenvik_result expect_record(brenvik_context *ctx, brenvik_stream *stream, uint32_t taken)
{
    stream->unit = taken < ctx->report.header.diff_num ? RECORD_HEADER_SIZE : 0u;
    return check_record_start(ctx, taken, stream->received, stream->left);
}

/* Every record takes a 16-byte header and at least one data byte, so the
 * record area cannot hold more than that many records. A stored package's
 * walk finds this out before writing; a stream must know it from the header,
 * before its first write, and so that the progress total cannot wrap. */
static brenvik_result check_record_room(const brenvik_header *header)
{
    if (header->diff_num > header->diff_block_len / RECORD_HEADER_SIZE
        || header->diff_block_len - header->diff_num * RECORD_HEADER_SIZE < header->diff_num) {
        return BRENVIK_E_RECORD_COUNT;
    }
    return BRENVIK_OK;
}

static brenvik_result take_stream_header(brenvik_context *ctx, brenvik_stream *stream)
{
    brenvik_result result = check_header_frame(ctx);
    if (result == BRENVIK_OK) {
        result = check_header_fields(ctx);
    }
    if (result == BRENVIK_OK) {
        result = check_record_room(&ctx->report.header);
    }
    if (result == BRENVIK_OK) {
        result = check_slot_capacity(ctx);
    }
    stream->left = ctx->report.header.diff_block_len;
    return result != BRENVIK_OK ? result : expect_record(ctx, stream, 0);
}

/* The record's length tells how many bytes to collect; the rest of its header
 * is checked with its data, before anything is written. */
static brenvik_result take_stream_record_header(brenvik_context *ctx, brenvik_stream *stream)
{
    decode_fields(&stream->record, ctx->buffer, RECORD_FIELD_COUNT);
    stream->unit = stream->record.length;
    if (stream->unit == 0u || stream->unit > stream->left) {
        return BRENVIK_E_RECORD_BOUNDS;
    }
    return stream->unit > ctx->buffer_size ? BRENVIK_E_RECORD_TOO_LARGE : BRENVIK_OK;
}

/* A whole record's data is in the buffer: everything that can be known about
 * it and about what follows is checked before it is written. */
static brenvik_result take_stream_record(brenvik_context *ctx, brenvik_stream *stream)
{
    brenvik_walk *walk = &stream->walk;
    const brenvik_record *record = &stream->record;
    const uint32_t data_left = stream->left + record->length;
    brenvik_result result = take_record(ctx, walk, MODE_CHECK, record, 0, data_left);
    if (result == BRENVIK_OK) {
        result = expect_record(ctx, stream, walk->index + 1u);
    }
    if (result == BRENVIK_OK) {
        result = check_covered(ctx, walk->next_free, record->offset);
    }
    if (result == BRENVIK_OK && stream->unit == 0u) {
        result = check_covered(ctx, record->offset + record->length, ctx->report.header.n_file_len);
    }
    if (result == BRENVIK_OK) {
        result = take_record(ctx, walk, MODE_WRITE, record, 0, data_left);
    }
    record_taken(walk, record);
    stream->record.length = 0;
    return result;
}

/* The piece being collected is whole in the buffer. */
static brenvik_result take_stream_unit(brenvik_context *ctx, brenvik_stream *stream)
{
    if (ctx->report.kind == BRENVIK_KIND_DELTA) {
        return take_delta_unit(ctx, stream);
    }
    if (stream->received == HEADER_SIZE) {
        return get_big_endian(ctx->buffer) == DELTA_MAGIC ? start_delta_stream(ctx, stream)
                                                          : take_stream_header(ctx, stream);
    }
    stream->area_crc = brenvik_crc32(stream->area_crc, ctx->buffer, stream->unit);
    stream->left -= stream->unit;
    return stream->record.length == 0u ? take_stream_record_header(ctx, stream)
                                       : take_stream_record(ctx, stream);
}

brenvik_result brenvik_stream_start(brenvik_context *ctx, brenvik_stream *stream)
{
    start_walk(&stream->walk);
    stream->record.length = 0;
    stream->received = 0;
    stream->left = 0;
    stream->unit = HEADER_SIZE;
    stream->fill = 0;
    stream->at = 0;
    stream->area_crc = 0;
    stream->phase = 0;
    stream->result = begin(ctx, MODE_WRITE, stream);
    return stream->result;
}

/* What the stream has come to. Its header and the bytes it has collected
 * live in its context: once another call has taken the context over, the
 * stream ends, and leaves the context to that call. */
static brenvik_result stream_result(const brenvik_context *ctx, brenvik_stream *stream)
{
    if (stream->result == BRENVIK_OK && ctx->report.stream != stream) {
        stream->result = BRENVIK_E_STREAM_INTERRUPTED;
    }
    return stream->result;
}

brenvik_result brenvik_stream_push(brenvik_context *ctx, brenvik_stream *stream, const uint8_t *data,
                                   size_t length)
{
    while (stream_result(ctx, stream) == BRENVIK_OK && length > 0u) {
        uint32_t take = stream->unit - stream->fill;
        uint32_t index;
        if (stream->unit == 0u) {
            stream->result = BRENVIK_E_PACKAGE_LENGTH;
            break;
        }
        if (length < take) {
            take = (uint32_t)length;
        }
        for (index = 0; index < take; ++index) {
            ctx->buffer[stream->at + stream->fill + index] = data[index];
        }
        data += take;
        length -= take;
        stream->fill += take;
        stream->received += take;
        if (stream->fill == stream->unit) {
            stream->fill = 0;
            stream->result = take_stream_unit(ctx, stream);
        }
    }
    return stream->result;
}

brenvik_result brenvik_stream_finish(brenvik_context *ctx, brenvik_stream *stream)
{
    if (stream_result(ctx, stream) != BRENVIK_OK) {
        return stream->result;
    }
    clear_error(ctx);
    if (ctx->report.kind == BRENVIK_KIND_DELTA) {
        stream->result = finish_delta_stream(ctx, stream);
    } else if (stream->unit != 0u) {
        stream->result =
            stream->received < HEADER_SIZE ? BRENVIK_E_HEADER_INCOMPLETE : BRENVIK_E_PACKAGE_LENGTH;
    } else if (stream->area_crc != ctx->report.header.diff_block_crc) {
        stream->result = BRENVIK_E_RECORD_AREA_CRC;
    } else {
        stream->result = check_written_image(ctx, &stream->walk);
    }
    return stream->result;
}
