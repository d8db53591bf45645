/*
 * brenvik-sha256sum FILE: prints the SHA-256 of FILE as sha256sum does,
 * through the device library's brenvik_sha256, so that tools/sha256-speed.sh
 * can time the two on the same file.
 */
#include "brenvik_sha256.h"

#include <stdio.h>

int main(int argc, char **argv)
{
    static unsigned char chunk[1 << 16];
    brenvik_sha256 context;
    uint8_t digest[BRENVIK_SHA256_DIGEST_BYTES];
    size_t got;
    unsigned index;
    FILE *file;
    if (argc != 2 || (file = fopen(argv[1], "rb")) == NULL) {
        fprintf(stderr, "usage: brenvik-sha256sum FILE (a file that can be read)\n");
        return 2;
    }
    brenvik_sha256_init(&context);
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        brenvik_sha256_update(&context, chunk, got);
    }
    if (ferror(file)) {
        fprintf(stderr, "brenvik-sha256sum: cannot read %s\n", argv[1]);
        fclose(file);
        return 3;
    }
    fclose(file);
    brenvik_sha256_final(&context, digest);
    for (index = 0; index < BRENVIK_SHA256_DIGEST_BYTES; ++index) {
        printf("%02x", digest[index]);
    }
    printf("  %s\n", argv[1]);
    return 0;
}
