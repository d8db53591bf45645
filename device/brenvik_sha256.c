/*
 * Brenvik device library: SHA-256 as FIPS 180-4 defines it, small rather than
 * fast: one round loop, and a 16-word message schedule kept as a ring.
 */
#include "brenvik_sha256.h"

/* The compression step consumes exactly this many bytes at a time. update gathers partial input in
   context->block until it reaches this size. final pads the last block out to it. */
#define BLOCK_BYTES 64u
/* Where the message's length in bits goes in the last block. */
#define LENGTH_FIELD_OFFSET 56u

/* The first 32 bits of the fractional parts of the cube roots of the first 64 primes. */
static const uint32_t round_constants[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

/* Every call in this file passes a constant count between 2 and 25, so both shifts stay below 32
   and neither is undefined. */
static uint32_t rotate_right(uint32_t value, unsigned bits)
{
    return (value >> bits) | (value << (32u - bits));
}

/* The first byte is the most significant. Each byte is widened to uint32_t before shifting, so the
   shift by 24 never reaches the sign bit of an int. For example, bytes 01 02 03 04 give
   0x01020304. */
static uint32_t load_big_endian(const uint8_t *bytes)
{
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | (uint32_t)bytes[3];
}

/* The inverse of load_big_endian: 0x01020304 is stored as the bytes 01 02 03 04. */
static void store_big_endian(uint8_t *bytes, uint32_t value)
{
    bytes[0] = (uint8_t)(value >> 24);
    bytes[1] = (uint8_t)(value >> 16);
    bytes[2] = (uint8_t)(value >> 8);
    bytes[3] = (uint8_t)value;
}

/* The message schedule's word for round, from the ring of the last 16. */
static uint32_t schedule_word(uint32_t ring[16], const uint8_t *block, unsigned round)
{
    uint32_t word;
    /* Rounds 0 to 15 take the block's words directly. Later rounds combine the words 16, 15, 7 and
       2 rounds back, all still held in the ring. At round 20, ring[4] holds word 4, ring[5] word
       5, ring[13] word 13 and ring[2] word 18. The ring therefore needs calls in round order, 0 to
       63. */
    if (round < 16u) {
        word = load_big_endian(block + 4u * round);
    } else {
        const uint32_t back15 = ring[(round - 15u) & 15u];
        const uint32_t back2 = ring[(round - 2u) & 15u];
        word = ring[round & 15u] + ring[(round - 7u) & 15u]
               + (rotate_right(back15, 7) ^ rotate_right(back15, 18) ^ (back15 >> 3))
               + (rotate_right(back2, 17) ^ rotate_right(back2, 19) ^ (back2 >> 10));
    }
    /* The slot overwritten held the word from 16 rounds back, which no later round reads again. */
    ring[round & 15u] = word;
    return word;
}

static void compress(uint32_t state[8], const uint8_t *block)
{
    /* The ring starts uninitialised. Rounds 0 to 15 fill every slot before round 16 first reads
       one. */
    uint32_t ring[16];
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    unsigned round;
    for (round = 0; round < 64u; ++round) {
        const uint32_t t1 = h + (rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25))
                            + ((e & f) ^ (~e & g)) + round_constants[round]
                            + schedule_word(ring, block, round);
        const uint32_t t2 =
            (rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    /* The block's result is added back into the chaining state, so each block builds on every
       block before it. */
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

void brenvik_sha256_init(brenvik_sha256 *context)
{
    /* The first 32 bits of the fractional parts of the square roots of the first 8 primes. */
    static const uint32_t initial[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                        0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
    unsigned index;
    for (index = 0; index < 8u; ++index) {
        context->state[index] = initial[index];
    }
    context->length_low = 0;
    context->length_high = 0;
    context->block_used = 0;
}

void brenvik_sha256_update(brenvik_sha256 *context, const void *data, size_t length)
{
    const uint8_t *bytes = (const uint8_t *)data;
    const uint32_t low = (uint32_t)length;
    /* A 32-bit byte count that wraps is caught by comparison. For example, 0xFFFFFFF0 plus 0x20
       gives 0x10, which is below 0x20, so 1 is carried into length_high. */
    context->length_low += low;
    /* Two shifts, since one by 32 is undefined where size_t has 32 bits. */
    context->length_high += (uint32_t)((length >> 16) >> 16) + (context->length_low < low ? 1u : 0u);
    while (length > 0) {
        size_t take = BLOCK_BYTES - context->block_used;
        /* This path is taken only when no partial block is waiting; otherwise byte order would
           break. Here take is 64, because block_used is 0. */
        if (context->block_used == 0 && length >= BLOCK_BYTES) {
            /* Whole blocks straight from the caller's bytes, without a copy. */
            compress(context->state, bytes);
        } else {
            size_t index;
            if (take > length) {
                take = length;
            }
            for (index = 0; index < take; ++index) {
                context->block[context->block_used + index] = bytes[index];
            }
            context->block_used += (uint32_t)take;
            /* take was the smaller of the room left and the input left. A block that is still
               short therefore means all input is consumed, and returning skips nothing. */
            if (context->block_used < BLOCK_BYTES) {
                return;
            }
            compress(context->state, context->block);
            context->block_used = 0;
        }
        bytes += take;
        length -= take;
    }
}

void brenvik_sha256_final(brenvik_sha256 *context, uint8_t digest[BRENVIK_SHA256_DIGEST_BYTES])
{
    uint32_t used = context->block_used;
    unsigned index;
    /* There is always room for the 0x80 byte, because update never leaves block_used at 64. */
    context->block[used++] = 0x80u;
    /* An 8-byte length must fit after the padding. With block_used 55, the 0x80 byte lands at 55
       and used becomes 56, which fits. With block_used 56, used becomes 57, so an extra block is
       padded and compressed first. */
    if (used > LENGTH_FIELD_OFFSET) {
        while (used < BLOCK_BYTES) {
            context->block[used++] = 0;
        }
        compress(context->state, context->block);
        used = 0;
    }
    while (used < LENGTH_FIELD_OFFSET) {
        context->block[used++] = 0;
    }
    /* The length in bits, as a 64-bit big-endian number. */
    store_big_endian(context->block + LENGTH_FIELD_OFFSET,
                     context->length_high << 3 | context->length_low >> 29);
    /* The low word is the byte count times 8. The 3 bits shifted out go into the high word above,
       so 0x20000000 bytes give a high word of 1 and a low word of 0. */
    store_big_endian(context->block + LENGTH_FIELD_OFFSET + 4u, context->length_low << 3);
    compress(context->state, context->block);
    for (index = 0; index < 8u; ++index) {
        store_big_endian(digest + 4u * index, context->state[index]);
    }
    /* Resetting lets the same context start the next message without a separate init call. */
    brenvik_sha256_init(context);
}
