#!/usr/bin/env bash
# Takes a screenshot of the main window and writes it to docs/window.png.
# Installs what it needs (build packages, a virtual X server and ImageMagick)
# with apt-get, builds the window program, starts it under Xvfb and captures
# its window. Runs as root.
# Usage: tools/screenshot.sh [BUILD_DIR]    (default: build)
#
# Without a window manager the window has no frame, so the capture shows the
# window's contents (menu bar, form, status bar) without a title bar.
set -euo pipefail
script="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
cd "$(dirname "$script")/.."

window_title_prefix="Brenvik"

# Second stage, run by xvfb-run below with DISPLAY set: start the program,
# wait for its window, capture it, and end the program again.
if [ "${1:-}" = --capture ]; then
    program=$2
    output=$3
    QT_QPA_PLATFORM=xcb "$program" &
    program_pid=$!
    trap 'kill "$program_pid" 2>/dev/null || true' EXIT
    window=""
    for _ in $(seq 200); do
        if ! kill -0 "$program_pid" 2>/dev/null; then
            echo "$program ended before it showed its window." >&2
            exit 1
        fi
        window=$(xwininfo -root -tree 2>/dev/null \
            | awk -v title="\"$window_title_prefix" 'index($0, title) { print $1; exit }')
        [ -n "$window" ] && break
        sleep 0.1
    done
    if [ -z "$window" ]; then
        echo "No window titled \"$window_title_prefix...\" appeared within 20 seconds." >&2
        exit 1
    fi
    # Let the window finish its first paint.
    sleep 2
    # No time stamps in the PNG, so an unchanged window gives an unchanged file.
    import -window "$window" -define png:exclude-chunks=date,time +set date:create +set date:modify "$output"
    kill "$program_pid"
    wait "$program_pid" 2>/dev/null || true
    trap - EXIT
    exit 0
fi

build_dir=${1:-build}
output=docs/window.png

if [ "$(id -u)" -ne 0 ]; then
    echo "tools/screenshot.sh installs packages with apt-get; run it as root." >&2
    exit 1
fi

echo "Installing the build and screenshot packages"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    cmake g++ make qtbase5-dev qtbase5-dev-tools zlib1g-dev \
    xvfb xauth x11-utils imagemagick fonts-dejavu-core >/dev/null

tools/build.sh "$build_dir"

mkdir -p "$(dirname "$output")"
rm -f "$output.tmp.png"
xvfb-run --auto-servernum --server-args="-screen 0 1024x768x24" \
    "$script" --capture "$build_dir/brenvik" "$output.tmp.png"
mv "$output.tmp.png" "$output"
echo "Wrote $output"
