/*
 * The event ring buffer, the replies' text and numbers, the CRC, and the few
 * C library functions the compiler may call.
 */
#include "program.h"

/* Slots are reused by events_logged % 64, so the 65th event overwrites the first. */
#define EVENT_CAPACITY 64

struct event {
    uint8_t kind;
    int32_t source;
    int32_t value;
};

static struct event events[EVENT_CAPACITY];
/* Counts every event ever logged, without a limit, so it keeps growing after the ring wraps;
   event_count returns it. */
static uint32_t events_logged;

/* Indexed by the event's kind, so this list must stay in the order of enum event_kind. */
static const char *const event_names[] = {"boot", "channel high", "command", "fault", "selftest", "report"};

void event_log(enum event_kind kind, int32_t source, int32_t value)
{
    struct event *slot = &events[events_logged % EVENT_CAPACITY];
    slot->kind = (uint8_t)kind;
    slot->source = source;
    slot->value = value;
    ++events_logged;
    /* Fault events are also written straight to the serial line, for example "fault at -2" from
       fault_handler, with no newline after them. */
    if (kind == EVENT_FAULT) {
        struct reply reply = {{0}, 0};
        reply_text(&reply, event_names[kind]);
        reply_text(&reply, " at ");
        reply_number(&reply, source);
        serial_write(reply.text, reply.length);
    }
}

uint32_t event_count(void)
{
    return events_logged;
}

void reply_text(struct reply *reply, const char *text)
{
    /* Copying stops at 95 characters so the terminator still fits; anything longer is dropped
       without a sign. */
    while (*text != 0 && reply->length + 1 < sizeof reply->text) {
        reply->text[reply->length++] = *text++;
    }
    reply->text[reply->length] = 0;
}

void reply_number(struct reply *reply, int32_t value)
{
    char digits[12];
    int count = 0;
    /* The magnitude is taken in unsigned arithmetic, so INT32_MIN gives 2147483648 instead of
       overflowing. */
    uint32_t magnitude = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
    /* Digits are collected from the lowest up and reversed below. The do-while makes 0 print as
       "0", and 12 places fit 10 digits and a sign. */
    do {
        digits[count++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        digits[count++] = '-';
    }
    char text[13];
    for (int index = 0; index < count; ++index) {
        text[index] = digits[count - 1 - index];
    }
    text[count] = 0;
    reply_text(reply, text);
}

uint32_t crc32_update(uint32_t crc, const void *bytes, size_t length)
{
    const uint8_t *byte = bytes;
    /* Inverting the CRC on entry and on exit is what lets a previous result be passed back in to
       continue over more bytes. 0xEDB88320 is the reflected CRC-32 polynomial. */
    crc = ~crc;
    while (length-- > 0) {
        crc ^= *byte++;
        for (int bit = 0; bit < 8; ++bit) {
            /* 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
               polynomial is applied only on those bits. */
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

int text_equal(const char *a, const char *b)
{
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    /* The strings match only if both end at the same point; a prefix such as "trim" against
       "trimmed" fails here. */
    return *a == *b;
}

int32_t parse_number(const char **text)
{
    const char *at = *text;
    /* Only one leading minus sign is accepted. A lone "-" moves past the sign and returns 0. */
    const int negative = *at == '-';
    at += negative;
    int32_t value = 0;
    while (*at >= '0' && *at <= '9') {
        value = value * 10 + (*at++ - '0');
    }
    *text = at;
    return negative ? -value : value;
}

void *memset(void *destination, int value, size_t length)
{
    uint8_t *byte = destination;
    while (length-- > 0) {
        *byte++ = (uint8_t)value;
    }
    return destination;
}

void *memcpy(void *destination, const void *source, size_t length)
{
    uint8_t *to = destination;
    const uint8_t *from = source;
    while (length-- > 0) {
        *to++ = *from++;
    }
    return destination;
}
