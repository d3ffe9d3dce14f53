#!/usr/bin/env bash
# A private system bus with the real polkitd on it, for one test process.
# polkitd runs in a mount namespace of its own where its action folder holds
# only this project's policy and its rules folder only the test rule below.
# The rule notes each check ("<action> <user>") in $dir/asked and answers what
# $dir/answer says: "yes", "no", "policy" for the policy's own default (these
# callers are in no session: refused), or anything else for the default of a
# person at an active local session (asked through an authentication agent).
# Needs root.
# A second bus of the same kind has no polkit on it. Logs that helpers running
# as other users write ($dir/agent.log, $dir/stand-in.log) are open to them.
# With arguments PROGRAM TCTI [APP...], the key service PROGRAM is D-Bus
# activated on the polkit bus (under the project's bus policy) with the TPM at
# TCTI and its keys in $dir/keys; it serves the app programs APP (a name
# without a slash is one in $dir) and the build's telvar-invoke and app.
# Prints POLKIT_TEST_BUS=, POLKIT_TEST_BARE_BUS=, POLKIT_TEST_DIR= and READY,
# then keeps everything running until its standard input closes.
set -u
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "ERROR=$*"; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "the private polkit needs root"

dir=$(mktemp -d /tmp/vault-native-polkit.XXXXXX)
chmod 755 "$dir"
bus_pid="" bare_pid="" polkit_pid=""
cleanup() {
  [ -n "$polkit_pid" ] && kill "$polkit_pid" 2>/dev/null
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  [ -n "$bare_pid" ] && kill "$bare_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP

mkdir -p "$dir/actions" "$dir/rules" "$dir/empty"
cp "$here/../data/com.telvar.vault.policy" "$dir/actions/"
echo default >"$dir/answer"
: >"$dir/asked"
: >"$dir/agent.log"
: >"$dir/stand-in.log"
chmod 666 "$dir/answer" "$dir/asked" "$dir/agent.log" "$dir/stand-in.log"
cat >"$dir/rules/10-vault-test.rules" <<RULES
polkit.addRule(function(action, subject) {
  if (action.id.indexOf("com.telvar.vault.") !== 0) return undefined;
  polkit.spawn(["/bin/sh", "-c", "printf '%s %s\\\\n' \"\$0\" \"\$1\" >>$dir/asked", action.id, subject.user]);
  var answer = polkit.spawn(["/bin/cat", "$dir/answer"]).trim();
  if (answer === "yes") return polkit.Result.YES;
  if (answer === "no") return polkit.Result.NO;
  if (answer === "policy") return undefined;
  return polkit.Result.AUTH_SELF;
});
RULES

service_lines=""
if [ $# -ge 2 ]; then
  mkdir -p "$dir/services"
  build=$(cd "$(dirname "$1")/.." && pwd)
  programs="--program $build/tools/invoke/telvar-invoke --program $build/src/main/telvar-vault"
  for app in "${@:3}"; do
    case "$app" in */*) ;; *) app="$dir/$app" ;; esac
    programs="$programs --program $app"
  done
  cat >"$dir/services/com.telvar.vault.Keys.service" <<SERVICE
[D-BUS Service]
Name=com.telvar.vault.Keys
Exec=$1 --tcti $2 --state $dir/keys --timeout-ms 5000 $programs
User=root
SERVICE
  service_lines="<servicedir>$dir/services</servicedir>
  <include>$here/../data/com.telvar.vault.Keys.conf</include>"
fi

# The bus: anyone may connect and talk; only polkitd's user (polkitd drops to
# it) may own polkit's name.
cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  $service_lines
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="false"/>
    <allow receive_sender="*"/>
    <deny own="org.freedesktop.PolicyKit1"/>
    <deny own="com.telvar.vault.Keys"/>
  </policy>
  <policy user="polkitd">
    <allow own="org.freedesktop.PolicyKit1"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile --nosyslog </dev/null >"$dir/bus.log" 2>&1 &
bus_pid=$!
bus="unix:path=$dir/system_bus_socket"
for _ in $(seq 200); do
  [ -S "$dir/system_bus_socket" ] && break
  kill -0 "$bus_pid" 2>/dev/null || fail "dbus-daemon did not start: $(tail -3 "$dir/bus.log")"
  sleep 0.05
done

sed -e "s|$dir/system_bus_socket|$dir/bare_bus_socket|" -e "/<deny own=/d" -e "/<servicedir>/d" -e "/<include>/d" \
  "$dir/bus.conf" >"$dir/bare.conf"
dbus-daemon --config-file="$dir/bare.conf" --nofork --nopidfile --nosyslog </dev/null >"$dir/bare.log" 2>&1 &
bare_pid=$!
for _ in $(seq 200); do
  [ -S "$dir/bare_bus_socket" ] && break
  kill -0 "$bare_pid" 2>/dev/null || fail "dbus-daemon did not start: $(tail -3 "$dir/bare.log")"
  sleep 0.05
done

DBUS_SYSTEM_BUS_ADDRESS="$bus" unshare -m --propagation private sh -c '
  mount --bind "$1/actions" /usr/share/polkit-1/actions &&
  mount --bind "$1/rules" /etc/polkit-1/rules.d &&
  { [ ! -d /usr/share/polkit-1/rules.d ] || mount --bind "$1/empty" /usr/share/polkit-1/rules.d; } &&
  exec /usr/lib/polkit-1/polkitd' sh "$dir" </dev/null >"$dir/polkit.log" 2>&1 &
polkit_pid=$!
for _ in $(seq 200); do
  if dbus-send --bus="$bus" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q 'boolean true'; then
    break
  fi
  kill -0 "$polkit_pid" 2>/dev/null || fail "polkitd did not start: $(tail -3 "$dir/polkit.log")"
  sleep 0.05
done

echo "POLKIT_TEST_BUS=$bus"
echo "POLKIT_TEST_BARE_BUS=unix:path=$dir/bare_bus_socket"
echo "POLKIT_TEST_DIR=$dir"
echo "READY"
cat >/dev/null
