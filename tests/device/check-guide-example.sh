#!/bin/sh
# The complete example of docs/DEVICE.md: the C block after the line
# "<!-- example: compiled by tests/device/check-guide-example.sh -->".
# With a compiler, compiles it against the library's header, as C99 with every
# warning an error; with --extract, writes it to OUTPUT for tst_guide_example,
# which runs it on emulated flash.
# Usage: check-guide-example.sh COMPILER GUIDE DEVICE_FOLDER
#        check-guide-example.sh --extract GUIDE OUTPUT
set -eu

extract() { # GUIDE OUTPUT
    awk '/^<!-- example: compiled by/ { marked = 1; next }
         marked && /^```c$/ { inside = 1; next }
         inside && /^```$/ { exit }
         inside { print }' "$1" >"$2"
    if ! grep -q brenvik_apply "$2"; then
        echo "no example found in $1" >&2
        exit 1
    fi
}

if [ "$1" = --extract ]; then
    extract "$2" "$3"
    exit 0
fi
compiler=$1
guide=$2
device=$3
# A folder of its own, so that no other header beside it is found first.
folder=$(mktemp -d "${TMPDIR:-/tmp}/guide-example.XXXXXX")
trap 'rm -rf "$folder"' EXIT
example=$folder/example.c
extract "$guide" "$example"
"$compiler" -x c -std=c99 -pedantic -Wall -Wextra -Wconversion -Werror -I"$device" -fsyntax-only "$example"
