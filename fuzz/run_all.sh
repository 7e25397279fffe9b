#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build at the same time, each for a bounded time on a copy of
# its committed corpus, and fails when any of them finds something.
#   fuzz/run_all.sh <fuzz build folder> [seconds per target, 60]
# Findings (crash-*, leak-*, timeout-*, oom-*) are kept in <build>/fuzz/findings/<target>/.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
seconds=${2:-60}
bin="$build/fuzz"
out="$bin/findings"
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/zvfuzz-run-XXXXXX")
trap 'rm -rf "$work"' EXIT

# libFuzzer's own limits decide; a sanitizer report stops the target. intercept_tls_get_addr=0:
# the runtime's __tls_get_addr interceptor can misread a TLS block and crash the leak check.
export ASAN_OPTIONS="intercept_tls_get_addr=0:detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

mapfile -t targets < "$bin/targets.txt" || true
if [ "${#targets[@]}" -eq 0 ]; then echo "FAIL: no fuzz targets listed in $bin/targets.txt"; exit 1; fi
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t" "$out/$t"
  cp -r "$root/fuzz/corpus/$t/." "$work/$t/" 2>/dev/null || true
  "$bin/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$out/$t/" "$work/$t" >"$out/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if ! wait "${pids[$i]}"; then failed=1; echo "FAIL: $t (see $out/$t.log)"; fi
  if compgen -G "$out/$t/*" >/dev/null; then failed=1; echo "FAIL: $t found: $(ls "$out/$t" | tr '\n' ' ')"; fi
done

# Per target: executions per second, coverage (cov: edges, ft: features), corpus size.
printf '%-16s %10s %8s %8s %8s\n' target exec/s cov ft corpus
for t in "${targets[@]}"; do
  log="$out/$t.log"
  last=$(grep -E '^#[0-9]+.*(cov|DONE)' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  eps=$(sed -n 's/^stat::average_exec_per_sec: *\([0-9]*\).*/\1/p' "$log" | tail -1)
  printf '%-16s %10s %8s %8s %8s\n' "$t" "${eps:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}"
  if [ "$failed" != 0 ]; then grep -E 'ERROR|SUMMARY|zvfuzz:' "$log" | head -5; fi
done
if [ "$failed" != 0 ]; then echo "fuzzing: findings"; exit 1; fi
echo "fuzzing: no findings in ${#targets[@]} targets"
