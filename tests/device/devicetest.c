/*
 * Helpers shared by the device suites: results and byte runs are compared through test_expect or
 * EXPECT, so a mismatch becomes a failed test with a message and not an abort. 32-bit words are
 * read and written big-endian, a context can be checked for changes outside its report, and
 * fixture files are loaded. A fixture that cannot be read ends the program with status 2.
 */
#include "devicetest.h"

#include "check.h"
#include "devicecases.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

bool expect_result(brenvik_result got, brenvik_result expected, const char *what, const char *file, int line)
{
    /* Both results are named through brenvik_strerror, and the file and line come from the
       EXPECT_RESULT macro, so the failure points at the caller. */
    return test_expect(got == expected, file, line, "%s: %s, expected %s", what, brenvik_strerror(got),
                       brenvik_strerror(expected));
}

bool same_bytes(const uint8_t *got, const uint8_t *expected, size_t length, const char *what)
{
    size_t index;
    /* Only the first differing byte is reported, so one bad buffer gives one message; a length of
       0 passes. */
    for (index = 0; index < length; ++index) {
        if (got[index] != expected[index]) {
            return EXPECT(false, "%s: byte %zu is 0x%02X, expected 0x%02X", what, index, got[index],
                          expected[index]);
        }
    }
    return true;
}

uint32_t get_big_endian(const uint8_t *bytes)
{
    /* Each byte is cast to uint32_t before shifting, so bytes[0] << 24 is never done in int; bytes
       12 34 56 78 give 0x12345678. */
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
}

void put_big_endian(uint8_t *bytes, uint32_t value)
{
    bytes[0] = (uint8_t)(value >> 24);
    bytes[1] = (uint8_t)(value >> 16);
    bytes[2] = (uint8_t)(value >> 8);
    bytes[3] = (uint8_t)value;
}

bool only_report_changed(const brenvik_context *after, const brenvik_context *before, const char *what)
{
    /* The report is the context's last field: every byte before it is the caller's. */
    return same_bytes((const uint8_t *)after, (const uint8_t *)before, offsetof(brenvik_context, report),
                      what);
}

uint8_t *read_fixture(const char *folder, const char *name, const char *ending, size_t *length)
{
    uint8_t *bytes = read_file(file_in(folder, name, ending), length);
    if (bytes == NULL) {
        fprintf(stderr, "cannot read the fixture %s%s in %s (made by make_fixtures)\n", name, ending, folder);
        /* It exits with status 2 rather than recording a failed test, since no later check can run
           without the fixture. */
        exit(2);
    }
    return bytes;
}
