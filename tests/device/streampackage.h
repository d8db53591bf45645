/*
 * A package pushed through the stream functions, apart from the rest of the
 * suites' support so that a program linking a library without streams
 * leaves it out.
 */
#ifndef BRENVIK_STREAMPACKAGE_H
#define BRENVIK_STREAMPACKAGE_H

#include "brenvik_device.h"

#include <stddef.h>
#include <stdint.h>

/* Pushes the package in pieces of piece bytes and finishes the stream. */
brenvik_result stream_package(brenvik_context *ctx, const uint8_t *package, size_t length, size_t piece);

#endif
