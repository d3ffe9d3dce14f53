#!/usr/bin/env bash
# Private desktop session for one test process: an Xvfb display and a session
# bus with an unlocked keyring of its own. Prints DISPLAY=, DBUS_SESSION_BUS_ADDRESS=
# and READY, then keeps everything running until its standard input closes.
set -u

if [ "${1:-}" != "--inner" ]; then
  # dbus-daemon complains about fd limits it may not raise; its talk is not ours.
  exec dbus-run-session -- bash "$0" --inner 2>/dev/null
fi

dir=$(mktemp -d /tmp/vault-native-session.XXXXXX)
xvfb_pid="" keyring_pid=""
cleanup() {
  [ -n "$keyring_pid" ] && kill "$keyring_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP

fail() { echo "ERROR=$*"; exit 1; }

# Xvfb picks a free display number itself and writes it to fd 3.
Xvfb -displayfd 3 -nolisten tcp -screen 0 800x600x24 3>"$dir/display" </dev/null >"$dir/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 200); do
  [ -s "$dir/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb did not start: $(tail -3 "$dir/xvfb.log")"
  sleep 0.05
done
[ -s "$dir/display" ] || fail "Xvfb did not report a display"
display=":$(tr -d '[:space:]' <"$dir/display")"

# A keyring in a folder of its own, unlocked with a throw-away password.
mkdir -p "$dir/home" "$dir/data" "$dir/run"
chmod 700 "$dir/run"
printf 'session' | HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/run" \
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$dir/keyring.log" 2>&1 &
keyring_pid=$!
for _ in $(seq 200); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    break
  fi
  kill -0 "$keyring_pid" 2>/dev/null || fail "the keyring did not start: $(tail -3 "$dir/keyring.log")"
  sleep 0.05
done

echo "DISPLAY=$display"
echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
echo "READY"
cat >/dev/null
