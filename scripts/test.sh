#!/usr/bin/env bash
# Sets up, builds and runs every test. Usage: scripts/test.sh [build-folder] [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_DIR=${1:-build}
shift || true
# Line tables only: enough for test and sanitizer reports, and the test program stays well below
# the size the host pin agrees to hash (the tests pin their own executable).
scripts/build.sh "$BUILD_DIR" -DZORVIK_WERROR=ON -DZORVIK_DEBUG_INFO=lines "$@"
# The tests run inside a private session (D-Bus, Secret Service) that tests/with-session.sh starts,
# with a home folder of their own, so that no test touches the user's data folder.
TEST_HOME=$(mktemp -d)
trap 'rm -rf "$TEST_HOME"' EXIT
HOME="$TEST_HOME" tests/with-session.sh ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" --timeout 300
