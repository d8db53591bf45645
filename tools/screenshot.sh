#!/usr/bin/env bash
# Takes the README's pictures of the window after a real run: generates two
# small firmware images, starts the window under Xvfb on a screen of 96 DPI
# (scale 1) and one of 192 DPI (scale 2), chooses both images and runs "diff
# output" through the window's own dialogs (tests/window_screenshot.cpp), and
# saves what the X server shows of the window to docs/window.png and
# docs/window@2x.png. Installs what it needs with apt-get (run it as root) and
# builds into BUILD_DIR.
# Usage: tools/screenshot.sh [BUILD_DIR]    (default: build)
#
# Without a window manager the window has no frame, so the pictures show the
# window's contents (menu bar, form, status bar) without a title bar.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}

tools/install-deps.sh
tools/build.sh "$build_dir"

# The same images on every run, at paths that read well in the log.
work=/tmp/brenvik-screenshot
rm -rf "$work"
mkdir -p "$work"
# seq ends on SIGPIPE once head has its bytes.
{ seq 1 40000 || true; } | head -c 200000 >"$work/firmware-1.0.bin"
cp "$work/firmware-1.0.bin" "$work/firmware-1.1.bin"
patch_at() { # FILE OFFSET TEXT
    printf '%s' "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
patch_at "$work/firmware-1.1.bin" 1000 "boot v1.1"
patch_at "$work/firmware-1.1.bin" 70000 "fix: watchdog"
patch_at "$work/firmware-1.1.bin" 150000 "new table"
seq 40001 41000 >>"$work/firmware-1.1.bin"

# A screen whose size gives the DPI exactly (Xvfb rounds its size in mm).
take() { # DPI SCREEN OUTPUT
    rm -f "$work/update.diff"
    xvfb-run --auto-servernum --server-args="-screen 0 ${2}x24 -dpi $1" \
        env QT_QPA_PLATFORM=xcb LANG=C.UTF-8 "$build_dir/tests/window_screenshot" \
        "$work/firmware-1.1.bin" "$work/firmware-1.0.bin" "$work/update.diff" "$3"
}
take 96 1920x1440 docs/window.png
take 192 1920x1920 docs/window@2x.png
rm -rf "$work"
