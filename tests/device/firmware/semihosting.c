/*
 * Reaches the host through ARM semihosting: the operation goes in r0, its argument in r1, and bkpt
 * 0xAB traps to the debugger.
 */
#include "semihosting.h"

#define SYS_WRITE0 0x04
#define SYS_EXIT 0x18
#define ADP_STOPPED_APPLICATION_EXIT 0x20026u
#define ADP_STOPPED_RUN_TIME_ERROR 0x20023u

static void semihosting_call(uint32_t operation, const void *argument)
{
    register uint32_t r0 __asm__("r0") = operation;
    register const void *r1 __asm__("r1") = argument;
    /* r0 is read-write because the host returns its result there; the memory clobber makes pending
       stores to the text land before the trap. */
    __asm__ volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
}

void host_print(const char *text)
{
    semihosting_call(SYS_WRITE0, text);
}

void host_print_number(uint32_t value)
{
    /* Ten digits hold the largest uint32_t, 4294967295, plus the terminator; 305 fills the last
       three places. */
    char digits[11];
    unsigned position = sizeof digits - 1;
    digits[position] = '\0';
    do {
        digits[--position] = (char)('0' + value % 10u);
        value /= 10u;
    } while (value != 0u && position > 0u);
    host_print(&digits[position]);
}

void host_exit(bool passed)
{
    /* On 32-bit ARM the exit call takes the reason itself, not a block. */
    semihosting_call(SYS_EXIT, (const void *)(uintptr_t)(passed ? ADP_STOPPED_APPLICATION_EXIT
                                                                : ADP_STOPPED_RUN_TIME_ERROR));
    for (;;) {
    }
}
