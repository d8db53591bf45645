/*
 * Brenvik device library: SHA-256, for checking a signed package's digest.
 *
 * C99, freestanding, no allocation, no static state: the caller owns the
 * context, and a message may arrive in pieces of any length (one update call
 * per piece). The digest of the same bytes is the same however they are cut.
 */
#ifndef BRENVIK_SHA256_H
#define BRENVIK_SHA256_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes in a digest. */
#define BRENVIK_SHA256_DIGEST_BYTES 32u

/* The state of one digest in progress; its fields are the library's own. */
typedef struct brenvik_sha256 {
    uint32_t state[8];
    /* Message bytes hashed so far, below 2^32 and above it. */
    uint32_t length_low;
    uint32_t length_high;
    /* The block being gathered, and how many of its bytes are there. */
    uint8_t block[64];
    uint32_t block_used;
} brenvik_sha256;

/* Starts a digest of an empty message in context. */
void brenvik_sha256_init(brenvik_sha256 *context);

/* Hashes length bytes at data after those hashed before. */
void brenvik_sha256_update(brenvik_sha256 *context, const void *data, size_t length);

/* Writes the digest of every byte hashed since init to digest (32 bytes), and
 * starts context afresh, as init does, for the next message. */
void brenvik_sha256_final(brenvik_sha256 *context, uint8_t digest[BRENVIK_SHA256_DIGEST_BYTES]);

#ifdef __cplusplus
}
#endif

#endif
