/*
 * A small sensor hub firmware: channels sampled and filtered on every pass of
 * the main loop, commands read from a serial line and answered, events kept in
 * a ring buffer. It is built, not run: its images are the delta kind's test
 * pairs, so it has what compiled firmware has (a vector table, code calling
 * code across the image, literal pools, tables of function pointers and
 * constant data).
 */
#ifndef THUMBPAIRS_PROGRAM_H
#define THUMBPAIRS_PROGRAM_H

#include "release.h"

#include <stddef.h>
#include <stdint.h>

/* Channels 100 to 399. */
#define FIRST_CHANNEL 100
#define CHANNEL_COUNT 300
#define HISTORY_LENGTH 4

enum status { STATUS_OK, STATUS_BUSY, STATUS_UNKNOWN, STATUS_ARGUMENTS };

enum event_kind { EVENT_BOOT, EVENT_CHANNEL_HIGH, EVENT_COMMAND, EVENT_FAULT, EVENT_SELFTEST, EVENT_REPORT };

struct channel_state {
    int32_t history[HISTORY_LENGTH];
    int32_t last;
    uint32_t samples;
};

struct channel_config {
    int32_t offset;
    int32_t gain;
    uint8_t smoothing;
    const char *name;
};

/* An answer to a command, written into a fixed buffer. */
struct reply {
    char text[96];
    size_t length;
};

typedef int32_t (*channel_function)(struct channel_state *state, int32_t raw);
typedef int (*command_function)(struct reply *reply, const int32_t *args, int count);

struct command {
    const char *name;
    command_function run;
    uint8_t least_args;
};

/* Channels (channels.c). */
extern const channel_function channel_table[CHANNEL_COUNT];
extern const struct channel_config channel_configs[CHANNEL_COUNT];
extern struct channel_state channel_states[CHANNEL_COUNT];
int32_t channel_read(int index);
void channels_sample(void);

/* Commands (commands.c). */
extern const struct command command_table[];
extern const size_t command_count;
int command_run(const char *line, struct reply *reply);
#if LEGACY_REPORT
void legacy_report(struct reply *reply);
#endif

/* Arithmetic and filters (filters.c). */
int32_t saturate(int32_t value, int32_t low, int32_t high);
int32_t scale(int32_t value, int32_t gain);
int32_t moving_average(const int32_t *history, int length, int32_t value);
int32_t median_of_three(int32_t a, int32_t b, int32_t c);
int32_t filter_update(int32_t *state, int32_t sample, uint8_t smoothing);
int32_t wave_at(uint32_t phase);
int32_t calibrate(int index, int32_t value);
void filter_trim(int index, int32_t bias);

/* Events, replies and checksums (events.c). */
void event_log(enum event_kind kind, int32_t source, int32_t value);
uint32_t event_count(void);
void reply_text(struct reply *reply, const char *text);
void reply_number(struct reply *reply, int32_t value);
uint32_t crc32_update(uint32_t crc, const void *bytes, size_t length);
int text_equal(const char *a, const char *b);
int32_t parse_number(const char **text);

/* The serial line and the hardware registers (main.c). */
int serial_read_line(char *line, size_t capacity);
void serial_write(const char *text, size_t length);
int32_t adc_read(int channel);
void main_loop(void) __attribute__((noreturn));

#if SELFTEST_AT_START
int selftest(void);
#endif

#endif
