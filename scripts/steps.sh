# Sourced by the scripts: runs their steps with one line each on the
# terminal and the steps' full output in a log file.
#
#   step_log=/path/to/file.log   (set before the first step; appended to)
#   step "what it does" command args...
#
# Prints "  <what> ... ok (Ns)" or "  <what> ... FAILED (Ns)" followed by
# the last 40 lines of that step's output and the log's path, and returns
# the command's status.

step() {
  local what=$1 t0=$SECONDS rc=0 start
  shift
  mkdir -p "$(dirname "$step_log")"
  printf '== %s: %s\n' "$(date -u +%H:%M:%S)" "$what" >>"$step_log"
  start=$(wc -l <"$step_log")
  printf '  %-34s ' "$what ..."
  "$@" >>"$step_log" 2>&1 </dev/null || rc=$?
  if ((rc == 0)); then
    printf 'ok (%ss)\n' $((SECONDS - t0))
  else
    printf 'FAILED (%ss)\n' $((SECONDS - t0))
    tail -n +"$((start + 1))" "$step_log" | tail -n 40 | sed 's/^/    | /'
    echo "    full output: $step_log"
  fi
  return "$rc"
}
