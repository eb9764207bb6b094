# shellcheck shell=bash
# The device simulator for scripts (source this file; one simulator at a time).
#
#   devsim_start OUT PROGRAM ARGS...
#       Starts PROGRAM (iap-devsim) with ARGS in the background, its stdout and
#       stderr to the file OUT, its process id in $devsim_pid, and waits until
#       it says "ready" (every device listens), at most $DEVSIM_READY_SECONDS
#       (default 15). Fails, with the simulator's output on stderr and nothing
#       left running, when it ended or was not ready in time.
#   devsim_stop [SIGNAL]
#       Ends it with SIGNAL (default TERM), waits at most 20 s (then kills it)
#       and returns its exit status. Does nothing when none runs; safe in traps.
devsim_pid=""

devsim_start() {
  local out="$1"
  shift
  "$@" >"$out" 2>&1 &
  devsim_pid=$!
  local deadline=$((SECONDS + ${DEVSIM_READY_SECONDS:-15}))
  while :; do
    grep -q '^ready' "$out" 2>/dev/null && return 0
    kill -0 "$devsim_pid" 2>/dev/null || break
    ((SECONDS < deadline)) || break
    sleep 0.1
  done
  echo "the device simulator did not get ready ($1):" >&2
  cat "$out" >&2
  devsim_stop KILL || true
  return 1
}

devsim_stop() {
  local pid="$devsim_pid" status=0
  [ -n "$pid" ] || return 0
  devsim_pid=""
  kill -"${1:-TERM}" "$pid" 2>/dev/null || true
  local deadline=$((SECONDS + 20))
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || status=$?
  return "$status"
}
