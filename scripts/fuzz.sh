#!/usr/bin/env bash
# Builds the libFuzzer targets of the peer text parsers (the SIP message
# parser with its SDP reader, and the RTP header reader) with clang in their
# own build folder (only their sources and the targets) and runs each for a
# share of a bounded time.
# Usage: scripts/fuzz.sh [seconds]   (default 60, shared by the targets)
# Exits non-zero when a build fails or a fuzzer finds a crash, a leak,
# a sanitizer report or a time-out; the reproducer is left in build-fuzz/.
set -euo pipefail
seconds="${1:-60}"
case "$seconds" in ''|*[!0-9]*) echo "fuzz.sh: seconds must be a whole number" >&2; exit 2;; esac

root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-fuzz"

CXX="${CXX:-clang++}"
if ! command -v "$CXX" >/dev/null; then
  echo "fuzz.sh: $CXX not found (install clang and libclang-rt-14-dev)" >&2
  exit 2
fi
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -I"$root/src")

# target, its maximum input, its sources.
targets=(
  "sipparser 8192 src/sip/sipparser.cpp src/sip/sipheaders.cpp src/sip/sdpoffer.cpp src/sip/sipinfo.cpp"
  "rtpheader 2000 src/playback/rtpheader.cpp"
)
share=$(( seconds / ${#targets[@]} ))
if [ "$share" -lt 1 ]; then share=1; fi

status=0
for t in "${targets[@]}"; do
  read -r name maxlen sources <<< "$t"
  mkdir -p "$out/corpus-$name"
  cp -n "$root"/fuzz/corpus/"$name"/* "$out/corpus-$name/" 2>/dev/null || true
  srcs=()
  for s in $sources; do srcs+=("$root/$s"); done
  "$CXX" "${flags[@]}" "${srcs[@]}" "$root/fuzz/${name}_fuzz.cpp" -o "$out/${name}_fuzz"
  # Every finding (crash, leak, sanitizer report, slow input) ends the run
  # with a non-zero status.
  s=0
  (cd "$out" && "./${name}_fuzz" -max_total_time="$share" -max_len="$maxlen" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "corpus-$name" >"$name.log" 2>&1) || s=$?
  echo "$name:"
  grep -E "^(stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY)" "$out/$name.log" || true
  if [ "$s" -ne 0 ]; then
    echo "fuzz.sh: the $name fuzzer reported a finding (exit $s); see $out/$name.log" >&2
    status=$s
  fi
done
exit "$status"
