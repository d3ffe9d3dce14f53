#!/bin/sh
# Runs one program under its own Xvfb (a free display number) and openbox,
# and takes both down afterwards. CU_XVFB_SCREENS replaces the screen list
# (e.g. "-screen 0 1280x800x24 -screen 1 800x600x24").
set -u
tmp=$(mktemp -d "${TMPDIR:-/tmp}/cu-x11.XXXXXX")
xvfb=""
wm=""
cleanup() {
  [ -n "$wm" ] && kill "$wm" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts Xvfb on a free display and openbox on it; answers 1 when either did
# not come up (a server that lost a race for its display number, a loaded
# machine), having taken down what it started.
start_x() {
  : >"$tmp/display"
  # shellcheck disable=SC2086
  Xvfb -displayfd 3 ${CU_XVFB_SCREENS:--screen 0 1280x800x24} -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
  xvfb=$!
  i=0
  while [ ! -s "$tmp/display" ]; do
    i=$((i + 1))
    if [ $i -gt 400 ] || ! kill -0 "$xvfb" 2>/dev/null; then
      echo "Xvfb did not start" >&2
      cat "$tmp/xvfb.log" >&2
      return 1
    fi
    sleep 0.05
  done
  DISPLAY=":$(head -n1 "$tmp/display")"
  export DISPLAY
  HOME="$tmp" openbox --sm-disable >"$tmp/openbox.log" 2>&1 &
  wm=$!
  i=0
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
    i=$((i + 1))
    if [ $i -gt 400 ] || ! kill -0 "$wm" 2>/dev/null || ! kill -0 "$xvfb" 2>/dev/null; then
      echo "openbox did not start on $DISPLAY" >&2
      cat "$tmp/openbox.log" "$tmp/xvfb.log" >&2
      return 1
    fi
    sleep 0.05
  done
}

export NO_AT_BRIDGE=1
attempt=1
until start_x; do
  [ -n "$wm" ] && kill "$wm" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  wm="" xvfb=""
  attempt=$((attempt + 1))
  [ $attempt -le 3 ] || exit 1
  echo "starting X again (attempt $attempt)" >&2
done

"$@"
rc=$?
exit $rc
