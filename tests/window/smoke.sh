#!/usr/bin/env bash
# The window under a virtual display of its own: it opens titled
# "Kestrum" at 1400 x 900 with its icon, loads the page, whose start-up requests reach the
# router, and closing it through the window manager's protocol exits 0.
set -uo pipefail
exe="$1"
xvfb_program="${2:-Xvfb}"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
xvfb=""
trap '[ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "window smoke: $*" >&2; echo "--- program output:" >&2; cat "$work/err" >&2; exit 1; }

# Xvfb chooses a free display number itself and writes it back (-displayfd),
# so that runs side by side never take the same one.
touch "$work/err"
"$xvfb_program" -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb" &
xvfb=$!
for _ in $(seq 1 300); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || fail "the virtual display did not start: $(cat "$work/xvfb")"
  sleep 0.1
done
[ -s "$work/display" ] || fail "the virtual display did not start: $(cat "$work/xvfb")"
export DISPLAY=":$(head -n 1 "$work/display")"

cc -O1 -o "$work/close_window" "$here/close_window.c" -lX11 || fail "cannot build the close helper"

# Test environment only: WebKit's own sandbox cannot start as root in CI.
if [ "$(id -u)" = 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi
HOME="$work/home" XDG_CONFIG_HOME= KESTRUM_LOG_COMMANDS=1 "$exe" >"$work/out" 2>"$work/err" &
pid=$!

# The window appears...
for _ in $(seq 1 300); do
  xwininfo -name Kestrum >"$work/info" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended before its window appeared"
  sleep 0.1
done
grep -q 'Width: 1400' "$work/info" || fail "width is not 1400: $(grep -E 'Width|Height' "$work/info")"
grep -q 'Height: 900' "$work/info" || fail "height is not 900: $(grep -E 'Width|Height' "$work/info")"
# ...with our icon.
xprop -name Kestrum _NET_WM_ICON >"$work/icon" 2>&1 || fail "cannot read the window's icon"
grep -q '_NET_WM_ICON(CARDINAL)' "$work/icon" || fail "the window has no icon: $(head -c 200 "$work/icon")"
grep -Eq 'Icon \(32 x 32\)|= 32, 32' "$work/icon" || fail "the window has no 32 x 32 icon: $(head -c 200 "$work/icon")"

# ...and the page it loads talks to the router.
for _ in $(seq 1 300); do
  grep -q 'kestrum: command ' "$work/err" && break
  sleep 0.1
done
grep -q "kestrum: command " "$work/err" || fail "no command reached the router"
for _ in $(seq 1 100); do
  grep -q "kestrum: command register_custom_glass" "$work/err" && break
  sleep 0.1
done
grep -q "kestrum: command register_custom_glass" "$work/err" || fail "the start-up register_custom_glass calls did not reach the router"
sleep 1
echo "window smoke: commands seen: $(grep -o 'command [a-z_]*' "$work/err" | sort | uniq -c | tr '\n' ';')"

# Closing exits 0.
"$work/close_window" Kestrum || fail "cannot ask the window to close"
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; fail "the program did not exit after close"; fi
wait "$pid"
status=$?
[ "$status" = 0 ] || fail "exit status $status after close"
echo "window smoke: ok"
