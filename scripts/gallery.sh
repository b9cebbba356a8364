#!/usr/bin/env bash
# Draws every window and dialog of tolvex-gui into PNG files for a person to
# look at: the window tests' gallery, on an X server of its own (Xvfb) with
# the real fonts and the desktop's style, on a 1280 x 800 screen: every window
# and dialog must be whole on it.
#   scripts/gallery.sh [FOLDER] [BUILD_DIR]     (default: gallery, build)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-gallery}")
build=${2:-build}
if [ ! -x "$build/tolvex_tests_ui" ]; then
  TOLVEX_TARGETS=tolvex_tests_ui ./scripts/build.sh "$build"
fi
mkdir -p "$out"
rm -f "$out"/*.png
export TOLVEX_GALLERY="$out" QT_QPA_PLATFORM=xcb TOLVEX_SOUND_OUTPUT=recording
xvfb-run -a -s "-screen 0 1280x800x24" "$build/tolvex_tests_ui" --gtest_filter='gallery*'
ls -1 "$out"
