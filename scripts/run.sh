#!/usr/bin/env bash
# Installs the packages, builds the programs and starts tolvex on its embedded
# defaults. Only what runs is built: tolvex, tolvex-gui and the files beside
# them (the in-band dial tones, the help pages); no tests, benchmarks or
# fuzzers. They go to the same build/ that scripts/test.sh completes later.
# The program folder is the executable's folder (build/) unless TOLVEX_HOME names another.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
TOLVEX_TARGETS="tolvex tolvex-gui dtmf_tones" ./scripts/build.sh build
exec ./build/tolvex "$@"
