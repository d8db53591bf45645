/*
 * The vector table and the reset handler of the test firmware: copies .data,
 * clears .bss, runs the tests and ends the emulation with their verdict.
 */
#include "semihosting.h"

#include <stdint.h>

extern uint32_t stack_top;
extern uint32_t data_start;
extern uint32_t data_end;
extern const uint32_t data_load;
extern uint32_t bss_start;
extern uint32_t bss_end;

bool run_firmware_tests(void);

void reset_handler(void) __attribute__((noreturn));
static void fault_handler(void);

typedef void (*vector)(void);

/* Initial stack pointer, then the reset, NMI, hard fault, memory manage, bus
 * fault and usage fault handlers. */
__attribute__((section(".vectors"), used)) static const vector vectors[] = {
    (vector)(uintptr_t)&stack_top,
    reset_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler,
};

void reset_handler(void)
{
    uint32_t *to = &data_start;
    const uint32_t *from = &data_load;
    while (to < &data_end) {
        *to++ = *from++;
    }
    for (to = &bss_start; to < &bss_end; ++to) {
        *to = 0;
    }
    host_exit(run_firmware_tests());
}

static void fault_handler(void)
{
    host_print("firmware: FAILED: the processor took a fault\n");
    host_exit(false);
}
