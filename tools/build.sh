#!/usr/bin/env bash
# Configures and builds into a build folder.
# Usage: tools/build.sh BUILD_DIR [cmake-option...]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$1
shift
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
