#!/usr/bin/env bash
# Builds the web UI into ui/dist (the app embeds that folder) and, with --test,
# runs its unit tests and its browser flows in headless Chromium (screenshots in
# build/ui-shots). The one way to build it: npm ci, then npm run build, with a
# Node.js that fits (scripts/node-env.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/node-env.sh"
node_check
cd "$root/ui"
npm ci --no-audit --no-fund --loglevel=error
npm run build
if [ "${1:-}" = "--test" ]; then
  NO_COLOR=1 npx vitest run
  node "$root/tools/ui-host/flows.mjs" --shots "$root/build/ui-shots"
fi
