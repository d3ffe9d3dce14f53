#!/usr/bin/env bash
# Installs every Debian package listed in scripts/packages.d/*.txt (idempotent).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t pkgs < <(cat "$here"/packages.d/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js with npm: the machine's own when present, else Debian's; install-node.sh
# below brings a newer one when that does not fit the web UI.
if ! command -v npm >/dev/null 2>&1 && ! [ -x "$here/../build/nodejs/bin/npm" ]; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
"$here/install-node.sh"
# The polkit action of owner verification.
"$here/install-polkit-action.sh"
# The key service that keeps owner-unlock keys (its bus and unit files).
"$here/install-key-service.sh"
