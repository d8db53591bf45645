/*
 * The main loop and the hardware it touches: the converter's registers and a
 * serial line with a receive interrupt.
 */
#include "program.h"

#define ADC_BASE 0x40012000u
#define UART_BASE 0x40004400u
#define UART_DATA (*(volatile uint32_t *)(UART_BASE + 4))
#define UART_STATUS (*(volatile uint32_t *)UART_BASE)
#define UART_TX_READY 0x80u

static char received[128];
static volatile size_t received_length;
static volatile int line_complete;

int32_t adc_read(int channel)
{
    /* The channel is masked to 0 to 31 and each register is 4 bytes apart; only the low 12 bits
       are kept, so the result is 0 to 4095. */
    return (int32_t)(*(volatile uint32_t *)(ADC_BASE + 4u * (uint32_t)(channel & 31)) & 0xFFFu);
}

/* The serial line's receive interrupt: collects a line. */
void irq_105(void)
{
    const char byte = (char)UART_DATA;
    /* A line ends at a newline or once 127 bytes are held; in the second case the byte that
       arrives is dropped. While a finished line waits, further bytes are dropped too. */
    if (byte == '\n' || received_length + 1 >= sizeof received) {
        received[received_length] = 0;
        line_complete = 1;
    } else if (!line_complete) {
        received[received_length++] = byte;
    }
}

int serial_read_line(char *line, size_t capacity)
{
    /* Returns 0 until the interrupt marks a line complete. It then copies at most capacity - 1
       bytes and clears both flags, so the interrupt can collect the next line. */
    if (!line_complete) {
        return 0;
    }
    size_t index = 0;
    for (; index + 1 < capacity && index < received_length; ++index) {
        line[index] = received[index];
    }
    line[index] = 0;
    received_length = 0;
    line_complete = 0;
    return 1;
}

void serial_write(const char *text, size_t length)
{
    for (size_t index = 0; index < length; ++index) {
        /* Waits on the transmit-ready bit before each byte. */
        while ((UART_STATUS & UART_TX_READY) == 0) {
        }
        UART_DATA = (uint8_t)text[index];
    }
}

static const char *const status_texts[] = {" ok\n", " busy\n", "unknown command\n", "too few numbers\n"};

static void answer(const char *line)
{
    struct reply reply = {{0}, 0};
    const int status = command_run(line, &reply);
    serial_write(reply.text, reply.length);
    /* The status indexes status_texts, so the enum status order must match: STATUS_ARGUMENTS, 3,
       prints "too few numbers". */
    const char *text = status_texts[status];
    size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    serial_write(text, length);
}

void main_loop(void)
{
    char line[128];
    uint32_t passes = 0;
    for (;;) {
        channels_sample();
        if (serial_read_line(line, sizeof line)) {
            answer(line);
        }
#if LEGACY_REPORT
        /* The counter is incremented in both branches, so the check below sees the same count in
           either release. */
        if (++passes % 1000 == 0) {
            struct reply reply = {{0}, 0};
            legacy_report(&reply);
            serial_write(reply.text, reply.length);
        }
#else
        ++passes;
#endif
        /* With the default gain of 1000, an event is logged every 10000 passes. */
        if (passes % (CALIBRATION_GAIN * 10) == 0) {
            event_log(EVENT_REPORT, (int32_t)passes, (int32_t)event_count());
        }
    }
}
