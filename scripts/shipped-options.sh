# shellcheck shell=bash
# The build of what ships, as scripts/run.sh makes it for a user and CI checks it (there with
# warnings as errors): optimised, line tables only (a crash report still names file and line),
# eight files to a batch, linked by lld, no test programs or benchmarks. Sourced, not run.
SHIPPED_OPTIONS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVIK_TESTS=OFF -DZORVIK_UNITY=ON -DZORVIK_DEBUG_INFO=lines
  -DZORVIK_LLD=ON -DZORVIK_BENCH=OFF)
