/*
 * The device library's SHA-256: the published examples of FIPS 180, the
 * empty message, messages around the 64-byte block (where the padding spills
 * into a second block or not) and a million 'a's, each hashed whole, a byte at
 * a time and cut at every point; then random messages against libsodium's
 * SHA-256, cut at random points.
 */
#include "brenvik_sha256.h"
#include "check.h"

#include <sodium.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A message of a text repeated, and its digest as sha256sum prints it. */
typedef struct known_digest {
    /* The name labels the test scope of every check for the row. The message is text copied
       repeats times, so its length is strlen(text) * repeats. */
    const char *name;
    const char *text;
    size_t repeats;
    /* Lowercase hex, because hex_of prints "%02x" and expect_digest compares with strcmp. */
    const char *digest;
} known_digest;

/* Order matters: test_context_starts_afresh_after_final takes known_digests[1] as the digest of
   "abc". */
static const known_digest known_digests[] = {
    {"empty message", "", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"FIPS 180 one block, \"abc\"", "abc", 1,
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"FIPS 180 two blocks, 448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"FIPS 180 896 bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrs"
     "t"
     "nopqrstu",
     1, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"55 'a's: padding fits the block", "a", 55,
     "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {"56 'a's: length spills into a second block", "a", 56,
     "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {"63 'a's", "a", 63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {"64 'a's: one whole block", "a", 64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {"65 'a's", "a", 65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    {"119 'a's", "a", 119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    {"120 'a's", "a", 120, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
    {"a million 'a's", "a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

/* Messages up to this long are also hashed cut at every point. */
#define CUT_EVERYWHERE_UP_TO 256u
/* Each round draws a message length from 0 to LONGEST_RANDOM_MESSAGE inclusive, which also sizes
   the buffer the messages are drawn into. */
#define RANDOM_MESSAGES 200u
#define LONGEST_RANDOM_MESSAGE 5000u

static void hex_of(const uint8_t digest[BRENVIK_SHA256_DIGEST_BYTES],
                   char hex[2 * BRENVIK_SHA256_DIGEST_BYTES + 1])
{
    /* Each byte becomes two hex characters, and each sprintf's terminating NUL is overwritten by
       the next one. The last byte's NUL lands at hex[64], which is why hex holds 2 * 32 + 1
       characters. */
    unsigned index;
    for (index = 0; index < BRENVIK_SHA256_DIGEST_BYTES; ++index) {
        sprintf(hex + 2 * index, "%02x", digest[index]);
    }
}

/* The digest of message hashed in pieces: the first cut bytes, then pieces of
 * at most piece bytes (the rest at once when piece is 0). */
static void digest_in_pieces(const uint8_t *message, size_t length, size_t cut, size_t piece,
                             uint8_t digest[BRENVIK_SHA256_DIGEST_BYTES])
{
    brenvik_sha256 context;
    /* The caller must keep cut at or below length. When cut equals length the loop is skipped, and
       when cut is 0 the first update is an empty one. */
    size_t done = cut;
    brenvik_sha256_init(&context);
    brenvik_sha256_update(&context, message, cut);
    while (done < length) {
        /* For example, length 10, cut 3 and piece 4 gives updates of 3, 4 and then 3 bytes,
           because the last piece is clamped to the 3 bytes left. */
        const size_t take = piece == 0 || piece > length - done ? length - done : piece;
        brenvik_sha256_update(&context, message + done, take);
        done += take;
    }
    brenvik_sha256_final(&context, digest);
}

static void expect_digest(const uint8_t *message, size_t length, size_t cut, size_t piece,
                          const char *expected)
{
    uint8_t digest[BRENVIK_SHA256_DIGEST_BYTES];
    char hex[2 * BRENVIK_SHA256_DIGEST_BYTES + 1];
    digest_in_pieces(message, length, cut, piece, digest);
    hex_of(digest, hex);
    EXPECT(strcmp(hex, expected) == 0, "first %zu bytes, then pieces of %zu: %s, expected %s", cut, piece,
           hex, expected);
}

static void test_known_digests(void)
{
    size_t index;
    for (index = 0; index < sizeof known_digests / sizeof known_digests[0]; ++index) {
        const known_digest *known = &known_digests[index];
        const size_t text_length = strlen(known->text);
        const size_t length = text_length * known->repeats;
        /* The extra byte keeps the request non-zero for a message of length 0. */
        uint8_t *message = malloc(length + 1);
        size_t repeat;
        size_t cut;
        test_scope("%s", known->name);
        for (repeat = 0; repeat < known->repeats; ++repeat) {
            memcpy(message + repeat * text_length, known->text, text_length);
        }
        /* The whole message is hashed at once, then a byte at a time, then in pieces of 4096, so
           that blocks are filled across update calls. */
        expect_digest(message, length, 0, 0, known->digest);
        expect_digest(message, length, 0, 1, known->digest);
        expect_digest(message, length, 0, 4096, known->digest);
        /* Cuts run from 1 to min(length, 256), with the rest hashed at once. For the million 'a's,
           only the first 256 cuts are tried. */
        for (cut = 1; cut <= length && cut <= CUT_EVERYWHERE_UP_TO; ++cut) {
            expect_digest(message, length, cut, 0, known->digest);
        }
        free(message);
    }
}

static void test_context_starts_afresh_after_final(void)
{
    brenvik_sha256 context;
    uint8_t digest[BRENVIK_SHA256_DIGEST_BYTES];
    char hex[2 * BRENVIK_SHA256_DIGEST_BYTES + 1];
    test_scope("a second message in the same context");
    brenvik_sha256_init(&context);
    /* 20 is the length of the text, without its NUL. */
    brenvik_sha256_update(&context, "something else first", 20);
    brenvik_sha256_final(&context, digest);
    /* No init comes before this: the check holds only if final leaves the context ready for a new
       message, as init does. */
    brenvik_sha256_update(&context, "abc", 3);
    brenvik_sha256_final(&context, digest);
    hex_of(digest, hex);
    EXPECT(strcmp(hex, known_digests[1].digest) == 0, "\"abc\" after another message: %s", hex);
}

static void test_random_messages_against_libsodium(void)
{
    /* The buffer is reused every round, and only its first length bytes are filled and hashed. */
    static uint8_t message[LONGEST_RANDOM_MESSAGE];
    unsigned round;
    for (round = 0; round < RANDOM_MESSAGES; ++round) {
        /* randombytes_uniform(n) returns 0 to n - 1, so lengths run from 0 to 5000 and include the
           empty message. */
        const size_t length = randombytes_uniform(LONGEST_RANDOM_MESSAGE + 1);
        const size_t cut = randombytes_uniform((uint32_t)length + 1);
        /* The piece is drawn from 1 to 200, never 0, so the second check always takes the
           piecewise path. */
        const size_t piece = 1 + randombytes_uniform(200);
        uint8_t reference[crypto_hash_sha256_BYTES];
        char expected[2 * BRENVIK_SHA256_DIGEST_BYTES + 1];
        randombytes_buf(message, length);
        /* libsodium's crypto_hash_sha256 gives the reference digest, converted to hex with the
           same hex_of. */
        crypto_hash_sha256(reference, message, length);
        hex_of(reference, expected);
        test_scope("random message of %zu bytes", length);
        expect_digest(message, length, 0, 0, expected);
        expect_digest(message, length, cut, piece, expected);
    }
}

int main(void)
{
    /* sodium_init returns -1 on failure. It must succeed before randombytes_uniform,
       randombytes_buf and crypto_hash_sha256 are used. */
    if (sodium_init() < 0) {
        fprintf(stderr, "tst_sha256: libsodium cannot start\n");
        return 1;
    }
    test_known_digests();
    test_context_starts_afresh_after_final();
    test_random_messages_against_libsodium();
    /* The result of test_summary becomes the process's exit status. */
    return test_summary("tst_sha256");
}
