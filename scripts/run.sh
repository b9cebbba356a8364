#!/usr/bin/env bash
# Installs the packages, builds tolvex and starts it on its embedded defaults.
# The program folder is the executable's folder (build/) unless TOLVEX_HOME names another.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh build
exec ./build/tolvex "$@"
