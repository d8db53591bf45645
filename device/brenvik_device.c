/*
 * Brenvik device library: the package checks, the fit check against the slot,
 * the in-place apply and the stream parser. See brenvik_device.h for the
 * contract of each public function and docs/DEVICE.md for porting.
 */
#include "brenvik_device.h"

#include <stdbool.h>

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

static bool succeeded(brenvik_result result)
{
    return result == BRENVIK_OK || result == BRENVIK_UNCONFIRMED;
}

static brenvik_result fail_at(brenvik_context *ctx, brenvik_result result, uint32_t record, uint32_t offset)
{
    ctx->error_record = record;
    ctx->error_offset = offset;
    return result;
}

/* A failure that is not about one record names what failed by itself. */
static void clear_error(brenvik_context *ctx)
{
    ctx->error_record = BRENVIK_NO_RECORD;
    ctx->error_offset = 0;
}

/* Checks that the caller gave what the operation needs, and clears the
 * results. Every operation takes the context over: a stream (NULL for a
 * stored package) keeps its state there, and one that used the context
 * before finds out at its next call. */
static brenvik_result prepare(brenvik_context *ctx, walk_mode mode, const brenvik_stream *stream)
{
    ctx->block_size = 0;
    ctx->written = 0;
    ctx->touched = false;
    ctx->stream = stream;
    clear_error(ctx);
    /* A power of two clears its lowest set bit to 0, and so does 0. */
    if (ctx->buffer == NULL || ctx->buffer_size < BRENVIK_MIN_BUFFER
        || (stream == NULL && ctx->read_package == NULL) || (ctx->erase_unit & (ctx->erase_unit - 1u)) != 0u
        || (mode != MODE_CHECK && (ctx->read_slot == NULL || ctx->slot_image_length > ctx->slot_capacity))
        || (mode == MODE_WRITE && ctx->write_slot == NULL)) {
        return BRENVIK_E_BAD_CONTEXT;
    }
    return BRENVIK_OK;
}

/* Reads length bytes (at most the buffer's size) into the buffer. */
static brenvik_result read_buffer(brenvik_context *ctx, source from, uint32_t offset, uint32_t length)
{
    const int failed = from == FROM_PACKAGE
                           ? ctx->read_package(ctx->package_user, offset, ctx->buffer, length)
                           : ctx->read_slot(ctx->slot_user, offset, ctx->buffer, length);
    if (failed != 0) {
        return fail_at(ctx, from == FROM_PACKAGE ? BRENVIK_E_PACKAGE_READ : BRENVIK_E_SLOT_READ,
                       ctx->error_record, offset);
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
    brenvik_header *header = &ctx->header;
    if (get_big_endian(bytes) != 0x42524E56u) { /* "BRNV" */
        return BRENVIK_E_MAGIC;
    }
    if (brenvik_crc32(0, bytes, HEADER_CRC_OFFSET) != get_big_endian(bytes + HEADER_CRC_OFFSET)) {
        return BRENVIK_E_HEADER_CRC;
    }
    decode_fields(header, bytes + HEADER_FIELDS_OFFSET, HEADER_FIELD_COUNT);
    return BRENVIK_OK;
}

static brenvik_result check_header_fields(brenvik_context *ctx)
{
    const brenvik_header *header = &ctx->header;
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
    if (ctx->header.n_file_len > ctx->slot_capacity) {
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
    ctx->error_record = taken;
    ctx->error_offset = position;
    if (taken == ctx->header.diff_num) {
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
    const uint32_t image_length = ctx->header.n_file_len;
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
    const bool tail =
        (ends_area || walk->index + 1u == ctx->header.diff_num) && end == ctx->header.n_file_len;
    uint32_t size = walk->block_size;
    if (size == 0u) {
        size = block_size_for(record->length);
        if (size == record->length) {
            walk->block_size = size;
            ctx->block_size = size;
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
        && ((record->offset | (end == ctx->header.n_file_len ? 0u : end)) & (ctx->erase_unit - 1u)) != 0u) {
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
    const brenvik_header *header = &ctx->header;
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
    ctx->touched = true;
    if (ctx->erase_slot != NULL && ctx->erase_slot(ctx->slot_user, record->offset, record->length) != 0) {
        return fail_at(ctx, BRENVIK_E_SLOT_ERASE, walk->index, record->offset);
    }
    return BRENVIK_OK;
}

/* Takes length bytes of record data in the buffer, for image offset at, into
 * the image CRC or the slot. */
static brenvik_result emit(brenvik_context *ctx, brenvik_walk *walk, walk_mode mode, uint32_t at,
                           uint32_t length)
{
    /* Wraps round for an offset past 372: then far above any record's length. */
    if (HEADER_WORDS_OFFSET - at < length) {
        walk->blanked = 1u;
    }
    restore_header_words(ctx, at, length);
    if (mode == MODE_FIT) {
        walk->image_crc = brenvik_crc32(walk->image_crc, ctx->buffer, length);
        return BRENVIK_OK;
    }
    if (ctx->write_slot(ctx->slot_user, at, ctx->buffer, length) != 0) {
        return fail_at(ctx, BRENVIK_E_SLOT_WRITE, walk->index, at);
    }
    ctx->written += length;
    if (ctx->progress != NULL) {
        ctx->progress(ctx->progress_user, ctx->written,
                      ctx->header.diff_block_len - ctx->header.diff_num * RECORD_HEADER_SIZE);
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
           && walk->index < ctx->header.diff_num) {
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
    return take_gap(ctx, walk, mode, ctx->header.n_file_len);
}

/* The image's CRC against file_crc, which cannot be known when a record
 * carried bytes 372 to 383 as 0xFF and the header does not give them. */
static brenvik_result image_verdict(brenvik_context *ctx, const brenvik_walk *walk, uint32_t crc,
                                    brenvik_result mismatch)
{
    if (crc == ctx->header.file_crc) {
        return BRENVIK_OK;
    }
    if (walk->blanked && ctx->header.ui_crc == ctx->header.file_crc) {
        return BRENVIK_UNCONFIRMED;
    }
    return mismatch;
}

/* Reads the slot back over the new image's length. */
static brenvik_result check_written_image(brenvik_context *ctx, const brenvik_walk *walk)
{
    uint32_t crc = 0;
    const brenvik_result result = crc_range(ctx, FROM_SLOT, 0, ctx->header.n_file_len, &crc);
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
    if (result == BRENVIK_OK && ctx->package_length - HEADER_SIZE != ctx->header.diff_block_len) {
        result = BRENVIK_E_PACKAGE_LENGTH;
    }
    if (result == BRENVIK_OK) {
        result = crc_range(ctx, FROM_PACKAGE, HEADER_SIZE, ctx->package_length, &area_crc);
    }
    if (result == BRENVIK_OK && area_crc != ctx->header.diff_block_crc) {
        result = BRENVIK_E_RECORD_AREA_CRC;
    }
    if (result == BRENVIK_OK) {
        result = check_header_fields(ctx);
    }
    return result != BRENVIK_OK ? result : walk_records(ctx, walk, MODE_CHECK);
}

/* A stored package, up to what the mode asks for: the package alone; then
 * against the slot; then applied and read back. Each step only after the
 * one before it has passed. */
static brenvik_result run_stored(brenvik_context *ctx, walk_mode mode)
{
    brenvik_walk walk;
    brenvik_result result = prepare(ctx, mode, NULL);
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
    if (mode == MODE_FIT || !succeeded(result)) {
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
    stream->unit = taken < ctx->header.diff_num ? RECORD_HEADER_SIZE : 0u;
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
        result = check_record_room(&ctx->header);
    }
    if (result == BRENVIK_OK) {
        result = check_slot_capacity(ctx);
    }
    stream->left = ctx->header.diff_block_len;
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
        result = check_covered(ctx, record->offset + record->length, ctx->header.n_file_len);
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
    if (stream->received == HEADER_SIZE) {
        return take_stream_header(ctx, stream);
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
    stream->area_crc = 0;
    stream->result = prepare(ctx, MODE_WRITE, stream);
    return stream->result;
}

/* What the stream has come to. Its header and the bytes it has collected
 * live in its context: once another call has taken the context over, the
 * stream ends, and leaves the context to that call. */
static brenvik_result stream_result(const brenvik_context *ctx, brenvik_stream *stream)
{
    if (stream->result == BRENVIK_OK && ctx->stream != stream) {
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
            ctx->buffer[stream->fill + index] = data[index];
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
    if (stream->unit != 0u) {
        stream->result =
            stream->received < HEADER_SIZE ? BRENVIK_E_HEADER_INCOMPLETE : BRENVIK_E_PACKAGE_LENGTH;
    } else if (stream->area_crc != ctx->header.diff_block_crc) {
        stream->result = BRENVIK_E_RECORD_AREA_CRC;
    } else {
        stream->result = check_written_image(ctx, &stream->walk);
    }
    return stream->result;
}
