/* Reads a JSON text whose top is an object into a flat list of path and value pairs. A nested
   key's path joins the keys with dots, as "a.b". String values keep their quotes, with escapes
   decoded to UTF-8, numbers are copied as written, and true, false and null are kept as words. The
   whole text is first checked as UTF-8. read_object and read_value then walk it recursively over
   one reader cursor, and the first problem met is the one returned. */
#define _POSIX_C_SOURCE 200809L

#include "jsonfields.h"

#include <errno.h>
#include <iconv.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* at is the cursor into the NUL-terminated text, and problem stays NULL until the first failure. */
typedef struct reader {
    const char *at;
    json_fields *fields;
    const char *problem;
} reader;

/* Only the first problem is kept, so a caller's later, vaguer message cannot hide it; it always
   returns false, so callers can return fail(...). */
static bool fail(reader *in, const char *problem)
{
    if (in->problem == NULL) {
        in->problem = problem;
    }
    return false;
}

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

static void skip_space(reader *in)
{
    while (*in->at == ' ' || *in->at == '\n' || *in->at == '\r' || *in->at == '\t') {
        ++in->at;
    }
}

/* Whether text is valid UTF-8, as the system's own converter judges it. */
static bool valid_utf8(const char *text)
{
    /* Converting UTF-8 to UTF-8 makes iconv stop with an error at an invalid or cut-off sequence;
       if no converter opens, the text counts as invalid. */
    iconv_t converter = iconv_open("UTF-8", "UTF-8");
    char *input = (char *)text;
    size_t input_left = strlen(text);
    bool valid = converter != (iconv_t)-1;
    while (valid && input_left > 0) {
        char output[4096];
        char *out = output;
        size_t out_left = sizeof output;
        /* A full output buffer only asks for another round. */
        valid = iconv(converter, &input, &input_left, &out, &out_left) != (size_t)-1 || errno == E2BIG;
    }
    if (converter != (iconv_t)-1) {
        iconv_close(converter);
    }
    return valid;
}

static bool add_field(reader *in, const char *path, const char *value)
{
    json_field *field;
    /* Paths are compared whole, so {"a.b":1,"a":{"b":2}} fails here, both members giving the path
       a.b. */
    if (json_value(in->fields, path) != NULL) {
        return fail(in, "a key stands twice");
    }
    /* A field that does not fit with its terminator fails rather than being cut short. */
    if (in->fields->count == JSON_MAX_FIELDS || strlen(path) >= JSON_MAX_PATH
        || strlen(value) >= JSON_MAX_VALUE) {
        return fail(in, "more fields, or longer ones, than the reader holds");
    }
    field = &in->fields->fields[in->fields->count++];
    strcpy(field->path, path);
    strcpy(field->value, value);
    return true;
}

static void put_utf8(char *out, size_t *length, uint32_t code)
{
    /* Takes one to four bytes by the code point's size: U+00E9 gives 0xC3 0xA9. */
    if (code < 0x80) {
        out[(*length)++] = (char)code;
    } else if (code < 0x800) {
        out[(*length)++] = (char)(0xC0 | code >> 6);
        out[(*length)++] = (char)(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out[(*length)++] = (char)(0xE0 | code >> 12);
        out[(*length)++] = (char)(0x80 | (code >> 6 & 0x3F));
        out[(*length)++] = (char)(0x80 | (code & 0x3F));
    } else {
        out[(*length)++] = (char)(0xF0 | code >> 18);
        out[(*length)++] = (char)(0x80 | (code >> 12 & 0x3F));
        out[(*length)++] = (char)(0x80 | (code >> 6 & 0x3F));
        out[(*length)++] = (char)(0x80 | (code & 0x3F));
    }
}

static bool read_hex4(reader *in, uint32_t *code)
{
    unsigned digit;
    *code = 0;
    for (digit = 0; digit < 4; ++digit) {
        const char c = *in->at++;
        /* The digits stand twice, lower case then upper, so an offset mod 16 is the value in
           either case: 'B' is at 27, giving 11. A NUL is never searched for, since strchr would
           find the terminator. */
        const char *hex = "0123456789abcdef0123456789ABCDEF";
        const char *found = c != '\0' ? strchr(hex, c) : NULL;
        if (found == NULL) {
            return fail(in, "\\u wants four hex digits");
        }
        *code = *code << 4 | (uint32_t)((found - hex) % 16);
    }
    return true;
}

/* The code point of a \u escape, a surrogate pair taken whole. */
static bool read_unicode_escape(reader *in, uint32_t *code)
{
    uint32_t low;
    if (!read_hex4(in, code)) {
        return false;
    }
    if (*code >= 0xDC00 && *code <= 0xDFFF) {
        return fail(in, "a low surrogate without a high one");
    }
    if (*code < 0xD800 || *code > 0xDBFF) {
        return true;
    }
    if (in->at[0] != '\\' || in->at[1] != 'u') {
        return fail(in, "a high surrogate without a low one");
    }
    in->at += 2;
    if (!read_hex4(in, &low) || low < 0xDC00 || low > 0xDFFF) {
        return fail(in, "a high surrogate without a low one");
    }
    *code = 0x10000 + ((*code - 0xD800) << 10) + (low - 0xDC00);
    return true;
}

/* A string, decoded into value (size bytes) between quotes. */
static bool read_string(reader *in, char *value, size_t size)
{
    /* Pairs of an escape letter and the character it stands for; only a match at an even index is
       a letter, so 'n' at 10 yields the '\n' at 11. */
    static const char escapes[] = "\"\"\\\\//b\bf\fn\nr\rt\t";
    size_t length = 0;
    if (*in->at != '"') {
        return fail(in, "a string must start with a quote");
    }
    ++in->at;
    /* The quotes are kept, so the string "1" and the number 1 give different values. */
    value[length++] = '"';
    while (*in->at != '"') {
        const unsigned char c = (unsigned char)*in->at++;
        /* Room is kept for the most one step adds, four UTF-8 bytes, and then the closing quote
           and the NUL. */
        if (length + 5 >= size) {
            return fail(in, "a string longer than the reader holds");
        }
        if (c == '\0' || c < 0x20) {
            return fail(in, "a string holds a control character or ends without its quote");
        }
        if (c != '\\') {
            value[length++] = (char)c;
        } else if (*in->at == 'u') {
            uint32_t code;
            ++in->at;
            if (!read_unicode_escape(in, &code)) {
                return false;
            }
            put_utf8(value, &length, code);
        } else {
            const char *escape = *in->at != '\0' ? strchr(escapes, *in->at) : NULL;
            if (escape == NULL || (escape - escapes) % 2 != 0) {
                return fail(in, "an escape JSON does not know");
            }
            value[length++] = escape[1];
            ++in->at;
        }
    }
    ++in->at;
    value[length++] = '"';
    value[length] = '\0';
    return true;
}

static bool read_digits(reader *in)
{
    if (!is_digit(*in->at)) {
        return fail(in, "a number wants a digit here");
    }
    while (is_digit(*in->at)) {
        ++in->at;
    }
    return true;
}

/* Follows JSON's grammar: a leading 0 stands alone, so in 012 only 0 is read, and the 12 left over
   fails at the caller's comma check. */
static bool read_number(reader *in, char *value)
{
    const char *start = in->at;
    if (*in->at == '-') {
        ++in->at;
    }
    if (*in->at == '0') {
        ++in->at;
    } else if (!read_digits(in)) {
        return false;
    }
    if (*in->at == '.' && (++in->at, !read_digits(in))) {
        return false;
    }
    if (*in->at == 'e' || *in->at == 'E') {
        ++in->at;
        if (*in->at == '+' || *in->at == '-') {
            ++in->at;
        }
        if (!read_digits(in)) {
            return false;
        }
    }
    sprintf(value, "%.*s", (int)(in->at - start), start);
    return true;
}

static bool read_object(reader *in, const char *prefix);

static bool read_value(reader *in, const char *path)
{
    /* Words are matched as prefixes, so in trueX the X is left for the caller, which then fails on
       it. */
    static const char *const words[] = {"true", "false", "null"};
    char value[JSON_MAX_VALUE];
    size_t word;
    if (*in->at == '{') {
        return read_object(in, path);
    }
    if (*in->at == '"') {
        return read_string(in, value, sizeof value) && add_field(in, path, value);
    }
    for (word = 0; word < sizeof words / sizeof words[0]; ++word) {
        if (strncmp(in->at, words[word], strlen(words[word])) == 0) {
            in->at += strlen(words[word]);
            return add_field(in, path, words[word]);
        }
    }
    if (*in->at == '-' || is_digit(*in->at)) {
        return read_number(in, value) && add_field(in, path, value);
    }
    return fail(in, "no JSON value starts here");
}

/* An object's members, their paths after prefix (empty at the top). */
static bool read_object(reader *in, const char *prefix)
{
    char key[JSON_MAX_PATH];
    /* Twice the key's size holds the prefix, a dot and the key; a path that snprintf cuts short is
       still too long for add_field, which refuses it. */
    char path[2 * JSON_MAX_PATH];
    /* The caller has already seen the opening brace. */
    ++in->at;
    skip_space(in);
    /* An empty object adds no field, so {"a":{}} leaves no trace of a. */
    if (*in->at == '}') {
        ++in->at;
        return true;
    }
    for (;;) {
        skip_space(in);
        if (!read_string(in, key, sizeof key)) {
            return false;
        }
        /* The key without its quotes. */
        snprintf(path, sizeof path, "%s%s%.*s", prefix, prefix[0] != '\0' ? "." : "", (int)strlen(key) - 2,
                 key + 1);
        skip_space(in);
        if (*in->at++ != ':') {
            return fail(in, "a colon must follow a key");
        }
        skip_space(in);
        if (!read_value(in, path)) {
            return false;
        }
        skip_space(in);
        if (*in->at == '}') {
            ++in->at;
            return true;
        }
        if (*in->at++ != ',') {
            return fail(in, "a comma or the object's end must follow a value");
        }
    }
}

bool read_json_fields(const char *text, json_fields *fields, const char **problem)
{
    reader in = {text, fields, NULL};
    /* The count starts at zero on each call; after a failure the fields read before the problem
       remain. */
    fields->count = 0;
    if (!valid_utf8(text)) {
        fail(&in, "the text is not valid UTF-8");
    } else {
        skip_space(&in);
        if (*in.at != '{') {
            fail(&in, "the text does not start with an object");
        } else if (read_object(&in, "")) {
            skip_space(&in);
            if (*in.at != '\0') {
                fail(&in, "something follows the object");
            }
        }
    }
    *problem = in.problem;
    return in.problem == NULL;
}

const char *json_value(const json_fields *fields, const char *path)
{
    size_t index;
    /* At most one field can match, since add_field refuses a path that is already there. */
    for (index = 0; index < fields->count; ++index) {
        if (strcmp(fields->fields[index].path, path) == 0) {
            return fields->fields[index].value;
        }
    }
    return NULL;
}
