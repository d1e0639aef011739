#!/usr/bin/env bash
# Refuses a C++ file of the repository that does not match .clang-format, naming each: the project
# keeps one layout, and `clang-format -i <file>` is the mend.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' \
  'fuzz/*.cpp' 'fuzz/*.h')
# One run over every file; each finding names its file at the start of its line.
if ! report=$(clang-format --dry-run -Werror "${files[@]}" 2>&1); then
  grep -o '^[^:]*\.\(cpp\|h\):' <<<"$report" | sort -u | sed 's/:$//' |
    sed 's/^/check-format: /; s/$/ does not match .clang-format (clang-format -i it)/' >&2
  exit 1
fi
