# Sourced by the scripts that run Node.js (set root first). Puts the Node.js
# that install-node.sh brought (build/nodejs) first on PATH, points Node.js at
# the system's CA bundle, and defines node_check, which stops with one line
# when the Node.js found does not fit the range ui/package.json states
# ("engines"), the one place it is written.
node_home="$root/build/nodejs"
if [ -x "$node_home/bin/node" ]; then
  case ":$PATH:" in *":$node_home/bin:"*) ;; *) export PATH="$node_home/bin:$PATH" ;; esac
fi
# An official Node.js build reads only its own CA list; a registry reached
# through a proxy the system trusts needs the system's.
if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -f /etc/ssl/certs/ca-certificates.crt ]; then
  export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
fi

# The range of Node.js versions the web UI's lock needs.
node_range() {
  sed -n '/"engines"/,/}/s/^ *"node": *"\([^"]*\)".*/\1/p' "$root/ui/package.json"
}

# node_fits VERSION RANGE: whether VERSION (v1.2.3) is in RANGE (alternatives
# joined by ||, each of comparators ^X.Y.Z, ~X.Y.Z, >=, >, <=, <, = or X.Y.Z).
node_fits() {
  local v=${1#v} alt c op want ok
  v=${v%%-*}
  local IFS=' '
  local alts
  alts=$(sed 's/||/\n/g' <<<"$2")
  while read -r alt; do
    [ -n "$alt" ] || continue
    ok=1
    for c in $alt; do
      op=${c%%[0-9]*}
      want=${c#"$op"}
      case "$op" in
        '^') _semver_cmp "$v" "$want" ge && _semver_cmp "$v" "$((${want%%.*} + 1)).0.0" lt || ok=0 ;;
        '~') local major=${want%%.*} rest=${want#*.}
             _semver_cmp "$v" "$want" ge && _semver_cmp "$v" "$major.$((${rest%%.*} + 1)).0" lt || ok=0 ;;
        '>=') _semver_cmp "$v" "$want" ge || ok=0 ;;
        '>') _semver_cmp "$v" "$want" gt || ok=0 ;;
        '<=') _semver_cmp "$v" "$want" le || ok=0 ;;
        '<') _semver_cmp "$v" "$want" lt || ok=0 ;;
        '=' | '') _semver_cmp "$v" "$want" eq || ok=0 ;;
        *) ok=0 ;;
      esac
    done
    [ $ok -eq 1 ] && return 0
  done <<<"$alts"
  return 1
}

# _semver_cmp A B OP: compares two X.Y.Z versions (missing parts are 0).
_semver_cmp() {
  local a b i d=0
  IFS=. read -r -a a <<<"$1"
  IFS=. read -r -a b <<<"$2"
  for i in 0 1 2; do
    if [ "${a[i]:-0}" -lt "${b[i]:-0}" ]; then d=-1; break; fi
    if [ "${a[i]:-0}" -gt "${b[i]:-0}" ]; then d=1; break; fi
  done
  case "$3" in
    lt) [ $d -lt 0 ] ;; le) [ $d -le 0 ] ;; eq) [ $d -eq 0 ] ;;
    ge) [ $d -ge 0 ] ;; gt) [ $d -gt 0 ] ;;
  esac
}

# node_ok: whether a Node.js in the range and npm are on PATH.
node_ok() {
  command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 &&
    node_fits "$(node --version 2>/dev/null)" "$(node_range)"
}

# node_check: stops with one line unless node_ok.
node_check() {
  node_ok && return 0
  local found="none"
  command -v node >/dev/null 2>&1 && found=$(node --version 2>/dev/null)
  command -v npm >/dev/null 2>&1 || found="$found without npm"
  echo "Node.js $found found; the web UI needs Node.js $(node_range) (bash scripts/install-deps.sh brings one)" >&2
  exit 1
}
