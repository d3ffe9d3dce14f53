#!/usr/bin/env bash
# Installs what is needed, builds the app (and telvar-invoke, which drives its
# commands without a window, and the key service, which it installs), starts
# the development agent when no
# agent answers on the agent socket, and starts the app. Arguments after the
# options go to the app (for example --server=dev).
# Options: --no-install  skip the package step
# JOBS (default: the number of cores) is how many compile jobs run at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
install=1
if [ "${1:-}" = "--no-install" ]; then
  install=0
  shift
fi
[ $install -eq 1 ] && "$root/scripts/install-deps.sh"
. "$root/scripts/node-env.sh"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
cmake -S "$root" -B "$root/build" -G Ninja -DVAULT_WERROR=ON >/dev/null
cmake --build "$root/build" -j "${JOBS:-$(nproc)}" --target telvar-vault telvar-agent-dev telvar-invoke telvar-vault-keys
# The key service program is installed once a build holds it (owner unlock needs it).
[ $install -eq 1 ] && BUILD_DIR="$root/build" "$root/scripts/install-key-service.sh"

sock="${AGENT_SOCKET:-$HOME/.telvar/run/agent.sock}"
answers() { curl -s -o /dev/null --max-time 3 --unix-socket "$sock" http://agent/ 2>/dev/null; }
agent=""
if ! answers; then
  echo "no agent answers on $sock: starting telvar-agent-dev"
  "$root/build/tools/agent-dev/telvar-agent-dev" --socket "$sock" &
  agent=$!
  trap '[ -n "$agent" ] && kill "$agent" 2>/dev/null; wait 2>/dev/null' EXIT
  for _ in $(seq 1 100); do
    answers && break
    kill -0 "$agent" 2>/dev/null || { echo "telvar-agent-dev did not start" >&2; exit 1; }
    sleep 0.1
  done
fi
# The installed copy: the key service serves owner unlock only to it.
app="$root/build/src/main/telvar-vault"
[ $install -eq 1 ] && [ -x /usr/local/bin/telvar-vault ] && app=/usr/local/bin/telvar-vault
"$app" "$@"
