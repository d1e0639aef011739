#!/usr/bin/env bash
# Sets up, builds and runs every test. Usage: scripts/test.sh [build-folder] [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_DIR=${1:-build}
shift || true
scripts/build.sh "$BUILD_DIR" -DZORVIK_WERROR=ON "$@"
# The tests run inside a private session (D-Bus, Secret Service) that tests/with-session.sh starts.
tests/with-session.sh ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" --timeout 300
