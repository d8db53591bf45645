/*
 * Fixed-point arithmetic and the filters the channels share, with their
 * constant tables.
 */
#include "program.h"
#include "repeat.h"

/* One period of a wave in 200 steps, from the step's number n (100 to 299). */
#define WAVE_STEP(n) (int16_t)((n - 100) * (299 - n) * 3 - 15000),

static const int16_t wave[200] = {REPEAT_100(WAVE_STEP, 1) REPEAT_100(WAVE_STEP, 2)};

/* Per group of channels: the gain that trims it, in thousandths. */
static const int32_t calibration[16] = {
    CALIBRATION_GAIN, 998, 1003, 1000, 1011, 995, 1000, 1002, 990, 1000, 1007, 1000, 999, 1004, 1000, 1001,
};

/* The filters' bias, trimmed by a command: in RAM, loaded from the image at reset. */
static int32_t filter_bias[4] = {3, -2, 5, 0};

int32_t saturate(int32_t value, int32_t low, int32_t high)
{
    return value < low ? low : value > high ? high : value;
}

int32_t scale(int32_t value, int32_t gain)
{
    return (int32_t)(((int64_t)value * gain) >> 12);
}

int32_t calibrate(int index, int32_t value)
{
    const int32_t gain = calibration[index & 15];
    return gain == CALIBRATION_GAIN ? value : (int32_t)((int64_t)value * gain / CALIBRATION_GAIN);
}

int32_t moving_average(const int32_t *history, int length, int32_t value)
{
    int32_t sum = value;
    for (int index = 0; index < length; ++index) {
        sum += history[index];
    }
    return sum / (length + 1);
}

int32_t median_of_three(int32_t a, int32_t b, int32_t c)
{
    if (a > b) {
        const int32_t swap = a;
        a = b;
        b = swap;
    }
    return c < a ? a : c > b ? b : c;
}

#if FILTER_REVISION >= 2
/* First-order low-pass filter with a dead band: changes smaller than the band
 * keep the output still, larger ones move it by a share rounded to nearest. */
int32_t filter_update(int32_t *state, int32_t sample, uint8_t smoothing)
{
    const int32_t band = 4 + smoothing;
    const int32_t change = sample - *state;
    if (change > -band && change < band) {
        return *state;
    }
    const int32_t step =
        (change + (change < 0 ? -(1 << (smoothing - 1)) : (1 << (smoothing - 1)))) >> smoothing;
    *state += step + filter_bias[smoothing & 3];
    return *state;
}
#else
/* First-order low-pass filter: the output moves a share of the way to the sample. */
int32_t filter_update(int32_t *state, int32_t sample, uint8_t smoothing)
{
    *state += ((sample - *state) >> smoothing) + filter_bias[smoothing & 3];
    return *state;
}
#endif

void filter_trim(int index, int32_t bias)
{
    filter_bias[index & 3] = bias;
}

int32_t wave_at(uint32_t phase)
{
    return wave[phase % 200];
}
