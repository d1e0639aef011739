#!/usr/bin/env bash
# Configures and builds the instrumented build into the folder given (default: build-asan): clang
# 16 with AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's coverage, line tables only,
# linked by lld. It holds the test programs (run under the sanitizers), the libFuzzer targets and
# the benchmarks (compiled so that they still build; they are timed in an optimised build), over one
# compile of the libraries, sixteen files to a batch (at -O0 a batch's compile is mostly the
# headers' parsing, which a larger batch shares). Extra arguments go to CMake; with ZORVIK_BUILD_TARGETS
# set, only those targets are built (scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build-asan}
shift || true
exec scripts/build.sh "$BUILD_DIR" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=Debug -DZORVIK_SANITIZE=ON -DZORVIK_FUZZ=ON -DZORVIK_BENCH=ON \
  -DZORVIK_WERROR=ON -DZORVIK_DEBUG_INFO=lines -DZORVIK_LLD=ON -DZORVIK_UNITY_BATCH=16 "$@"
