#!/usr/bin/env bash
# Idle memory of the running desktop application: its own process plus the WebKit processes it
# started, measured after it has settled, in a private X server and a private session (its own
# D-Bus bus and keyring, as the tests use) with a fresh HOME. Each process's RSS and PSS come
# from /proc/<pid>/smaps_rollup.
# Usage: bench/idle_memory.sh [path-to-zorvik-studio] [seconds-to-settle] [application arguments...]
# Without arguments for the application it makes a first start: the wizard shown and the overlay
# made hidden, both pages loaded. `--demo` starts with the overlay alone.
#
# The floor under it: bench/idle_memory.sh --floor [path-to-webkit_floor] [seconds-to-settle] [--two-windows]
# measures the same way the bench program that shows one WebKit view with the application's web
# settings and nothing else (`--two-windows` adds a hidden second view, as the overlay is).
#
# Both side by side: bench/idle_memory.sh --pair [seconds-to-settle] [application arguments...]
# starts the application (build/zorvik-studio, or the program IDLE_MEMORY_APP names: an earlier
# build to compare in turns) and the floor (build/bench/webkit_floor) together and reads both at
# the same moment once both have settled. A library page's PSS is split among every process that
# maps it, so a tree read after the other one has ended is charged for the pages they shared.
set -euo pipefail
if [[ "${1:-}" == --pair ]]; then
  HERE=$(dirname "$(readlink -f "$0")")
  MEET=$(mktemp -d)
  trap 'rm -rf "$MEET"' EXIT
  SETTLE=${2:-10}
  IDLE_MEMORY_MEET="$MEET/app:$MEET/floor" "$0" "${IDLE_MEMORY_APP:-$HERE/../build/zorvik-studio}" "$SETTLE" "${@:3}" >"$MEET/app.out" 2>&1 &
  APP_RUN=$!
  IDLE_MEMORY_MEET="$MEET/floor:$MEET/app" "$0" --floor "$HERE/../build/bench/webkit_floor" "$SETTLE" >"$MEET/floor.out" 2>&1 &
  FLOOR_RUN=$!
  status=0
  wait "$APP_RUN" || status=1
  wait "$FLOOR_RUN" || status=1
  echo "application:"; grep -v -e dbus-daemon -e SpiRegistry "$MEET/app.out"
  echo "floor:"; grep -v -e dbus-daemon -e SpiRegistry "$MEET/floor.out"
  uptime
  exit "$status"
fi
# Where two runs of --pair meet: "this-run's-mark:the-other's-mark".
MEET_SELF=${IDLE_MEMORY_MEET:-}
MEET_SELF=${MEET_SELF%%:*}
MEET_OTHER=${IDLE_MEMORY_MEET:-}
MEET_OTHER=${MEET_OTHER#*:}
meet() {
  [[ -n "${IDLE_MEMORY_MEET:-}" ]] || return 0
  touch "$MEET_SELF.$1"
  for _ in $(seq 300); do [[ -e "$MEET_OTHER.$1" ]] && return 0; sleep 0.2; done
}
FLOOR=()
if [[ "${1:-}" == --floor ]]; then
  FLOOR=(--floor)
  shift
  BIN=$(readlink -f "${1:-build/bench/webkit_floor}")
else
  BIN=$(readlink -f "${1:-build/zorvik-studio}")
fi
SETTLE=${2:-10}
APP_ARGS=("${@:3}")
# Outside the session: run this script again inside one.
if [[ -z "${ZORVIK_TEST_SESSION_DIR:-}" ]]; then
  exec "$(dirname "$(readlink -f "$0")")/../tests/with-session.sh" "$(readlink -f "$0")" "${FLOOR[@]}" "$BIN" "$SETTLE" "${APP_ARGS[@]}"
fi
WORK=$(mktemp -d)
cleanup() {
  [[ -n "${APP:-}" ]] && kill "$APP" 2>/dev/null || true
  [[ -n "${XVFB:-}" ]] && kill "$XVFB" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -m 700 "$WORK/run"

Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp >"$WORK/display" 2>/dev/null &
XVFB=$!
for _ in $(seq 50); do [[ -s "$WORK/display" ]] && break; sleep 0.1; done
DISPLAY_NUM=":$(head -n1 "$WORK/display")"

env -i PATH=/usr/bin:/bin HOME="$WORK" DISPLAY="$DISPLAY_NUM" XDG_RUNTIME_DIR="$WORK/run" NO_AT_BRIDGE=1 \
  DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" \
  "$BIN" "${APP_ARGS[@]}" >"$WORK/app.log" 2>&1 &
APP=$!

# The application and every process below it (the WebKit web and network processes).
descendants() {
  local pid=$1
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do descendants "$child"; done
}
# Processor time (clock ticks) used so far by the application and its processes.
busy_ticks() {
  local total=0 pid fields
  for pid in $(descendants "$APP"); do
    fields=$(sed 's/^.*) //' /proc/"$pid"/stat 2>/dev/null) || continue
    set -- $fields
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}
# Start-up is over once the processes have used almost no processor time (under 3 ticks a
# second) for three seconds running; on a loaded machine that takes longer than on an idle one.
# The idle time is counted from there.
quiet=0
previous=$(busy_ticks)
for _ in $(seq 120); do
  sleep 1
  kill -0 "$APP" 2>/dev/null || break
  current=$(busy_ticks)
  if ((current - previous < 3)); then quiet=$((quiet + 1)); else quiet=0; fi
  previous=$current
  ((quiet >= 3)) && break
done
sleep "$SETTLE"
meet settled
if ! kill -0 "$APP" 2>/dev/null; then echo "the application did not stay up:" >&2; cat "$WORK/app.log" >&2; exit 1; fi
total_rss=0
total_pss=0
printf '%-8s %-24s %10s %10s\n' PID NAME RSS_KiB PSS_KiB
for pid in $(descendants "$APP"); do
  [[ -r /proc/$pid/smaps_rollup ]] || continue
  name=$(cat /proc/"$pid"/comm)
  rss=$(awk '/^Rss:/ {print $2}' /proc/"$pid"/smaps_rollup)
  pss=$(awk '/^Pss:/ {print $2}' /proc/"$pid"/smaps_rollup)
  printf '%-8s %-24s %10s %10s\n' "$pid" "$name" "$rss" "$pss"
  total_rss=$((total_rss + rss))
  total_pss=$((total_pss + pss))
done
printf '%-33s %10s %10s\n' "total" "$total_rss" "$total_pss"
meet read
printf 'idle memory (PSS): %.1f MiB, (RSS): %.1f MiB\n' "$(echo "$total_pss/1024" | bc -l)" "$(echo "$total_rss/1024" | bc -l)"
