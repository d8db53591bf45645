/* Output and exit status through the debugger's semihosting calls, which
 * qemu-system-arm serves with -semihosting-config enable=on. */
#ifndef BRENVIK_FIRMWARE_SEMIHOSTING_H
#define BRENVIK_FIRMWARE_SEMIHOSTING_H

#include <stdbool.h>
#include <stdint.h>

/* Writes a NUL-terminated text to the host's standard output. */
void host_print(const char *text);

/* Writes a number in decimal. */
void host_print_number(uint32_t value);

/* Ends the emulation: exit status 0 when passed, 1 otherwise. */
void host_exit(bool passed) __attribute__((noreturn));

#endif
