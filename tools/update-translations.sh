#!/usr/bin/env bash
# Brings translations/brenvik_zh_CN.ts up to date with the texts of the code:
# the window's tr() texts and its form (context MainWindow, MainWindowForm) and
# the core's coreText() texts (context brenvik). New texts come in unfinished;
# texts the code no longer has are dropped. Translate the new ones in Qt
# Linguist (or the file itself) and commit the file; the build compiles it.
# Usage: tools/update-translations.sh [TS_FILE]   (default: the one in translations/)
set -euo pipefail
cd "$(dirname "$0")/.."
ts_file=${1:-translations/brenvik_zh_CN.ts}
# Qt 5's lupdate: LUPDATE when set, else the one beside Qt's qmake.
lupdate=${LUPDATE:-$(qmake -query QT_INSTALL_BINS 2>/dev/null || echo /usr/lib/qt5/bin)/lupdate}

# lupdate reads tr() calls, but the core's texts go through coreText("..."),
# which it cannot tie to the context "brenvik": hand it each of them, literal
# pieces joined, as QT_TRANSLATE_NOOP("brenvik", "...").
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
core_sources=$(git ls-files 'common/*' 'image/*' 'files/*' 'run/*' 'blocks/*' | grep -E '\.(cpp|h)$')
# shellcheck disable=SC2086
perl -0777 -ne '
    while (/\bcoreText\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\)/g) {
        my $pieces = $1;
        my $text = join "", ($pieces =~ /"((?:[^"\\]|\\.)*)"/g);
        print "QT_TRANSLATE_NOOP(\"brenvik\", \"$text\");\n";
    }' $core_sources >"$work/coretexts.cpp"

window_sources=$(git ls-files 'mainwindow/*' | grep -E '\.(cpp|h|ui)$')
# shellcheck disable=SC2086
"$lupdate" -silent -I . -locations none -no-obsolete -no-ui-lines $window_sources "$work/coretexts.cpp" \
    -ts "$ts_file"
