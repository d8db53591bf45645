/*
 * The delta kind ("BRND"): a 72-byte header, the tables (the read map and
 * the relocation map), then segments that each rebuild a piece of the new
 * image from the old image through a range-coded instruction stream. Here
 * its checks, the slot's base, the passes that check and write the
 * segments in place or into a second slot, and a stream's segments; the
 * decoder is brenvik_delta_decoder.c. The decoder's probabilities, its
 * window and its work space live in the caller's buffer.
 */
#include "brenvik_delta_run.h"

#if !BRENVIK_DELTA
#error "brenvik_delta.c is the delta kind: leave it out of a build with BRENVIK_DELTA 0"
#endif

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

/* Continues *crc over length bytes of an area from offset. */
static brenvik_result area_crc(delta_run *r, area which, uint32_t offset, uint32_t length, uint32_t *crc)
{
    return brenvik_flash_crc(r->ctx, which, offset, length, r->io, r->io_size, crc);
}

/* Erases the erase units that length bytes from offset fill: each once. */
static brenvik_result erase_units(delta_run *r, area which, uint32_t offset, uint32_t length)
{
    const uint32_t unit = r->ctx->report.delta.erase_unit;
    brenvik_result result = BRENVIK_OK;
    uint32_t done;
    for (done = 0; result == BRENVIK_OK && done < length; done += unit) {
        result = brenvik_flash(r->ctx, which, ACCESS_ERASE, offset + done, NULL, unit);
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
        result = brenvik_flash(r->ctx, from, ACCESS_READ, from_offset + done, r->io, piece);
        copied = brenvik_crc32(copied, r->io, piece);
        if (result == BRENVIK_OK) {
            result = brenvik_flash(r->ctx, to, ACCESS_WRITE, to_offset + done, r->io, piece);
        }
    }
    if (result == BRENVIK_OK) {
        result = area_crc(r, to, to_offset, length, &held);
    }
    if (result == BRENVIK_OK && held != copied) {
        result = brenvik_fail_at(r->ctx, mismatch, r->ctx->report.error_record, to_offset);
    }
    return result;
}

/* Bytes of the tables (offset 0 is the read map's first), from the stream's
 * copy or from the stored package; a read that fails is noted. */
brenvik_result brenvik_delta_read_tables(delta_run *r, uint32_t offset, uint8_t *data, uint32_t length)
{
    brenvik_result result = BRENVIK_OK;
    if (streamed(r)) {
        memcpy(data, r->parts.tables + offset, length);
    } else {
        result = brenvik_flash(r->ctx, AREA_PACKAGE, ACCESS_READ, DELTA_HEADER_SIZE + offset, data, length);
        note(r, result);
    }
    return result;
}

/* Whether the read map marks an old unit. */
static bool unit_marked(delta_run *r, uint32_t unit)
{
    uint8_t byte = 0;
    return brenvik_delta_read_tables(r, unit >> 3, &byte, 1u) == BRENVIK_OK && bit_set(&byte, unit & 7u);
}

/* Whether count old bytes from offset lie in the old image, in marked units. */
bool brenvik_delta_marked_range(delta_run *r, uint32_t offset, uint32_t count)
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
    if (brenvik_crc32(0, bytes, DELTA_HEADER_CRC_OFFSET)
        != brenvik_get_big_endian(bytes + DELTA_HEADER_CRC_OFFSET)) {
        return BRENVIK_E_HEADER_CRC;
    }
    brenvik_decode_fields(h, bytes + DELTA_FIELDS_OFFSET, DELTA_FIELD_COUNT);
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
/* A signed statement's image fields lie where the header gives them. */
typedef char statement_fields_placed
    [DELTA_FIELDS_OFFSET + offsetof(brenvik_delta_header, old_length) == DELTA_OLD_LENGTH_AT
             && DELTA_FIELDS_OFFSET + offsetof(brenvik_delta_header, new_length) == DELTA_NEW_IMAGE_AT
         ? 1
         : -1];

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
        result = brenvik_delta_read_tables(r, at, bytes, RELOCATION_SIZE);
        if (result == BRENVIK_OK
            && (brenvik_get_big_endian(bytes + 4) == 0u || brenvik_get_big_endian(bytes) < end
                || brenvik_get_big_endian(bytes) > h->old_length
                || brenvik_get_big_endian(bytes + 4) > h->old_length - brenvik_get_big_endian(bytes))) {
            result = BRENVIK_E_TABLES;
        }
        end = brenvik_get_big_endian(bytes) + brenvik_get_big_endian(bytes + 4);
    }
    if (result == BRENVIK_OK && streamed(r)) {
        crc = brenvik_crc32(0, r->parts.tables, length);
    } else if (result == BRENVIK_OK) {
        result = area_crc(r, AREA_PACKAGE, DELTA_HEADER_SIZE, length, &crc);
    }
    if (result == BRENVIK_OK) {
        result = brenvik_delta_read_tables(r, length, bytes, CRC_SIZE);
    }
    return result != BRENVIK_OK || crc == brenvik_get_big_endian(bytes) ? result : BRENVIK_E_TABLES_CRC;
}

/* A segment's header, its first three fields in the order the package
 * stores them, and whether its coded bytes and CRC lie inside the package. */
static brenvik_result take_segment_header(delta_run *r, const uint8_t *bytes, uint32_t position,
                                          uint32_t number)
{
    segment *s = &r->segment;
    brenvik_decode_fields(s, bytes, 3u);
    s->flags = bytes[12];
    s->position = position;
    s->number = number;
    r->ctx->report.error_record = number;
    if (s->coded_length > r->ctx->report.delta.package_length - position - SEGMENT_FRAME) {
        return brenvik_fail_at(r->ctx, BRENVIK_E_SEGMENT_BOUNDS, number, position);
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
    return misplaced ? brenvik_fail_at(r->ctx, BRENVIK_E_SEGMENT_LAYOUT, s->number, s->position) : BRENVIK_OK;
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
        if (!brenvik_delta_marked_range(r, offset, length)) {
            result = r->failure != BRENVIK_OK
                         ? r->failure
                         : brenvik_fail_at(r->ctx, BRENVIK_E_UNCHANGED_PIECES, BRENVIK_NO_RECORD, offset);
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

/* The areas the package needs besides the slot, and room for its images;
 * writing in place, the slot's write. */
static brenvik_result check_areas(delta_run *r, bool writing)
{
    const brenvik_context *ctx = r->ctx;
    const brenvik_delta_header *h = &ctx->report.delta;
    const brenvik_area *target = &ctx->target;
    const brenvik_area *scratch = &ctx->scratch;
    if (writing && h->mode == BRENVIK_IN_PLACE && ctx->slot.write == NULL) {
        return BRENVIK_E_BAD_CONTEXT;
    }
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
    brenvik_clear_error(r->ctx);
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
    const bool keeps = streamed(r);
    brenvik_result result;
    if (keeps) {
        keep_model(r, false);
    }
    result = brenvik_delta_decode_segment(r, RUN_VERIFY, r->scratch_piece == s->index);
    if (result == BRENVIK_E_INSTRUCTIONS && (s->flags & SAVES_OWN_UNIT) != 0u
        && r->scratch_piece == NO_PIECE) {
        r->retry_piece = s->index;
        if (keeps) {
            keep_model(r, true);
            result = brenvik_delta_decode_segment(r, RUN_VERIFY, true);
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
        result = brenvik_delta_decode_segment(r, RUN_WRITE, saves);
    }
    if (result == BRENVIK_OK) {
        result = area_crc(r, r->output, offset, length, &crc);
    }
    return result != BRENVIK_OK || crc == s->output_crc
               ? result
               : brenvik_fail_at(r->ctx, BRENVIK_E_FINAL_CRC, s->number, s->position);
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
            result = brenvik_delta_decode_segment(r, RUN_REPLAY, false);
        } else if (result == BRENVIK_OK && (mode == RUN_VERIFY || (streamed(r) && !two_slots))) {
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
    brenvik_clear_error(r->ctx);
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
            return brenvik_fail_at(ctx, BRENVIK_E_SEGMENT_BOUNDS, number, position);
        }
        result = brenvik_flash(r->ctx, AREA_PACKAGE, ACCESS_READ, position, bytes, SEGMENT_HEADER_SIZE);
        if (result == BRENVIK_OK) {
            result = take_segment_header(r, bytes, position, number);
        }
        if (result == BRENVIK_OK && mode == RUN_CHECK) {
            result = area_crc(r, AREA_PACKAGE, position, SEGMENT_HEADER_SIZE + s->coded_length, &crc);
            if (result == BRENVIK_OK) {
                result = brenvik_flash(r->ctx, AREA_PACKAGE, ACCESS_READ,
                                       position + SEGMENT_HEADER_SIZE + s->coded_length, bytes, CRC_SIZE);
            }
            if (result == BRENVIK_OK && crc != brenvik_get_big_endian(bytes)) {
                result = brenvik_fail_at(ctx, BRENVIK_E_SEGMENT_CRC, number, position);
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
        result = brenvik_fail_at(ctx, BRENVIK_E_SEGMENT_COUNT, ctx->report.delta.segment_count, position);
    }
    return result;
}

/* Reads the new image back against new_crc. */
static brenvik_result check_new_image(delta_run *r)
{
    uint32_t crc = 0;
    brenvik_result result;
    brenvik_clear_error(r->ctx);
    result = area_crc(r, r->output, 0, r->ctx->report.delta.new_length, &crc);
    return result != BRENVIK_OK || crc == r->ctx->report.delta.new_crc ? result : BRENVIK_E_FINAL_CRC;
}

/* A stored delta package, up to what the mode asks for: the package alone;
 * then against the slot, every segment decoded in a first pass (run once
 * more from the start when a segment cut short needs its unit from the
 * scratch); then written in a second pass and read back. */
brenvik_result brenvik_delta_stored(brenvik_context *ctx, walk_mode mode)
{
    delta_run *r = run_in(ctx);
    brenvik_result result;
    if (ctx->package_length < DELTA_HEADER_SIZE) {
        return BRENVIK_E_HEADER_INCOMPLETE;
    }
    if (ctx->buffer_size < DELTA_HEADER_SIZE) {
        return BRENVIK_E_BUFFER_TOO_SMALL;
    }
    result = brenvik_flash(ctx, AREA_PACKAGE, ACCESS_READ, 0, ctx->buffer, DELTA_HEADER_SIZE);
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
    result = check_areas(r, mode == MODE_WRITE);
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

#if BRENVIK_STREAMS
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
brenvik_result brenvik_delta_stream_start(brenvik_context *ctx, brenvik_stream *stream)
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
        return left == 0u ? BRENVIK_OK
                          : brenvik_fail_at(r->ctx, BRENVIK_E_SEGMENT_COUNT, r->taken, stream->received);
    }
    collect(stream, r->ctx, r->parts.in, SEGMENT_HEADER_SIZE, PHASE_SEGMENT_HEADER);
    return left < SEGMENT_FRAME
               ? brenvik_fail_at(r->ctx, BRENVIK_E_SEGMENT_BOUNDS, r->taken, stream->received)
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
        result = brenvik_fail_at(ctx, BRENVIK_E_SEGMENT_COUNT, ctx->report.delta.segment_count, end);
    }
    if (result == BRENVIK_OK && SEGMENT_FRAME + s->coded_length > r->parts.in_size) {
        result = brenvik_fail_at(ctx, BRENVIK_E_RECORD_TOO_LARGE, s->number, s->position);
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
    if (brenvik_crc32(0, r->parts.in, covered) != brenvik_get_big_endian(r->parts.in + covered)) {
        return brenvik_fail_at(r->ctx, BRENVIK_E_SEGMENT_CRC, s->number, s->position);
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
brenvik_result brenvik_delta_stream_unit(brenvik_context *ctx, brenvik_stream *stream)
{
    delta_run *r = run_in(ctx);
    brenvik_result result;
    if (stream->phase == PHASE_HEADER) {
        result = take_delta_header(ctx, true);
        if (result == BRENVIK_OK) {
            collect(stream, ctx, r->parts.tables, r->tables_end - DELTA_HEADER_SIZE, PHASE_TABLES);
            result = check_areas(r, true);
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
brenvik_result brenvik_delta_stream_finish(brenvik_context *ctx, brenvik_stream *stream)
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
#endif
