/*
 * What one release of the program holds. Each pair in CMakeLists.txt builds
 * two releases that differ in some of these switches, as two real releases of
 * a firmware differ.
 */
#ifndef THUMBPAIRS_RELEASE_H
#define THUMBPAIRS_RELEASE_H

/* The release's number, shown in its version text. */
#ifndef RELEASE_NUMBER
#define RELEASE_NUMBER 1
#endif

/* 1: a self-test function added right after the reset handler, so that every
 * function after it moves. */
#ifndef SELFTEST_AT_START
#define SELFTEST_AT_START 0
#endif

/* A calibration constant: in a constant table and in code. */
#ifndef CALIBRATION_GAIN
#define CALIBRATION_GAIN 1000
#endif

/* Groups of ten commands beyond the first release's fifty (0 to 2): each
 * group grows the command table and adds its handlers. */
#ifndef EXTRA_COMMANDS
#define EXTRA_COMMANDS 0
#endif

/* 0: the legacy report function and its call removed. */
#ifndef LEGACY_REPORT
#define LEGACY_REPORT 1
#endif

/* 2: the smoothing filter's body rewritten (a dead band, other rounding). */
#ifndef FILTER_REVISION
#define FILTER_REVISION 1
#endif

/* Groups of ten interrupt vectors after the 16 of the processor: 3 gives a
 * table of 46 entries (184 bytes, so bytes 372 to 383 lie in code), 9 or
 * more a table of over 96 entries that covers them. */
#ifndef IRQ_GROUPS
#define IRQ_GROUPS 9
#endif

#endif
