#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in the instrumented build (scripts/build-instrumented.sh:
# clang, the sanitizers, line tables only; the findings name file and line) and runs each for a
# while from a copy of its seed corpus (the corpus in the tree is left as it is), as many targets
# at once as there are processors (each still for its full time).
# Prints each target's execution count, in the order of the list below, (and appends it to the file
# ZORVIK_FUZZ_SUMMARY names, when set: .ci/run's phase report shows it); a finding, or a run that
# reports no count, fails the run and leaves its input in the work folder. Usage: scripts/fuzz.sh
# [seconds per target, default 12] [build folder, default build-asan]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-12}
BUILD_DIR=${2:-build-asan}
TARGETS=(json base64 endpoint_file http_request scanner engine_phases argument_validator ledger_record profile grant
  evidence_record docx_package rollback_manifest html_text)

# Only the targets: in a folder whose tests are built too (CI's), this finds nothing to do.
ZORVIK_BUILD_TARGETS="${TARGETS[*]/#/fuzz_}" scripts/build-instrumented.sh "$BUILD_DIR"

summary() {
  echo "$1"
  if [[ -n ${ZORVIK_FUZZ_SUMMARY:-} ]]; then echo "$1" >>"$ZORVIK_FUZZ_SUMMARY"; fi
}

WORK=$(mktemp -d)
# A stopped run ends the fuzzers it started before removing their folder.
stop_fuzzers() {
  local pid
  for pid in $(jobs -p); do kill "$pid" 2>/dev/null || true; done
  wait || true
  rm -rf "$WORK"
}
trap stop_fuzzers EXIT

# Runs one target from its corpus copy; its exit status is kept beside its log.
run_target() {
  local t=$1 code=0
  mkdir -p "$WORK/$t/corpus" "$WORK/$t/findings"
  cp fuzz/corpus/"$t"/* "$WORK/$t/corpus/"
  # Standard output and error of the code under test are closed; the fuzzer keeps its own.
  "$BUILD_DIR/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=3 -artifact_prefix="$WORK/$t/findings/" "$WORK/$t/corpus" >"$WORK/$t/log" 2>&1 || code=$?
  echo "$code" >"$WORK/$t/status"
}

# The fuzzers mostly compute, so one per processor; the next starts when any one ends.
JOBS=$(nproc)
running=0
for t in "${TARGETS[@]}"; do
  if ((running >= JOBS)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
wait

status=0
for t in "${TARGETS[@]}"; do
  if [[ $(cat "$WORK/$t/status" 2>/dev/null) != 0 ]]; then
    summary "fuzz_$t: FOUND A FAULT" >&2
    tail -n 60 "$WORK/$t/log" >&2
    mkdir -p fuzz-findings && cp -r "$WORK/$t/findings" "fuzz-findings/$t"
    status=1
    continue
  fi
  # libFuzzer ends every run it finishes with this count; without it the target did not run.
  if ! runs=$(grep -Eo 'Done [0-9]+ runs' "$WORK/$t/log" | grep -Eo '[0-9]+'); then
    summary "fuzz_$t: NO EXECUTION COUNT (the target did not run)"
    tail -n 30 "$WORK/$t/log" >&2
    status=1
    continue
  fi
  summary "fuzz_$t: $runs executions in ${SECONDS_EACH} s, no finding"
done
exit $status
