# Sourced by the script checks: check <what> <condition...> prints "ok: <what>" or "FAIL: <what>"
# and remembers a failure in fail, which the script ends with (exit $fail).
fail=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fail=1; fi
}
