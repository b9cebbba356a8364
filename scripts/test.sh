#!/usr/bin/env bash
# Installs the packages, builds tolvex and runs every test: once in a normal
# build, once more with AddressSanitizer and UndefinedBehaviorSanitizer, and
# once with ThreadSanitizer; the SIP parser's fuzz target runs for a minute.
#
#   ./scripts/test.sh                 every pass
#   ./scripts/test.sh plain tsan      only the passes named (plain, fuzz, asan, tsan)
#
# SKIP_DEPS=1 skips the package installation; SKIP_FUZZ, SKIP_SANITIZE and
# SKIP_TSAN=1 leave out a pass; TOLVEX_JOBS sets the parallel jobs (nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
passes=" ${*:-plain fuzz asan tsan} "
for p in $passes; do
  case $p in plain|fuzz|asan|tsan) ;; *) echo "unknown pass: $p (plain, fuzz, asan, tsan)" >&2; exit 2;; esac
done
want() { [[ $passes == *" $1 "* ]]; }
if [ "${SKIP_DEPS:-0}" != 1 ]; then ./scripts/install-deps.sh; fi
jobs=${TOLVEX_JOBS:-$(nproc)}
started=$SECONDS
stamp() { echo "== $1 done after $(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s"; }

if want plain; then
  ./scripts/build.sh build
  (cd build && ctest --output-on-failure -j "$jobs")
  stamp "normal build and tests"
fi

# Parsers of peer text under libFuzzer, for a short while.
if want fuzz && [ "${SKIP_FUZZ:-0}" != 1 ]; then
  ./scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
  stamp "fuzzing"
fi

# The sanitizer passes build what their tests need: no benchmarks.
if want asan && [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  ./scripts/build.sh build-asan -DTOLVEX_SANITIZE=ON -DTOLVEX_BUILD_BENCH=OFF
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  (cd build-asan && ctest --output-on-failure -j "$jobs")
  stamp "AddressSanitizer and UndefinedBehaviorSanitizer"
fi

if want tsan && [ "${SKIP_TSAN:-0}" != 1 ]; then
  ./scripts/build.sh build-tsan -DTOLVEX_TSAN=ON -DTOLVEX_BUILD_BENCH=OFF
  # halt_on_error: a data race fails its test instead of scrolling past.
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp"
  (cd build-tsan && ctest --output-on-failure -j "$jobs")
  stamp "ThreadSanitizer"
fi
