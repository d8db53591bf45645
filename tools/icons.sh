#!/usr/bin/env bash
# Draws the program's icon at every size it ships in, from app/icons/brenvik.svg:
# the PNGs that the window and the desktop's icon theme use, and the Windows
# icon file. Run it after changing the drawing and commit what it writes.
# Usage: tools/icons.sh
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh icons

icons=app/icons
sizes=(16 24 32 48 64 128 256)
for size in "${sizes[@]}"; do
    rsvg-convert --width "$size" --height "$size" --output "$icons/brenvik-$size.png" "$icons/brenvik.svg"
done
# Windows shows 16 to 48 in lists and title bars and 256 in large views.
icotool --create --output "$icons/brenvik.ico" \
    "$icons/brenvik-16.png" "$icons/brenvik-24.png" "$icons/brenvik-32.png" "$icons/brenvik-48.png" \
    --raw="$icons/brenvik-256.png"
echo "Wrote the icons in $icons"
