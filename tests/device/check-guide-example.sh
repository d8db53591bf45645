#!/bin/sh
# Compiles the complete example of docs/DEVICE.md (the C block after the line
# "<!-- example: compiled by tests/device/check-guide-example.sh -->") against
# the library's header, as C99 with every warning an error.
# Usage: check-guide-example.sh COMPILER GUIDE DEVICE_FOLDER
set -eu
compiler=$1
guide=$2
device=$3
example=$(mktemp "${TMPDIR:-/tmp}/guide-example.XXXXXX")
trap 'rm -f "$example"' EXIT
awk '/^<!-- example: compiled by/ { marked = 1; next }
     marked && /^```c$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$guide" >"$example"
if ! grep -q brenvik_apply "$example"; then
    echo "no example found in $guide" >&2
    exit 1
fi
"$compiler" -x c -std=c99 -pedantic -Wall -Wextra -Wconversion -Werror -I"$device" -fsyntax-only "$example"
