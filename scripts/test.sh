#!/usr/bin/env bash
# Installs the packages, builds tolvex and runs every test: once in a normal
# build, once more with AddressSanitizer and UndefinedBehaviorSanitizer, and
# once with ThreadSanitizer; the SIP parser's fuzz target runs for a minute.
#
#   ./scripts/test.sh                 every pass
#   ./scripts/test.sh plain tsan      only the passes named (plain, fuzz, asan, tsan)
#
# SKIP_DEPS=1 skips the package installation; SKIP_FUZZ, SKIP_SANITIZE and
# SKIP_TSAN=1 leave out a pass; TOLVEX_JOBS sets the parallel build jobs
# (nproc), TOLVEX_TEST_JOBS the tests run at once (twice that),
# TOLVEX_RETRY_MAX how many failed tests of a pass are run once more (3).
#
# The tests spend most of their time waiting on sockets, timers and real-time
# audio, so while one pass's tests run, the later passes are built (and the
# fuzzer runs) in the background at the lowest priority, on the cores the
# tests leave idle. Their output goes to a log in their build folder, shown
# when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
passes=" ${*:-plain fuzz asan tsan} "
for p in $passes; do
  case $p in plain|fuzz|asan|tsan) ;; *) echo "unknown pass: $p (plain, fuzz, asan, tsan)" >&2; exit 2;; esac
done
want() { [[ $passes == *" $1 "* ]]; }
if [ "${SKIP_DEPS:-0}" != 1 ]; then ./scripts/install-deps.sh; fi
if [ "${SKIP_FUZZ:-0}" = 1 ]; then passes=${passes/ fuzz / }; fi
if [ "${SKIP_SANITIZE:-0}" = 1 ]; then passes=${passes/ asan / }; fi
if [ "${SKIP_TSAN:-0}" = 1 ]; then passes=${passes/ tsan / }; fi
jobs=${TOLVEX_JOBS:-$(nproc)}
test_jobs=${TOLVEX_TEST_JOBS:-$((2 * jobs))}
export TOLVEX_JOBS=$jobs
started=$SECONDS
stamp() { echo "== $1 after $(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s"; }

# Each pass: its build folder, how it is built, and its sanitizer settings.
build_dir() {
  case $1 in plain) echo build;; fuzz) echo build-fuzz;; asan) echo build-asan;; tsan) echo build-tsan;; esac
}
build_pass() {
  case $1 in
    plain) ./scripts/build.sh build;;
    # The parsers of peer text under libFuzzer, for a short while.
    fuzz) ./scripts/fuzz.sh "${FUZZ_SECONDS:-60}";;
    # The sanitizer passes build what their tests need: no benchmarks.
    asan) ./scripts/build.sh build-asan -DTOLVEX_SANITIZE=ON -DTOLVEX_BUILD_BENCH=OFF;;
    tsan) ./scripts/build.sh build-tsan -DTOLVEX_TSAN=ON -DTOLVEX_BUILD_BENCH=OFF;;
  esac
}
# One pass's tests. The slowest tests start first: a sanitizer pass takes the
# running times the normal pass recorded. A test that fails is run once more,
# alone, when only a few failed: a test that passes then is named in a line of
# its own, with the first run's output above it, so a timing-dependent test is
# seen and mended without one slow moment on a busy machine failing the whole
# command; a test that fails twice fails the pass.
run_tests() {
  local dir=$1 failed
  if [ "$dir" != build ] && [ -f build/Testing/Temporary/CTestCostData.txt ] &&
     [ ! -f "$dir/Testing/Temporary/CTestCostData.txt" ]; then
    mkdir -p "$dir/Testing/Temporary"
    cp build/Testing/Temporary/CTestCostData.txt "$dir/Testing/Temporary/"
  fi
  if (cd "$dir" && ctest --output-on-failure -j "$test_jobs"); then return 0; fi
  failed=$(sed 's/^[0-9]*://' "$dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null || true)
  if [ -z "$failed" ] || [ "$(wc -l <<< "$failed")" -gt "${TOLVEX_RETRY_MAX:-3}" ]; then return 1; fi
  echo "== running once more, alone: $(tr '\n' ' ' <<< "$failed")"
  (cd "$dir" && ctest --rerun-failed --output-on-failure -j 1) || return 1
  echo "== passed only when run again (timing-dependent, to be mended): $(tr '\n' ' ' <<< "$failed")"
}
test_pass() {
  case $1 in
    plain) run_tests build;;
    asan)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_tests build-asan;;
    # halt_on_error: a data race fails its test instead of scrolling past.
    tsan)
      TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tools/tsan.supp" \
        run_tests build-tsan;;
  esac
}
label() {
  case $1 in
    plain) echo "normal build";; fuzz) echo "fuzzing";;
    asan) echo "AddressSanitizer and UndefinedBehaviorSanitizer";; tsan) echo "ThreadSanitizer";;
  esac
}

# The sanitizer builds come before the fuzzer: on a machine with cores to
# spare the chain of background builds is the longest wait; the fuzzer's
# minute then runs during the ThreadSanitizer tests.
order=()
for p in plain asan tsan fuzz; do if want "$p"; then order+=("$p"); fi; done
if [ ${#order[@]} = 0 ]; then exit 0; fi

# The first pass is built in the foreground; every later one in the
# background, one after another, each leaving a mark when it is done. (Started
# beside the first build instead, the chain slowed it by a minute and gained
# nothing: the first build leaves no cores idle.)
marks=$(mktemp -d)
chain=""
stop_chain() { if [ -n "$chain" ]; then kill -- "-$chain" 2>/dev/null || true; wait "$chain" 2>/dev/null || true; fi; rm -rf "$marks"; }
trap stop_chain EXIT

# The functions the background chain needs.
{ declare -f build_dir build_pass; echo "FUZZ_SECONDS=${FUZZ_SECONDS:-60}"; } > "$marks/functions.sh"

first=${order[0]}
build_pass "$first"
stamp "$(label "$first"): built"
touch "$marks/$first.ok"
if [ ${#order[@]} -gt 1 ]; then
  # Job control gives the chain and every compiler under it a process group
  # of their own, ended together when this script stops early, yet keeps
  # them in this session: the kernel weighs priorities only within a session
  # (a new one would take an equal share of the cores from the tests).
  set -m
  nice -n 19 bash -c '
    set -uo pipefail
    marks=$1; shift
    source "$marks/functions.sh"
    for p in "$@"; do
      dir=$(build_dir "$p"); mkdir -p "$dir"
      from=$SECONDS
      if build_pass "$p" > "$dir/build.log" 2>&1; then
        echo $((SECONDS - from)) > "$marks/$p.ok"
      else
        touch "$marks/$p.failed"; exit 1
      fi
    done' chain "$marks" "${order[@]:1}" &
  chain=$!
  set +m
fi

await_build() {
  local p=$1 dir what
  dir=$(build_dir "$p")
  while [ ! -e "$marks/$p.ok" ] && [ ! -e "$marks/$p.failed" ]; do
    if [ -n "$chain" ] && ! kill -0 "$chain" 2>/dev/null && [ ! -e "$marks/$p.ok" ] && [ ! -e "$marks/$p.failed" ]; then
      echo "the background builds stopped before $(label "$p") was built" >&2; exit 1
    fi
    sleep 1
  done
  if [ "$p" != "$first" ]; then
    if [ -e "$marks/$p.failed" ]; then
      cat "$dir/build.log"; echo "$(label "$p"): the build failed (log: $dir/build.log)" >&2; exit 1
    fi
    tail -n 3 "$dir/build.log"
    if [ "$p" = fuzz ]; then what=done; else what=built; fi
    stamp "$(label "$p"): $what in the background in $(cat "$marks/$p.ok") s (log: $dir/build.log)"
  fi
}

for p in "${order[@]}"; do
  await_build "$p"
  if [ "$p" != fuzz ]; then
    from=$SECONDS
    test_pass "$p"
    stamp "$(label "$p"): tests passed in $((SECONDS - from)) s"
  fi
done
