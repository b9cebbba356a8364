#!/usr/bin/env bash
# Installs the packages, builds tolvex and runs every test: once in a normal
# build, once more with AddressSanitizer and UndefinedBehaviorSanitizer, and
# once with ThreadSanitizer; the SIP parser's fuzz target runs for a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SKIP_DEPS:-0}" != 1 ]; then ./scripts/install-deps.sh; fi
jobs=$(nproc)

./scripts/build.sh build
(cd build && ctest --output-on-failure -j "$jobs")

# Parsers of peer text under libFuzzer, for a short while.
if [ "${SKIP_FUZZ:-0}" != 1 ]; then ./scripts/fuzz.sh "${FUZZ_SECONDS:-60}"; fi

if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  ./scripts/build.sh build-asan -DTOLVEX_SANITIZE=ON -DTOLVEX_BUILD_BENCH=OFF
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  (cd build-asan && ctest --output-on-failure -j "$jobs")
fi

if [ "${SKIP_TSAN:-0}" != 1 ]; then
  ./scripts/build.sh build-tsan -DTOLVEX_TSAN=ON -DTOLVEX_BUILD_BENCH=OFF
  # halt_on_error: a data race fails its test instead of scrolling past.
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp"
  (cd build-tsan && ctest --output-on-failure -j "$jobs")
fi
