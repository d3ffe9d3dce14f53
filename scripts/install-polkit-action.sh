#!/usr/bin/env bash
# Installs the polkit action that owner verification asks for (idempotent).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src="$root/vault-native/data/com.telvar.vault.policy"
dest=/usr/share/polkit-1/actions/com.telvar.vault.policy
if [ -f "$dest" ] && cmp -s "$src" "$dest"; then
  exit 0
fi
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
$sudo_cmd install -D -m 0644 "$src" "$dest"
echo "installed $dest"
