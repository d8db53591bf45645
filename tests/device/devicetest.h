/*
 * What the device library's suites share: results and bytes compared with a
 * message, big-endian fields, and the fixtures make_fixtures wrote.
 */
#ifndef BRENVIK_DEVICETEST_H
#define BRENVIK_DEVICETEST_H

#include "brenvik_device.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* Fails the test when got is not expected, naming both. */
#define EXPECT_RESULT(got, expected, what) expect_result((got), (expected), (what), __FILE__, __LINE__)

bool expect_result(brenvik_result got, brenvik_result expected, const char *what, const char *file, int line);

/* Fails the test at the first byte that differs, naming it; true when none does. */
bool same_bytes(const uint8_t *got, const uint8_t *expected, size_t length, const char *what);

uint32_t get_big_endian(const uint8_t *bytes);
void put_big_endian(uint8_t *bytes, uint32_t value);

/* Fails the test where a call changed a field of the context outside its
 * report, which the library never writes: after is the context after the
 * call, before a copy of it from before. */
bool only_report_changed(const brenvik_context *after, const brenvik_context *before, const char *what);

/* The fixture NAME + ENDING in folder, allocated, its length in *length;
 * exits the program, naming it, when it cannot be read. */
uint8_t *read_fixture(const char *folder, const char *name, const char *ending, size_t *length);

#endif
