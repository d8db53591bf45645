#!/usr/bin/env bash
# Prints which top-level folder includes which: one line per edge, "from -> to"
# and how many includes make it (cmake/includegraph.cmake reads the sources).
# Usage: tools/include-graph.sh
set -euo pipefail
cd "$(dirname "$0")/.."
exec cmake -P cmake/includegraph.cmake
