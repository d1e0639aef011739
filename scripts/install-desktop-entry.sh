#!/usr/bin/env bash
# Registers zorvik-studio for the zorvik-studio:// and zorvik:// links of the current user, so
# that opening such a link (xdg-open) reaches the running application.
# Usage: scripts/install-desktop-entry.sh [path-to-zorvik-studio]
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-${ZORVIK_BIN:-$PWD/build/zorvik-studio}}
# Absolute, links kept: an installed copy is reached through its `current` link, which moves on update.
BIN=$(realpath -s "$BIN")
APPS="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$APPS"
# Quoted only when needed: some launchers take the Exec line word by word.
EXEC=$BIN
if [[ "$BIN" == *[[:space:]]* ]]; then EXEC="\"$BIN\""; fi
cat > "$APPS/zorvik-studio.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Quillmere
Comment=Personal AI operator
Exec=$EXEC %u
Terminal=false
NoDisplay=true
MimeType=x-scheme-handler/zorvik-studio;x-scheme-handler/zorvik;
ENTRY
if command -v update-desktop-database >/dev/null; then update-desktop-database "$APPS" >/dev/null 2>&1 || true; fi
xdg-mime default zorvik-studio.desktop x-scheme-handler/zorvik-studio
xdg-mime default zorvik-studio.desktop x-scheme-handler/zorvik
