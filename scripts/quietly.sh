# Sourced by the scripts. quietly CMD...: runs CMD with its output held back; when CMD fails, its
# whole output (the compiler's errors, say) goes to stderr and the status is CMD's.
quietly() {
  local log status
  log=$(mktemp)
  if "$@" >"$log" 2>&1; then
    rm -f "$log"
    return 0
  else
    status=$?
  fi
  cat "$log" >&2
  rm -f "$log"
  echo "failed ($status): $*" >&2
  return "$status"
}
