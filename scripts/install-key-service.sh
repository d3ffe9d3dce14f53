#!/usr/bin/env bash
# Installs the key service's bus policy (idempotent) and, together, its
# program, D-Bus activation file and systemd unit once a build holds the
# program (BUILD_DIR, default build/); with them the app's programs the
# service serves (root-owned, in /usr/local/bin).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
data="$root/vault-native/data"
build="${BUILD_DIR:-$root/build}"
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
changed=0
put() {  # put SOURCE DEST MODE
  if [ -f "$2" ] && cmp -s "$1" "$2"; then return; fi
  $sudo_cmd install -D -m "$3" "$1" "$2"
  echo "installed $2"
  changed=1
}
put "$data/com.telvar.vault.Keys.conf" /usr/share/dbus-1/system.d/com.telvar.vault.Keys.conf 0644
# The bus starts the program the activation file names: never one without the other.
if [ -x "$build/vault-native/telvar-vault-keys" ]; then
  put "$build/vault-native/telvar-vault-keys" /usr/local/libexec/telvar-vault-keys 0755
  put "$data/telvar-vault-keys.service" /usr/lib/systemd/system/telvar-vault-keys.service 0644
  put "$data/com.telvar.vault.Keys.service" /usr/share/dbus-1/system-services/com.telvar.vault.Keys.service 0644
else
  echo "the key service is not installed yet: build it (scripts/run.sh), then run scripts/install-key-service.sh"
fi
for program in src/main/telvar-vault tools/invoke/telvar-invoke; do
  [ -x "$build/$program" ] && put "$build/$program" "/usr/local/bin/$(basename "$program")" 0755
done
if [ "$changed" = 1 ]; then
  # A running bus and systemd read the new files; neither may be running here.
  $sudo_cmd systemctl daemon-reload 2>/dev/null || true
  $sudo_cmd dbus-send --system --type=method_call --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.ReloadConfig 2>/dev/null || true
fi
