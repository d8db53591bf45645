#!/usr/bin/env bash
# Checks that every C and C++ source follows .clang-format; prints the places
# that do not. To mend them: git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh format
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "format-check: every source follows .clang-format"
