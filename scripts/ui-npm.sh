#!/usr/bin/env bash
# ui-npm.sh ARGS: runs npm ARGS in ui/ with the project's Node.js, once it is
# known to fit the web UI (scripts/node-env.sh). Every build of the UI goes
# through here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/node-env.sh"
node_check
cd "$root/ui"
exec npm "$@"
