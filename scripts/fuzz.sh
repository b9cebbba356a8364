#!/usr/bin/env bash
# Builds the SIP parser's libFuzzer target with clang in its own build folder
# (only the parser's sources and the target) and runs it for a bounded time.
# Usage: scripts/fuzz.sh [seconds]   (default 60)
# Exits non-zero when the build fails or the fuzzer finds a crash, a leak,
# a sanitizer report or a time-out; the reproducer is left in build-fuzz/.
set -euo pipefail
seconds="${1:-60}"
case "$seconds" in ''|*[!0-9]*) echo "fuzz.sh: seconds must be a whole number" >&2; exit 2;; esac

root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-fuzz"
mkdir -p "$out/corpus"
cp -n "$root"/fuzz/corpus/sipparser/* "$out/corpus/" 2>/dev/null || true

CXX="${CXX:-clang++}"
if ! command -v "$CXX" >/dev/null; then
  echo "fuzz.sh: $CXX not found (install clang and libclang-rt-14-dev)" >&2
  exit 2
fi
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -I"$root/src")
"$CXX" "${flags[@]}" "$root/src/sip/sipparser.cpp" "$root/fuzz/sipparser_fuzz.cpp" -o "$out/sipparser_fuzz"

cd "$out"
# Every finding (crash, leak, sanitizer report, slow input) ends the run
# with a non-zero status.
status=0
./sipparser_fuzz -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 corpus >fuzz.log 2>&1 || status=$?
grep -E "^(stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY)" fuzz.log || true
if [ "$status" -ne 0 ]; then
  echo "fuzz.sh: the fuzzer reported a finding (exit $status); see $out/fuzz.log" >&2
fi
exit "$status"
