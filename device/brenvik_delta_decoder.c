/*
 * The delta kind's decoder: an adaptive binary range decoder over each
 * segment's coded bytes, the instructions it decodes (literals, copies from
 * the window of bytes just made, copies from the old image with byte
 * corrections), and the relocation of Thumb-2 branches and pointers in
 * copied code. It reads the old image and writes its output through the
 * run's areas; brenvik_delta.c decides what each segment's pass does.
 */
#include "brenvik_delta_run.h"

#if !BRENVIK_DELTA
#error "brenvik_delta_decoder.c is the delta kind: leave it out of a build with BRENVIK_DELTA 0"
#endif

/* What the op before was, the context of the next op's first decision. */
enum op_kind { OP_OLD_COPY, OP_LITERALS, OP_WINDOW_COPY, OP_NONE_YET };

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

/* The adaptive binary range decoder: each segment's coded bytes are one
 * stream, read five bytes ahead; bytes past them read as 0. */
static uint8_t next_coded(delta_run *r)
{
    decoder *d = &r->d;
    if (d->buffered == 0u && d->unread != 0u) {
        const uint32_t piece = smaller(d->unread, r->parts.in_size);
        note(r, brenvik_flash(r->ctx, AREA_PACKAGE, ACCESS_READ, d->unread_at, r->parts.in, piece));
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

/* Hands the output gathered so far on to the CRC and, when writing, to flash;
 * a segment whose output ended with a full part has nothing left to write. */
static void flush_output(delta_run *r)
{
    decoder *d = &r->d;
    d->crc = brenvik_crc32(d->crc, r->parts.out, d->out_fill);
    if (d->mode == RUN_WRITE && r->failure == BRENVIK_OK && d->out_fill != 0u) {
        note(r, brenvik_flash(r->ctx, r->output, ACCESS_WRITE, d->start + d->flushed, r->parts.out,
                              d->out_fill));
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
        brenvik_delta_read_tables(r, r->map_bytes + middle * RELOCATION_SIZE, entry, 4u);
        if (brenvik_get_big_endian(entry) <= old_offset) {
            low = middle + 1u;
        } else {
            high = middle;
        }
    }
    if (low == 0u
        || brenvik_delta_read_tables(r, r->map_bytes + (low - 1u) * RELOCATION_SIZE, entry, RELOCATION_SIZE)
               != BRENVIK_OK
        || old_offset - brenvik_get_big_endian(entry) >= brenvik_get_big_endian(entry + 4)) {
        return false;
    }
    *moved = old_offset + brenvik_get_big_endian(entry + 8);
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
        note(r, brenvik_flash(r->ctx, inside ? AREA_SCRATCH : AREA_SLOT, ACCESS_READ,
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
            note(r, brenvik_flash(r->ctx, r->output, ACCESS_READ, s->new_start + s->loaded, chunk + kept,
                                  count));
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
    if (old_offset < 0 || !brenvik_delta_marked_range(r, offset, count)) {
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
            /* The ones before it move down by one, written out: a loop of
             * overlapping moves is one a compiler may make a call to memmove
             * of, which the library does not take from the C library. */
            if (index == 2u) {
                repeats[2] = repeats[1];
            }
            if (index != 0u) {
                repeats[1] = repeats[0];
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
brenvik_result brenvik_delta_decode_segment(delta_run *r, run_mode mode, bool own_from_scratch)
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
    if (streamed(r)) {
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
        return brenvik_fail_at(r->ctx, BRENVIK_E_INSTRUCTIONS, s->number, s->position);
    }
    return BRENVIK_OK;
}
