#!/usr/bin/env bash
# Runs a command inside a private test session: its own D-Bus session bus with an unlocked
# test keyring answering as the Secret Service, all in a throw-away folder removed afterwards.
# Usage: tests/with-session.sh command [arguments...]
# Inside, ZORVIK_TEST_SESSION_DIR names the session's folder (tests use it for lock files).
set -euo pipefail

if [[ $# -eq 0 ]]; then
  echo "usage: $0 command [arguments...]" >&2
  exit 2
fi

# Outside the session: make its folder, then run this script again inside a new bus.
if [[ -z "${ZORVIK_TEST_SESSION_DIR:-}" ]]; then
  ZORVIK_TEST_SESSION_DIR=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-session-XXXXXX")
  export ZORVIK_TEST_SESSION_DIR
  trap 'rm -rf "$ZORVIK_TEST_SESSION_DIR"' EXIT
  status=0
  /usr/bin/dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi

session=$ZORVIK_TEST_SESSION_DIR
children=()
stop_children() {
  local pid
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_children EXIT

# Waits until a bus name has an owner, at most ten seconds.
wait_for_bus_name() {
  local name=$1 i
  for ((i = 0; i < 100; i++)); do
    if /usr/bin/dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner "string:$name" 2>/dev/null | grep -q 'boolean true'; then
      return 0
    fi
    sleep 0.1
  done
  echo "$0: $name did not appear on the session bus" >&2
  return 1
}

# The Secret Service: a keyring daemon whose login keyring is created and unlocked with a
# test password read from standard input, keeping its files inside the session folder.
start_secret_service() {
  export XDG_DATA_HOME=$session/data XDG_RUNTIME_DIR=$session/run
  mkdir -p -m 700 "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
  /usr/bin/gnome-keyring-daemon --foreground --unlock --components=secrets \
    <<<"zorvik-test-keyring" >"$session/keyring.log" 2>&1 &
  children+=($!)
  wait_for_bus_name org.freedesktop.secrets
}

start_secret_service

status=0
"$@" || status=$?
exit "$status"
