# The scripts' tests' verdict on one case: verdict NAME OUTPUT [PROBLEM...] prints "ok: NAME",
# or "FAILED: NAME" with each problem and the case's output, and counts the failure in
# $failures.
verdict() {
  local name=$1 out=$2
  shift 2
  if [ $# -eq 0 ]; then
    echo "ok: $name"
  else
    echo "FAILED: $name"
    printf '  %s\n' "$@"
    sed 's/^/  | /' <<< "$out"
    failures=$((failures + 1))
  fi
}
