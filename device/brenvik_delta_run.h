/*
 * What the delta kind's two files share (brenvik_delta.c, the checks and the
 * apply; brenvik_delta_decoder.c, the range decoder), and nothing else of the
 * library sees: the format's sizes, the model's layout, and the run's state
 * in the work buffer.
 */
#ifndef BRENVIK_DELTA_RUN_H
#define BRENVIK_DELTA_RUN_H

#include "brenvik_delta.h"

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

static inline bool bit_set(const uint8_t *bits, uint32_t index)
{
    return (((unsigned)bits[index >> 3] >> (index & 7u)) & 1u) != 0u;
}

static inline uint32_t piece_offset(const delta_run *r, uint32_t piece)
{
    return piece * r->ctx->report.delta.segment_bytes;
}

static inline uint32_t piece_length(const delta_run *r, uint32_t piece)
{
    return smaller(r->ctx->report.delta.segment_bytes,
                   r->ctx->report.delta.new_length - piece_offset(r, piece));
}

/* Whether the run is a stream's, which a build without streams never has. */
static inline bool streamed(const delta_run *r)
{
    return BRENVIK_STREAMS && r->stream;
}

/* Keeps the first failure of a callback met while decoding. */
static inline void note(delta_run *r, brenvik_result result)
{
    if (r->failure == BRENVIK_OK) {
        r->failure = result;
    }
}

/* Bytes of the tables (offset 0 is the read map's first), from the stream's
 * copy or from the stored package; a read that fails is noted. */
brenvik_result brenvik_delta_read_tables(delta_run *r, uint32_t offset, uint8_t *data, uint32_t length);

/* Whether count old bytes from offset lie in the old image, in units the
 * read map marks. */
bool brenvik_delta_marked_range(delta_run *r, uint32_t offset, uint32_t count);

/* Decodes the segment being taken as the mode asks (brenvik_delta_decoder.c);
 * VERIFY and WRITE then check its output against output_crc, WRITE writing
 * it to the run's output as it comes. A segment's failures name it. */
brenvik_result brenvik_delta_decode_segment(delta_run *r, run_mode mode, bool own_from_scratch);

#endif
