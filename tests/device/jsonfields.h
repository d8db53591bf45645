/*
 * Reads a program's JSON output strictly into its fields, for tests: one
 * object, valid UTF-8, every value a string, a number, true, false, null or an
 * object of such, no key twice.
 */
#ifndef BRENVIK_JSONFIELDS_H
#define BRENVIK_JSONFIELDS_H

#include <stdbool.h>
#include <stddef.h>

#define JSON_MAX_FIELDS 32
#define JSON_MAX_PATH 64
#define JSON_MAX_VALUE 8192

/* A field's path ("outer.inner" inside a nested object) and its value as
 * text: a string decoded and in quotes, anything else as it stands. A nested
 * object is no field of its own. */
typedef struct json_field {
    char path[JSON_MAX_PATH];
    char value[JSON_MAX_VALUE];
} json_field;

typedef struct json_fields {
    size_t count;
    json_field fields[JSON_MAX_FIELDS];
} json_fields;

/* Reads text, one object followed by nothing but white space. False, with
 * what is wrong in problem, when it is not such JSON or has too many fields. */
bool read_json_fields(const char *text, json_fields *fields, const char **problem);

/* The value at path, or NULL when there is none. */
const char *json_value(const json_fields *fields, const char *path);

#endif
