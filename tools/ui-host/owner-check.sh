#!/bin/sh
# Stands in for polkit's pkcheck in the browser flows: confirms every owner
# check and notes its reason in $XDG_RUNTIME_DIR/owner-checks.
reason=""
while [ $# -gt 0 ]; do
  if [ "$1" = "--detail" ] && [ $# -ge 3 ] && [ "$2" = "reason" ]; then
    reason=$3
    shift 2
  fi
  shift
done
if [ -n "${XDG_RUNTIME_DIR:-}" ]; then
  printf '%s\n' "$reason" >>"$XDG_RUNTIME_DIR/owner-checks"
fi
exit 0
