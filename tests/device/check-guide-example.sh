#!/bin/sh
# The examples of docs/DEVICE.md: the complete one, the C block after the line
# "<!-- example: compiled by tests/device/check-guide-example.sh -->", and the
# signed packages' one after "<!-- signed example: compiled by ... -->".
# With a compiler, compiles both against the library's header, as C99 with
# every warning an error (the signed one with libsodium's header, found
# through the FLAGS given); with --extract, writes one to OUTPUT for the test
# that runs it: tst_guide_example on emulated flash, tst_device_signed with
# signed packages.
# Usage: check-guide-example.sh COMPILER GUIDE DEVICE_FOLDER [FLAGS...]
#        check-guide-example.sh --extract [--signed] GUIDE OUTPUT
set -eu

extract() { # MARKER MUST_HOLD GUIDE OUTPUT
    awk -v marker="<!-- $1: compiled by" 'index($0, marker) == 1 { marked = 1; next }
         marked && /^```c$/ { inside = 1; next }
         inside && /^```$/ { exit }
         inside { print }' "$3" >"$4"
    if ! grep -q "$2" "$4"; then
        echo "no $1 found in $3" >&2
        exit 1
    fi
}

if [ "$1" = --extract ]; then
    if [ "$2" = --signed ]; then
        extract "signed example" verify_signature "$3" "$4"
    else
        extract example brenvik_apply "$2" "$3"
    fi
    exit 0
fi
compiler=$1
guide=$2
device=$3
shift 3
# A folder of its own, so that no other header beside it is found first.
folder=$(mktemp -d "${TMPDIR:-/tmp}/guide-example.XXXXXX")
trap 'rm -rf "$folder"' EXIT
extract example brenvik_apply "$guide" "$folder/example.c"
extract "signed example" verify_signature "$guide" "$folder/signed.c"
# The build's C warnings, as errors.
warnings=$(grep '^-' "$(dirname "$0")/../../cmake/warnings-c.txt")
for example in example signed; do
    "$compiler" -x c -std=c99 $warnings -Werror -I"$device" "$@" -fsyntax-only "$folder/$example.c"
done
