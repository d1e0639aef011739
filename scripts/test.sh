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
# Most tests spend much of their time waiting (a browser or the desktop program starting, a
# deadline running out, a child process, a server's answer), so ctest runs several per processor
# to keep the processors busy. The whole-application tests keep their own limit of two at once
# (their resource slots in tests/CMakeLists.txt), whatever this number.
PARALLEL=$(($(nproc) * 3))
HOME="$TEST_HOME" tests/with-session.sh ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$PARALLEL" --timeout 300
