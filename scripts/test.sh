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
# Two ctest slots per processor: a ctest entry is a test, or under the sanitizers a whole test
# suite in one process (tests/CMakeLists.txt, ZORVIK_TEST_PER_SUITE), and most of them spend about
# half their time waiting on a child process, the session bus or a peer on loopback; with one slot
# per processor the processors stood idle for half the suite. At three slots per processor for
# every test, tests that race a deadline against real work elsewhere failed under load (typed text
# reaching the X server out of order, a browser page not answering): those take two slots each
# (TIMED in tests/CMakeLists.txt), so that fewer tests run beside them. The whole-application
# tests and the managed-browser tests also keep their own limit of two at once (their resource
# slots), whatever this number.
PARALLEL=$(($(nproc) * 2))
status=0
HOME="$TEST_HOME" tests/with-session.sh ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$PARALLEL" --timeout 300 ||
  status=$?
# ctest counts its entries; the tests that ran are summed from each entry's GoogleTest summary, so
# that the per-suite and the per-test runs can be compared.
# (No summary, or no log when ctest could not start, counts as none: the exit is ctest's own.)
ran=$({ grep -hso '^\[==========\] [0-9]* tests\? from' "$BUILD_DIR/Testing/Temporary/LastTest.log" || true; } |
  awk '{ n += $2 } END { print n + 0 }')
echo "GoogleTest tests run: $ran"
exit "$status"
