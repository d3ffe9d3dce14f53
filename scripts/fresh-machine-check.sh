#!/usr/bin/env bash
# fresh-machine-check.sh RELEASE: tries the README's two commands as a new user
# would on a fresh Debian RELEASE (bookworm, trixie): a minimal root made with
# debootstrap, a clone of what is committed with nothing beside it, then, as
# root in that root, the README's bare-X recipe as written (on Xvfb, ended once
# the app's window is up) and `bash scripts/test.sh`. Prints each phase's time
# and the result. Takes an hour or more; not part of CI. Needs root.
# Options: --keep     keep the root afterwards (printed at the end)
#          --dir DIR  where the root is made (default /var/tmp/telvar-fresh-RELEASE)
#          --window-timeout S   how long the recipe may take to show the window (default 5400)
# JOBS, when set, goes into the root (scripts/test.sh and scripts/run.sh honour it).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
args=("$@")
release="" keep=0 dir="" window_timeout=5400
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=1 ;;
    --dir) dir=$2; shift ;;
    --window-timeout) window_timeout=$2; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) release=$1 ;;
  esac
  shift
done
[ -n "$release" ] || { echo "usage: $0 [--keep] [--dir DIR] RELEASE (bookworm, trixie)" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "fresh-machine-check.sh needs root (debootstrap, mounts, chroot)" >&2; exit 1; }
dir=${dir:-/var/tmp/telvar-fresh-$release}

# Every mount below lives in a mount namespace of this run alone, so none
# outlives it even when it is killed; the trap unmounts them all the same.
if [ -z "${TELVAR_FRESH_NS:-}" ]; then
  exec env TELVAR_FRESH_NS=1 unshare --mount --propagation private bash "$0" "${args[@]}"
fi

if ! command -v debootstrap >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi

rows=()
result=""
t0=$SECONDS
# phase NAME COMMAND...: runs the command and notes how long it took and how it ended.
phase() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "==== $name"
  "$@" || status=$?
  if [ $status -eq 0 ]; then
    rows+=("$(printf '%-24s %5d s  ok' "$name" $((SECONDS - start)))")
  else
    rows+=("$(printf '%-24s %5d s  FAILED (exit %d)' "$name" $((SECONDS - start)) $status)")
  fi
  return $status
}
unmount_all() {
  [ -d "$dir/root" ] || return 0
  # Deepest first; the root itself (a bind mount onto itself) last.
  findmnt -rn -o TARGET | grep -E "^$dir/root(/|$)" | sort -r | while read -r m; do
    umount -l "$m" 2>/dev/null || true
  done
}
finish() {
  local status=$?
  [ -n "$recipe_pid" ] && stop_recipe
  unmount_all
  echo "==== fresh-machine-check $release: phase times"
  printf '%s\n' "${rows[@]}"
  printf '%-24s %5d s\n' "total" $((SECONDS - t0))
  echo "result: ${result:-FAILED}"
  if [ $keep -eq 1 ]; then
    echo "kept: $dir/root"
  elif [ -d "$dir" ] && ! findmnt -rn -o TARGET | grep -qE "^$dir/"; then
    rm -rf --one-file-system "$dir"
  fi
  exit $status
}
recipe_pid=""
trap finish EXIT

make_root() {
  unmount_all
  rm -rf --one-file-system "$dir"
  mkdir -p "$dir"
  debootstrap --variant=minbase "$release" "$dir/root" http://deb.debian.org/debian >"$dir/debootstrap.log" 2>&1 ||
    { tail -20 "$dir/debootstrap.log"; return 1; }
  local r=$dir/root
  # The suites an installed system has besides the release itself.
  cat >"$r/etc/apt/sources.list" <<EOF
deb http://deb.debian.org/debian $release main
deb http://deb.debian.org/debian $release-updates main
deb http://deb.debian.org/debian-security $release-security main
EOF
  # The CAs the host trusts (the registries may be reached through a proxy
  # whose certificate only they sign); ca-certificates builds its bundle from them.
  mkdir -p "$r/usr/local/share/ca-certificates" "$r/etc/ssl/certs"
  cp -a /usr/local/share/ca-certificates/. "$r/usr/local/share/ca-certificates/" 2>/dev/null || true
  cp /etc/ssl/certs/ca-certificates.crt "$r/etc/ssl/certs/" 2>/dev/null || true
  # The host's apt proxy settings, if it has any.
  local f
  for f in /etc/apt/apt.conf.d/*; do
    grep -qiE '^[^/#]*Acquire::[a-z]+::Proxy' "$f" 2>/dev/null && cp "$f" "$r/etc/apt/apt.conf.d/"
  done
  cp /etc/resolv.conf "$r/etc/resolv.conf"
  echo "$release root: $(du -sh --one-file-system "$r" | cut -f1)"
}

mount_root() {
  local r=$dir/root
  # A mount point of its own, so the tests' private mount namespaces can pivot.
  mount --bind "$r" "$r"
  mount -t proc proc "$r/proc"
  mount --rbind /sys "$r/sys"
  mount --bind /dev "$r/dev"
  mount --bind /dev/pts "$r/dev/pts"
  mount -t tmpfs -o mode=1777 tmpfs "$r/dev/shm"
  mount -t tmpfs -o mode=755 tmpfs "$r/run"
}

clone_checkout() {
  local sha
  sha=$(git -C "$src" rev-parse HEAD)
  git clone -q --no-local "$src" "$dir/root/root/telvar-vault"
  git -C "$dir/root/root/telvar-vault" checkout -q --detach "$sha"
  echo "clone of $sha in /root/telvar-vault"
}

# in_root COMMAND: runs a bash command in the root's checkout as a fresh root
# login would: a clean environment, the host's proxy variables and JOBS only.
in_root() {
  local envs=(HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  local v
  for v in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY JOBS; do
    [ -n "${!v:-}" ] && envs+=("$v=${!v}")
  done
  chroot "$dir/root" /usr/bin/env -i "${envs[@]}" bash -c "cd /root/telvar-vault && $1"
}

# The README's indented block under the given heading, as written.
readme_block() {
  awk -v h="$1" '
    $0 == h { on = 1; next }
    on && /^## / { exit }
    on && /^    / { print substr($0, 5); seen = 1; next }
    on && seen && !/^$/ { exit }' "$dir/root/root/telvar-vault/README.md"
}

# x_taken N: whether an X server listens as display N on this host.
x_taken() {
  grep -qE "@/tmp/\.X11-unix/X$1\$" /proc/net/unix || [ -e "$dir/root/tmp/.X11-unix/X$1" ]
}

stop_recipe() {
  kill -TERM -- "-$recipe_pid" 2>/dev/null || true
  sleep 3
  kill -KILL -- "-$recipe_pid" 2>/dev/null || true
  recipe_pid=""
}

# The bare-X recipe, in the background in its own process group, until the
# app's window is mapped on its display.
run_window() {
  local recipe display
  recipe=$(readme_block "## On a bare X display")
  [ -n "$recipe" ] || { echo "no bare-X recipe in the README"; return 1; }
  display=$(sed -n 's/^export DISPLAY=\(:[0-9]*\).*/\1/p' <<<"$recipe")
  [ -n "$display" ] || { echo "the bare-X recipe sets no DISPLAY"; return 1; }
  # The root shares the host's network, so its abstract X sockets, and low
  # display numbers are shared with every test on this host: the recipe runs
  # on a free display of its own.
  local n=$((200 + $$ % 500))
  while x_taken $n; do n=$((n + 1)); done
  echo "the recipe runs on display :$n in place of $display (low numbers are shared on this host)"
  recipe=${recipe//"$display "/":$n "}
  recipe=$(sed "s/^export DISPLAY=$display\$/export DISPLAY=:$n/" <<<"$recipe")
  display=":$n"
  printf 'recipe:\n%s\n' "$recipe"
  setsid bash -c "$(declare -f in_root); dir='$dir'; in_root \"\$1\"" _ "$recipe" &
  recipe_pid=$!
  local start=$SECONDS win=""
  while [ $((SECONDS - start)) -lt "$window_timeout" ]; do
    if ! kill -0 "$recipe_pid" 2>/dev/null; then
      wait "$recipe_pid" || true
      echo "the recipe ended before the window was up"
      recipe_pid=""
      return 1
    fi
    # Only a window of the app the recipe started counts.
    win=""
    if pgrep -g "$recipe_pid" -x telvar-vault >/dev/null; then
      local w pid
      for w in $(chroot "$dir/root" env DISPLAY="$display" xdotool search --onlyvisible --class telvar-vault 2>/dev/null); do
        pid=$(chroot "$dir/root" env DISPLAY="$display" xdotool getwindowpid "$w" 2>/dev/null) || continue
        if [ "$(ps -o pgid= -p "$pid" 2>/dev/null | tr -d ' ')" = "$recipe_pid" ]; then win=$w; break; fi
      done
    fi
    if [ -n "$win" ]; then
      echo "window up: $(chroot "$dir/root" env DISPLAY="$display" xwininfo -id "$win" | sed -n 's/^xwininfo: //p')"
      echo "window name: $(chroot "$dir/root" env DISPLAY="$display" xdotool getwindowname "$win" 2>/dev/null)"
      stop_recipe
      return 0
    fi
    sleep 5
  done
  echo "no window after $window_timeout s"
  return 1
}

phase "debootstrap $release" make_root
mount_root
phase "clone" clone_checkout
run_cmd=$(readme_block "Install, build and start the app:")
test_cmd=$(readme_block "Install, build and run every test (what CI runs through \`.ci/run\`):")
echo "the README's commands: '$run_cmd' (here through its bare-X recipe), '$test_cmd'"
[ "$test_cmd" = "bash scripts/test.sh" ] || { echo "unexpected test command in the README: $test_cmd"; exit 1; }
window=0 tests=0
phase "run (bare-X recipe)" run_window && window=1
phase "$test_cmd" in_root "$test_cmd" && tests=1
if [ $window -eq 1 ] && [ $tests -eq 1 ]; then
  result="PASSED: the window came up and every test passed"
else
  result="FAILED:"
  [ $window -eq 1 ] || result+=" no window"
  [ $tests -eq 1 ] || result+=" tests failed"
  exit 1
fi
