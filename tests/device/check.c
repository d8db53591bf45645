/*
 * Keeps the test totals and the current scope label in file statics shared by the three functions.
 * test_scope sets the label printed before later failures, test_expect counts each check, and
 * test_summary prints the totals and gives the exit status.
 */
#include "check.h"

#include <stdarg.h>
#include <stdio.h>

static char scope[256];
static unsigned passed;
static unsigned failed;

void test_scope(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    /* A label longer than 255 characters is cut short, and the array always ends in a terminator. */
    vsnprintf(scope, sizeof scope, format, arguments);
    va_end(arguments);
}

bool test_expect(bool condition, const char *file, int line, const char *format, ...)
{
    va_list arguments;
    if (condition) {
        ++passed;
        return true;
    }
    ++failed;
    fprintf(stderr, "%s:%d: [%s] ", file, line, scope);
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
    fputc('\n', stderr);
    return false;
}

int test_summary(const char *program)
{
    printf("%s: %u passed, %u failed\n", program, passed, failed);
    /* Any single failure makes the exit status 1. */
    return failed == 0 ? 0 : 1;
}
