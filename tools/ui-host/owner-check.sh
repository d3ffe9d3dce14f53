#!/bin/sh
# Answers the app's in-app owner checks in the browser flows in place of
# polkit (telvar-invoke --pkcheck runs it with pkcheck's arguments): notes each owner
# check's reason in $XDG_RUNTIME_DIR/owner-checks and confirms it, or ends
# with the pkcheck status held in $XDG_RUNTIME_DIR/owner-answer (3: the
# person dismissed the prompt).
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
answer=0
if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -f "$XDG_RUNTIME_DIR/owner-answer" ]; then
  read -r answer <"$XDG_RUNTIME_DIR/owner-answer"
fi
exit "$answer"
