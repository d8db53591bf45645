/*
 * The block kind ("BRNV"): a 32-byte header and records, each the absolute
 * bytes of a block of the new image, laid over the slot in place. Its
 * checks, the fit check against the slot, the apply, and a stream's records.
 */
#include "brenvik_blocks.h"

#define HEADER_WORDS_OFFSET 372u
#define HEADER_WORDS_END 384u
#define MAX_IMAGE_LENGTH 0x7FFFFFFFu

/* The package header: the magic, six fields from diff_block_len on, and the
 * CRC of the bytes before it. */
#define HEADER_FIELDS_OFFSET 4u
#define HEADER_FIELD_COUNT 6u
#define HEADER_CRC_OFFSET 28u
#define RECORD_FIELD_COUNT 4u

/* brenvik_header and brenvik_record hold nothing but their uint32_t fields, in
 * the order the package stores them, so field i lies 4 * i bytes in. */
typedef char
    header_fields_are_packed[sizeof(brenvik_header) == HEADER_FIELD_COUNT * sizeof(uint32_t) ? 1 : -1];
typedef char
    record_fields_are_packed[sizeof(brenvik_record) == RECORD_FIELD_COUNT * sizeof(uint32_t) ? 1 : -1];
/* A signed statement's new image fields lie where the header gives them. */
typedef char new_image_fields_placed
    [BLOCKS_NEW_IMAGE_AT == HEADER_FIELDS_OFFSET + offsetof(brenvik_header, n_file_len) ? 1 : -1];

/* Reads length bytes (at most the buffer's size) into the buffer. */
static brenvik_result read_buffer(brenvik_context *ctx, area from, uint32_t offset, uint32_t length)
{
    return brenvik_flash(ctx, from, ACCESS_READ, offset, ctx->buffer, length);
}

/* Continues *crc over the bytes from at to end of the package or the slot. */
static brenvik_result crc_range(brenvik_context *ctx, area from, uint32_t at, uint32_t end, uint32_t *crc)
{
    return brenvik_flash_crc(ctx, from, at, end - at, ctx->buffer, ctx->buffer_size, crc);
}

/* Magic and header CRC of the 32 header bytes in the buffer; then decodes the
 * fields, which nothing trusts before the CRC has passed. */
static brenvik_result check_header_frame(brenvik_context *ctx)
{
    const uint8_t *bytes = ctx->buffer;
    brenvik_header *header = &ctx->report.header;
    if (brenvik_get_big_endian(bytes) != BLOCK_MAGIC) {
        return BRENVIK_E_MAGIC;
    }
    ctx->report.kind = BRENVIK_KIND_BLOCKS;
    if (brenvik_crc32(0, bytes, HEADER_CRC_OFFSET) != brenvik_get_big_endian(bytes + HEADER_CRC_OFFSET)) {
        return BRENVIK_E_HEADER_CRC;
    }
    brenvik_decode_fields(header, bytes + HEADER_FIELDS_OFFSET, HEADER_FIELD_COUNT);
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
        return brenvik_fail_at(ctx, BRENVIK_E_NOT_IN_OLD_IMAGE, BRENVIK_NO_RECORD, missing);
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
                                    : crc_range(ctx, AREA_SLOT, walk->next_free, end, &walk->image_crc);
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

/* Takes length bytes of record data in the buffer, for image offset at, into
 * the image CRC or the slot. A failing write names the record the report
 * names, which the walk keeps at the record being taken. */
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
    return brenvik_flash(ctx, AREA_SLOT, ACCESS_WRITE, at, ctx->buffer, length);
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
            result = read_buffer(ctx, AREA_PACKAGE, position + done, length);
        }
        /* The CRC is of the data as the record carries it, before emit restores anything. */
        crc = brenvik_crc32(crc, ctx->buffer, length);
        if (result == BRENVIK_OK && done + length == record->length) {
            result = check_record_crc(record, crc);
        }
        /* Right before the record's first write; the slot counts as touched
         * from the first erase or write call on, whether or not it succeeds. */
        if (result == BRENVIK_OK && mode == MODE_WRITE && done == 0u) {
            result = brenvik_flash(ctx, AREA_SLOT, ACCESS_ERASE, record->offset, NULL, record->length);
        }
        if (result == BRENVIK_OK && mode != MODE_CHECK) {
            result = emit(ctx, walk, mode, record->offset + done, length);
        }
    }
    return result != BRENVIK_OK ? result : check_block_size(ctx, walk, record, data_left == record->length);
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
    memset(walk, 0, sizeof *walk);
    while ((result = check_record_start(ctx, walk->index, position, end - position)) == BRENVIK_OK
           && walk->index < ctx->report.header.diff_num) {
        result = read_buffer(ctx, AREA_PACKAGE, position, RECORD_HEADER_SIZE);
        brenvik_decode_fields(&record, ctx->buffer, RECORD_FIELD_COUNT);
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
    brenvik_clear_error(ctx);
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
    const brenvik_result result = crc_range(ctx, AREA_SLOT, 0, ctx->report.header.n_file_len, &crc);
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
    result = read_buffer(ctx, AREA_PACKAGE, 0, HEADER_SIZE);
    if (result == BRENVIK_OK) {
        result = check_header_frame(ctx);
    }
    if (result == BRENVIK_OK && ctx->package_length - HEADER_SIZE != ctx->report.header.diff_block_len) {
        result = BRENVIK_E_PACKAGE_LENGTH;
    }
    if (result == BRENVIK_OK) {
        result = crc_range(ctx, AREA_PACKAGE, HEADER_SIZE, ctx->package_length, &area_crc);
    }
    if (result == BRENVIK_OK && area_crc != ctx->report.header.diff_block_crc) {
        result = BRENVIK_E_RECORD_AREA_CRC;
    }
    if (result == BRENVIK_OK) {
        result = check_header_fields(ctx);
    }
    return result != BRENVIK_OK ? result : walk_records(ctx, walk, MODE_CHECK);
}

brenvik_result brenvik_blocks_stored(brenvik_context *ctx, walk_mode mode)
{
    brenvik_walk walk;
    brenvik_result result = mode == MODE_WRITE && ctx->slot.write == NULL ? BRENVIK_E_BAD_CONTEXT
                                                                          : check_stored_package(ctx, &walk);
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

#if BRENVIK_STREAMS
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

brenvik_result brenvik_blocks_stream_header(brenvik_context *ctx, brenvik_stream *stream)
{
    brenvik_result result = ctx->slot.write == NULL ? BRENVIK_E_BAD_CONTEXT : check_header_frame(ctx);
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
    brenvik_decode_fields(&stream->record, ctx->buffer, RECORD_FIELD_COUNT);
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
    /* A failing erase or write names this record; once it is written, the
     * next record's checks name that one, as expect_record did. */
    if (result == BRENVIK_OK) {
        ctx->report.error_record = walk->index;
        result = take_record(ctx, walk, MODE_WRITE, record, 0, data_left);
    }
    record_taken(walk, record);
    if (result == BRENVIK_OK) {
        ctx->report.error_record = walk->index;
    }
    stream->record.length = 0;
    return result;
}

brenvik_result brenvik_blocks_stream_unit(brenvik_context *ctx, brenvik_stream *stream)
{
    stream->area_crc = brenvik_crc32(stream->area_crc, ctx->buffer, stream->unit);
    stream->left -= stream->unit;
    return stream->record.length == 0u ? take_stream_record_header(ctx, stream)
                                       : take_stream_record(ctx, stream);
}

brenvik_result brenvik_blocks_stream_finish(brenvik_context *ctx, brenvik_stream *stream)
{
    if (stream->unit != 0u) {
        return stream->received < HEADER_SIZE ? BRENVIK_E_HEADER_INCOMPLETE : BRENVIK_E_PACKAGE_LENGTH;
    }
    if (stream->area_crc != ctx->report.header.diff_block_crc) {
        return BRENVIK_E_RECORD_AREA_CRC;
    }
    return check_written_image(ctx, &stream->walk);
}
#endif
