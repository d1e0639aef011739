#!/usr/bin/env bash
# Sets up, builds and starts zorvik-studio; arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build-run -DZORVIK_TESTS=OFF -DZORVIK_BENCH=OFF
exec build-run/zorvik-studio "$@"
