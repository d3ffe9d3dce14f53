#!/usr/bin/env bash
# Brings a Node.js that fits the web UI (the range in ui/package.json's
# "engines"): the one on PATH when it fits, else the official build the npm
# registry ships as node-linux-<arch>, with npm, unpacked into build/nodejs,
# which the project's scripts put first on PATH (scripts/node-env.sh).
# install-deps.sh runs it after Debian's nodejs and npm are there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/node-env.sh"
if node_ok; then
  echo "Node.js $(node --version) fits the web UI ($(node_range))"
  exit 0
fi
# The build brought: a 22 release and the npm of that line, by checksum.
version=22.23.3 npm_version=10.9.11
npm_sha512=3da90f8750d59cdb9ac567a167d74341cbc1026a49abb9271e20d62864b14f9f15d757035426732e1d8dfa98cc51a4f668a6e3cdfa5b82d73c31731e80dec88c
case "$(uname -m)" in
  x86_64) arch=x64
    node_sha512=a879f3e6d16c1e88ff58cfae4443558d638d8b9855be6c2b82af00e15efa2a9b95340738fa3c0af31e20c1ba1b13d06d1cd83f00a476e7cdde628acb17f73b9e ;;
  aarch64) arch=arm64
    node_sha512=9770c01d9adeca5a3ea7d4170edb0eae31b625726a5736179c01a621034e50d01170ca694ced9c99ec1540ffb7ead8c99d213e773a4c36d816f9cde8883bd7b4 ;;
  *) echo "no Node.js build for $(uname -m); the web UI needs Node.js $(node_range)" >&2; exit 1 ;;
esac
command -v npm >/dev/null 2>&1 || { echo "npm is needed to bring Node.js $version" >&2; exit 1; }
echo "Node.js $(node --version 2>/dev/null || echo none) does not fit the web UI ($(node_range)): bringing Node.js $version into build/nodejs"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && npm pack --silent --loglevel=error "node-linux-$arch@$version" "npm@$npm_version" >/dev/null)
(cd "$tmp" && sha512sum -c --quiet - <<SUMS)
$node_sha512  node-linux-$arch-$version.tgz
$npm_sha512  npm-$npm_version.tgz
SUMS
new="$tmp/node"
mkdir -p "$new/lib/node_modules/npm"
tar -xzf "$tmp/node-linux-$arch-$version.tgz" -C "$new" --strip-components=1 package/bin package/include package/LICENSE
tar -xzf "$tmp/npm-$npm_version.tgz" -C "$new/lib/node_modules/npm" --strip-components=1
ln -s ../lib/node_modules/npm/bin/npm-cli.js "$new/bin/npm"
ln -s ../lib/node_modules/npm/bin/npx-cli.js "$new/bin/npx"
mkdir -p "$root/build"
rm -rf "$node_home"
mv "$new" "$node_home"
export PATH="$node_home/bin:$PATH"
node_check
echo "Node.js $(node --version) with npm $(npm --version) in build/nodejs"
