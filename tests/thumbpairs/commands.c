/*
 * The commands a host sends over the serial line: a name and numbers. Each
 * handler is stamped out from COMMAND below; the table maps names to them.
 */
#include "program.h"
#include "repeat.h"

/* Command n: works through its arguments, each picking one of a few steps,
 * and answers with a number. */
#define COMMAND(n)                                                                                           \
    static int command_##n(struct reply *reply, const int32_t *args, int count)                              \
    {                                                                                                        \
        int32_t total = n;                                                                                   \
        for (int index = 0; index < count; ++index) {                                                        \
            switch ((args[index] + n) & 7) {                                                                 \
            case 0:                                                                                          \
                total += channel_read(3 * n % CHANNEL_COUNT);                                                \
                break;                                                                                       \
            case 1:                                                                                          \
                total -= args[index] * n;                                                                    \
                break;                                                                                       \
            case 2:                                                                                          \
                total ^= (int32_t)(0x9E3779B1u * n);                                                         \
                break;                                                                                       \
            case 3:                                                                                          \
                total = saturate(total, -1000 * n, 1000 * n);                                                \
                break;                                                                                       \
            case 4:                                                                                          \
                event_log(EVENT_COMMAND, n, total);                                                          \
                break;                                                                                       \
            case 5:                                                                                          \
                total += wave_at((uint32_t)args[index] + n);                                                 \
                break;                                                                                       \
            case 6:                                                                                          \
                total = (int32_t)crc32_update((uint32_t)total, &args[index], sizeof args[index]);            \
                break;                                                                                       \
            default:                                                                                         \
                total += n << (index & 3);                                                                   \
                break;                                                                                       \
            }                                                                                                \
        }                                                                                                    \
        reply_text(reply, "command " #n ": ");                                                               \
        reply_number(reply, total);                                                                          \
        return n % 5 == 0 && total < 0 ? STATUS_BUSY : STATUS_OK;                                            \
    }

/* Each REPEAT_10 line stamps ten handlers from COMMAND, so these five give command_10 to
   command_59, and the two optional groups add command_60 to command_79. In a handler, each
   argument picks its step as (argument + n) & 7: for command_10 with argument 6, (6 + 10) & 7 is
   0, so the total gains channel_read(30 % 300), the value of channel 30. Only handlers whose n is
   a multiple of 5 can answer STATUS_BUSY, and only when their total ends below zero. */
REPEAT_10(COMMAND, 1)
REPEAT_10(COMMAND, 2)
REPEAT_10(COMMAND, 3)
REPEAT_10(COMMAND, 4)
REPEAT_10(COMMAND, 5)
#if EXTRA_COMMANDS >= 1
REPEAT_10(COMMAND, 6)
#endif
#if EXTRA_COMMANDS >= 2
REPEAT_10(COMMAND, 7)
#endif

#if LEGACY_REPORT
/* The report the first hosts read: every channel's last value, one line. */
void legacy_report(struct reply *reply)
{
    reply_text(reply, "legacy report ");
    /* Each channel's value is divided by index % 5 + 1 before it is added: channel 0 counts whole,
       channel 4 counts a fifth, channel 5 counts whole again, and the integer division truncates
       toward zero. */
    int32_t sum = 0;
    /* The CRC starts from 0 and is carried from one call to the next, so it covers the raw bytes
       of every channel's value in index order. */
    uint32_t crc = 0;
    for (int index = 0; index < CHANNEL_COUNT; ++index) {
        const int32_t value = channel_read(index);
        sum += value / (index % 5 + 1);
        crc = crc32_update(crc, &value, sizeof value);
    }
    /* The line reads as the sum, a space, then the CRC; the CRC is cast to int32_t, so values of
       2^31 or more print as negative numbers. */
    reply_number(reply, sum);
    reply_text(reply, " ");
    reply_number(reply, (int32_t)crc);
    /* The report's event records the sum as its source and the CRC as its value. */
    event_log(EVENT_REPORT, sum, (int32_t)crc);
}

/* Arguments are ignored; its table row asks for none. */
static int legacy_report_command(struct reply *reply, const int32_t *args, int count)
{
    (void)args;
    (void)count;
    /* The reply keeps no newline here: answer() appends the status text after it. */
    legacy_report(reply);
    return STATUS_OK;
}
#endif

static int version_command(struct reply *reply, const int32_t *args, int count)
{
    (void)args;
    (void)count;
    /* VALUE_TEXT turns the two release macros into text at compile time, so with the defaults the
       reply is "sensor hub release 1, gain 1000". */
    reply_text(reply,
               "sensor hub release " VALUE_TEXT(RELEASE_NUMBER) ", gain " VALUE_TEXT(CALIBRATION_GAIN));
    return STATUS_OK;
}

static int trim_command(struct reply *reply, const int32_t *args, int count)
{
    (void)count;
    /* Both arguments can be read because the table row sets least_args to 2, and command_run
       checks that count first. filter_trim keeps only the low two bits of the index, so index 5
       sets bias slot 1. */
    filter_trim(args[0], args[1]);
    reply_text(reply, "trimmed");
    return STATUS_OK;
}

static int name_command(struct reply *reply, const int32_t *args, int count)
{
    (void)count;
    /* channel_configs has CHANNEL_COUNT rows, so the number is rejected outside 0 to 299 before it
       is used as an index. */
    if (args[0] < 0 || args[0] >= CHANNEL_COUNT) {
        return STATUS_ARGUMENTS;
    }
    reply_text(reply, channel_configs[args[0]].name);
    return STATUS_OK;
}

/* A row's name is "command" followed by the number, with no space, for example "command13". Its
   least_args is n % 4: command13 needs one number, command12 none and command15 three. */
#define COMMAND_ENTRY(n) {"command" #n, command_##n, (uint8_t)(n % 4)},

/* command_run scans these rows in order and takes the first name that matches, so a duplicate name
   would be hidden behind the row that comes earlier. */
const struct command command_table[] = {
    /* clang-format off */
    {"version", version_command, 0},
    {"trim", trim_command, 2},
    {"name", name_command, 1},
#if LEGACY_REPORT
    {"report", legacy_report_command, 0},
#endif
    REPEAT_10(COMMAND_ENTRY, 1)
    REPEAT_10(COMMAND_ENTRY, 2)
    REPEAT_10(COMMAND_ENTRY, 3)
    REPEAT_10(COMMAND_ENTRY, 4)
    REPEAT_10(COMMAND_ENTRY, 5)
#if EXTRA_COMMANDS >= 1
    REPEAT_10(COMMAND_ENTRY, 6)
#endif
#if EXTRA_COMMANDS >= 2
    REPEAT_10(COMMAND_ENTRY, 7)
#endif
    /* clang-format on */
};

/* The count is taken from the array's size, so it follows the rows the release switches include or
   leave out. */
const size_t command_count = sizeof command_table / sizeof command_table[0];

/* Runs the command a line names, with the numbers after its name. */
int command_run(const char *line, struct reply *reply)
{
    /* The name holds at most 15 characters plus its terminator. A longer word is cut, and its
       remaining characters stay in the line, so no numbers are parsed after it; because every
       table name is shorter than 15 characters, a cut name never matches any row. */
    char name[16];
    size_t length = 0;
    while (*line != 0 && *line != ' ' && length + 1 < sizeof name) {
        name[length++] = *line++;
    }
    name[length] = 0;
    int32_t args[8];
    int count = 0;
    /* Each number must follow exactly one space, and at most 8 are read. parse_number returns 0
       without moving past a non-digit, so "trim  5", with two spaces, gives the arguments 0 and 5. */
    while (*line == ' ' && count < 8) {
        ++line;
        args[count++] = parse_number(&line);
    }
    for (size_t index = 0; index < command_count; ++index) {
        if (text_equal(command_table[index].name, name)) {
            /* Checking count against least_args here is what lets handlers read args[0] to
               args[least_args - 1] without checking count themselves. */
            if (count < command_table[index].least_args) {
                return STATUS_ARGUMENTS;
            }
            return command_table[index].run(reply, args, count);
        }
    }
    /* An empty line or a name that no row has ends here. */
    return STATUS_UNKNOWN;
}
