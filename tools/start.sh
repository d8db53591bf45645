#!/usr/bin/env bash
# Installs what is missing, builds, and starts the window program.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/build.sh build
if [ "$(uname)" = Linux ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] \
    && [ "${QT_QPA_PLATFORM:-}" != offscreen ]; then
    echo "Built build/brenvik, but this machine has no display to show its window on." >&2
    echo "Run it on a desktop (or under Xvfb: xvfb-run build/brenvik)." >&2
    echo "To build and run every test without a display, use: tools/test.sh" >&2
    exit 1
fi
exec build/brenvik
