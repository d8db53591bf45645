/*
 * The vector table (the processor's 16 entries and IRQ_GROUPS groups of ten
 * interrupts) and the reset handler. Interrupts without a handler of their
 * own go to default_handler, as the weak names below say.
 */
#include "program.h"
#include "repeat.h"

extern uint32_t stack_top;
extern uint32_t data_start;
extern uint32_t data_end;
extern const uint32_t data_load;
extern uint32_t bss_start;
extern uint32_t bss_end;

typedef void (*vector)(void);

void reset_handler(void) __attribute__((noreturn));
void default_handler(void);
void fault_handler(void);

#define IRQ_DECLARATION(n) void irq_##n(void) __attribute__((weak, alias("default_handler")));
REPEAT_100(IRQ_DECLARATION, 1)
REPEAT_10(IRQ_DECLARATION, 20)

#define IRQ_ENTRY(n) irq_##n,

/* clang-format off */
__attribute__((section(".vectors"), used)) static const vector vectors[] = {
    (vector)(uintptr_t)&stack_top,
    reset_handler,
    default_handler, /* NMI */
    fault_handler,   /* hard fault */
    fault_handler,   /* memory management */
    fault_handler,   /* bus fault */
    fault_handler,   /* usage fault */
    0,
    0,
    0,
    0,
    default_handler, /* supervisor call */
    default_handler, /* debug monitor */
    0,
    default_handler, /* pending service call */
    default_handler, /* system tick */
    REPEAT_10(IRQ_ENTRY, 10) REPEAT_10(IRQ_ENTRY, 11) REPEAT_10(IRQ_ENTRY, 12)
#if IRQ_GROUPS > 3
    REPEAT_10(IRQ_ENTRY, 13) REPEAT_10(IRQ_ENTRY, 14) REPEAT_10(IRQ_ENTRY, 15)
#endif
#if IRQ_GROUPS > 6
    REPEAT_10(IRQ_ENTRY, 16) REPEAT_10(IRQ_ENTRY, 17) REPEAT_10(IRQ_ENTRY, 18)
#endif
#if IRQ_GROUPS > 9
    REPEAT_10(IRQ_ENTRY, 19)
#endif
#if IRQ_GROUPS > 10
    REPEAT_10(IRQ_ENTRY, 20)
#endif
};
/* clang-format on */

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
#if SELFTEST_AT_START
    if (!selftest()) {
        event_log(EVENT_FAULT, 0, 0);
    }
#endif
    event_log(EVENT_BOOT, RELEASE_NUMBER, 0);
    main_loop();
}

#if SELFTEST_AT_START
/* Checks the constant tables and the arithmetic before the loop starts: a
 * function added in front of all the others moves every one of them. */
int selftest(void)
{
    static const char probe[] = "selftest";
    const uint32_t crc = crc32_update(0, probe, sizeof probe - 1);
    int passed = crc != 0;
    passed = passed && saturate(5000, -100, 100) == 100;
    passed = passed && median_of_three(3, 9, 4) == 4;
    passed = passed && wave_at(0) != wave_at(64);
    for (int index = 0; index < CHANNEL_COUNT; index += 17) {
        passed = passed && channel_configs[index].name != 0 && channel_table[index] != 0;
    }
    event_log(EVENT_SELFTEST, passed, (int32_t)crc);
    return passed;
}
#endif

void default_handler(void)
{
    event_log(EVENT_FAULT, -1, 0);
}

void fault_handler(void)
{
    event_log(EVENT_FAULT, -2, 0);
    for (;;) {
    }
}
