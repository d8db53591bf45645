/*
 * The smallest test harness: EXPECT counts and reports a failed condition
 * with the scope the test set; test_summary prints the totals and gives the
 * exit code.
 */
#ifndef BRENVIK_CHECK_H
#define BRENVIK_CHECK_H

#include <stdbool.h>

/* What the next failures are about, for example a case's name. */
void test_scope(const char *format, ...);

/* Fails the test with the message when condition is false; returns condition. */
bool test_expect(bool condition, const char *file, int line, const char *format, ...);
#define EXPECT(condition, ...) test_expect((condition), __FILE__, __LINE__, __VA_ARGS__)

/* Prints "N passed, N failed" for the program's checks; the exit code. */
int test_summary(const char *program);

#endif
