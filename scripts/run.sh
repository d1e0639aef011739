#!/usr/bin/env bash
# Sets up, builds and starts zorvik-studio; arguments go to the program. The build speaks only on
# standard error, and only when it fails (its whole log is build-run/build.log), so that the
# program's own output is all that reaches standard output:
# `scripts/run.sh --cli-tasks-list | python3 -m json.tool`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
BUILD_DIR=build-run
LOG=$BUILD_DIR/build.log
# shellcheck source=scripts/shipped-options.sh
source scripts/shipped-options.sh
OPTIONS=("${SHIPPED_OPTIONS[@]}")
# A folder configured with these same options is brought up to date by Ninja alone (it configures
# again by itself when a build file changed); a new folder, or one configured otherwise (an
# earlier layout of this script), is configured first.
STAMP=$BUILD_DIR/run-options
build() {
  if [[ -f $BUILD_DIR/build.ninja && -f $STAMP && $(<"$STAMP") == "${OPTIONS[*]}" ]]; then
    ninja -C "$BUILD_DIR" zorvik-studio zorvik-studio-desktop
  else
    rm -f "$STAMP"
    scripts/build.sh "$BUILD_DIR" "${OPTIONS[@]}"
    echo "${OPTIONS[*]}" >"$STAMP"
  fi
}
mkdir -p "$BUILD_DIR"
if [[ ! -f $STAMP ]]; then echo "run: building zorvik-studio (the first build takes a while)" >&2; fi
if ! build >"$LOG" 2>&1; then
  tail -n 40 "$LOG" >&2
  echo "run: the build failed; its whole log is $LOG" >&2
  exit 1
fi
exec "$BUILD_DIR"/zorvik-studio "$@"
