/*
 * The sensor channels: each has its own conversion, stamped out from CHANNEL
 * below with constants that depend on its number, a row of constants and an
 * entry in the table the main loop calls through.
 */
#include "program.h"
#include "repeat.h"

struct channel_state channel_states[CHANNEL_COUNT];

/* Offset, gain, smoothing and name of channel n. */
#define CHANNEL_CONFIG(n)                                                                                    \
    {(int32_t)(13 * n % 97) - 48, (int32_t)(7919 * n % 65521), (uint8_t)(n % 7 + 1), "channel " #n},

const struct channel_config channel_configs[CHANNEL_COUNT] = {
    REPEAT_100(CHANNEL_CONFIG, 1) REPEAT_100(CHANNEL_CONFIG, 2) REPEAT_100(CHANNEL_CONFIG, 3)};

/* The conversion of channel n: scaled and calibrated, converted to its unit
 * where it has one, then smoothed in one of three ways its number picks,
 * checked against its limit and clamped. */
#define CHANNEL(n)                                                                                           \
    static int32_t channel_##n(struct channel_state *state, int32_t raw)                                     \
    {                                                                                                        \
        const struct channel_config *config = &channel_configs[n - FIRST_CHANNEL];                           \
        int32_t value = calibrate(n - FIRST_CHANNEL, scale(raw - config->offset, config->gain));             \
        if (n % 5 == 2) {                                                                                    \
            value = (int32_t)(((int64_t)value * (int32_t)(40503u * n % 65536u)) >> 16);                      \
        }                                                                                                    \
        if (n % 3 == 0) {                                                                                    \
            value = moving_average(state->history, HISTORY_LENGTH, value);                                   \
        } else if (n % 3 == 1) {                                                                             \
            value = median_of_three(state->history[0], state->history[1], value);                            \
        } else {                                                                                             \
            value = filter_update(&state->last, value, config->smoothing);                                   \
        }                                                                                                    \
        if (n % 4 == 0 && value > (int32_t)(1009u * n)) {                                                    \
            event_log(EVENT_CHANNEL_HIGH, n, value);                                                         \
        }                                                                                                    \
        state->history[n % HISTORY_LENGTH] = value;                                                          \
        ++state->samples;                                                                                    \
        return saturate(value, -(int32_t)(97u * n), (int32_t)(2654435u * n));                                \
    }

REPEAT_100(CHANNEL, 1)
REPEAT_100(CHANNEL, 2)
REPEAT_100(CHANNEL, 3)

#define CHANNEL_ENTRY(n) channel_##n,

const channel_function channel_table[CHANNEL_COUNT] = {
    REPEAT_100(CHANNEL_ENTRY, 1) REPEAT_100(CHANNEL_ENTRY, 2) REPEAT_100(CHANNEL_ENTRY, 3)};

int32_t channel_read(int index)
{
    return index >= 0 && index < CHANNEL_COUNT ? channel_states[index].last : 0;
}

void channels_sample(void)
{
    for (int index = 0; index < CHANNEL_COUNT; ++index) {
        channel_states[index].last = channel_table[index](&channel_states[index], adc_read(index));
    }
}

/* The sampling timer's interrupt: the channels with a fast rate, out of turn. */
void irq_112(void)
{
    for (int index = 0; index < CHANNEL_COUNT; index += 8) {
        channel_states[index].last = channel_table[index](&channel_states[index], adc_read(index));
    }
}
