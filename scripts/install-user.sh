#!/usr/bin/env bash
# Installs a build's two programs for the current user in the versioned layout the updater keeps:
# ~/.local/lib/zorvik-studio/VERSION/ holds zorvik-studio and zorvik-studio-desktop, `current`
# points at the version that runs, ~/.local/bin/zorvik-studio at current/zorvik-studio, and the
# desktop entry names that path. Only a copy installed this way updates itself.
# Usage: scripts/install-user.sh [build-folder]   (default: build; build/testing for the test programs)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
for program in zorvik-studio zorvik-studio-desktop; do
  [[ -x "$BUILD/$program" ]] || { echo "install-user: $BUILD/$program is missing; build first" >&2; exit 1; }
done
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt" 2>/dev/null || true)
if [[ -z "$VERSION" ]]; then
  VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/../CMakeCache.txt" 2>/dev/null || true)
fi
[[ "$VERSION" =~ ^[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.+-]+)?$ ]] || { echo "install-user: no project version in $BUILD" >&2; exit 1; }
ROOT="$HOME/.local/lib/zorvik-studio"
mkdir -p "$ROOT" "$HOME/.local/bin"
chmod 700 "$ROOT"
# Written beside, then renamed: a version already installed is replaced whole or not at all.
STAGE=$(mktemp -d "$ROOT/.$VERSION.partial-XXXXXXXX")
trap 'rm -rf "$STAGE"' EXIT
for program in zorvik-studio zorvik-studio-desktop; do
  install -m 0755 "$BUILD/$program" "$STAGE/$program"
done
chmod 700 "$STAGE"
# A version's folder that is not the running one is replaced whole; `current` is compared by where
# it leads, so a link written as an absolute path still names the running version.
if [[ -e "$ROOT/$VERSION" && "$(readlink -f "$ROOT/current" 2>/dev/null)" != "$(readlink -f "$ROOT/$VERSION")" ]]; then
  rm -rf "$ROOT/$VERSION"
fi
if [[ -e "$ROOT/$VERSION" ]]; then
  # The running version's folder is replaced file by file (a rename over each program).
  for program in zorvik-studio zorvik-studio-desktop; do mv -f "$STAGE/$program" "$ROOT/$VERSION/$program"; done
else
  mv -T "$STAGE" "$ROOT/$VERSION"
fi
ln -sfn "$VERSION" "$ROOT/.current.new" && mv -T "$ROOT/.current.new" "$ROOT/current"
ln -sfn "$ROOT/current/zorvik-studio" "$HOME/.local/bin/.zorvik-studio.new" && mv -T "$HOME/.local/bin/.zorvik-studio.new" "$HOME/.local/bin/zorvik-studio"
if [[ "${ZORVIK_SKIP_DESKTOP_ENTRY:-}" != 1 ]] && command -v xdg-mime >/dev/null; then
  bash scripts/install-desktop-entry.sh "$ROOT/current/zorvik-studio"
fi
echo "installed zorvik-studio $VERSION in $ROOT/$VERSION"
