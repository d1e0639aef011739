#!/usr/bin/env bash
# Configures and builds into the folder given (default: build). Extra arguments go to CMake; a
# folder already configured keeps its build type unless one is given. With ZORVIK_BUILD_TARGETS
# set (names separated by spaces), only those targets are built.
# When ccache is installed it sits in front of the compiler.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
shift || true
LAUNCHER=()
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
BUILD_TYPE=()
if [[ ! -f $BUILD_DIR/CMakeCache.txt ]]; then BUILD_TYPE=(-DCMAKE_BUILD_TYPE=RelWithDebInfo); fi
cmake -S . -B "$BUILD_DIR" -G Ninja "${BUILD_TYPE[@]}" "${LAUNCHER[@]}" "$@" >/dev/null
TARGETS=()
for t in ${ZORVIK_BUILD_TARGETS:-}; do TARGETS+=(--target "$t"); done
cmake --build "$BUILD_DIR" --parallel "${TARGETS[@]}"
