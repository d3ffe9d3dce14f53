#!/usr/bin/env bash
# Builds the web UI into ui/dist (the app embeds that folder) and, with --test,
# runs its unit tests. The one way to build it: npm ci, then npm run build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/ui"
npm ci --no-audit --no-fund --loglevel=error
npm run build
if [ "${1:-}" = "--test" ]; then
  NO_COLOR=1 npx vitest run
fi
