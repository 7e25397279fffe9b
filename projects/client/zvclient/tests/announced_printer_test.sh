#!/usr/bin/env bash
# A printer that DNS-SD announces at an address nothing answers, around a test program:
#   announced_printer_test.sh SCRIPTS_DIR STATE_DIR PROGRAM [ARGS...]
# In a network namespace of its own (as root `unshare --net`; as anyone else inside a user
# namespace of its own too) it makes the address 198.51.100.7 (a documentation address) lie
# behind a veth pair with nothing at its far end, so that a connection to it waits for its
# time-out and no packet leaves the namespace. There it starts the fixture's scheduler with its
# DNS-SD daemon (SCRIPTS_DIR/start.sh STATE_DIR) and runs each test of the test program PROGRAM
# on its own, with an IPP printer of its own announced at that address ("ZV Gone N", avahi-publish;
# the scheduler may still be busy with an earlier one), ZV_CUPS_FACTS naming the scheduler and
# ZV_ANNOUNCED_PRINTER the destination name libcups makes of the printer. Exit status: 1 when a
# test failed, else 77 (skipped) when one was skipped, else 0. Everything it started is stopped
# by its pid at the end, also after a failure or a signal. Where no such namespace can be made,
# exits 77 and says why.
set -euo pipefail
# Debian keeps ip and the scheduler's tools in /usr/sbin and /sbin, which a normal user's login
# PATH lacks.
PATH="$PATH:/usr/sbin:/sbin"
usage="usage: announced_printer_test.sh SCRIPTS_DIR STATE_DIR PROGRAM [ARGS...]"
[ $# -ge 3 ] || { echo "$usage" >&2; exit 2; }
scripts=$1
state=$2
shift 2

skip() {
  echo "SKIPPED: $*"
  exit 77
}

if [ -z "${ZV_ANNOUNCED_INSIDE:-}" ]; then
  for tool in ip avahi-publish avahi-browse; do
    command -v "$tool" >/dev/null ||
      { echo "announced_printer_test: $tool not found (bash scripts/install-deps.sh)" >&2; exit 1; }
  done
  command -v unshare >/dev/null || skip "no unshare here to make a network namespace"
  if [ "$(id -u)" -eq 0 ]; then
    ns=(unshare --net)
  else
    # A normal user gets the network namespace inside a user namespace in which it stays itself
    # and keeps the capabilities that set up the namespace's links.
    ns=(unshare --user --map-current-user --net --keep-caps)
  fi
  why=$("${ns[@]}" true 2>&1) || skip "$(id -un) may not make a network namespace here (${ns[*]}: ${why:-failed})"
  mkdir -p "$state"
  state=$(cd "$state" && pwd)
  export ZV_ANNOUNCED_INSIDE=1
  exec "${ns[@]}" bash "$0" "$scripts" "$state" "$@"
fi

# In the namespace.
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = avahi-publish ] && kill "$pid" 2>/dev/null
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  bash "$scripts/stop.sh" "$state" >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

addr=198.51.100.7
why=$( {
  ip link set lo up &&
  ip link add zvgone0 type veth peer name zvgone1 &&
  ip addr add 198.51.100.1/24 dev zvgone0 &&
  ip link set zvgone0 up && ip link set zvgone1 up &&
  # The far end has no address: the neighbour entry sends every packet for the printer there.
  ip neigh replace "$addr" lladdr 02:00:00:00:00:07 dev zvgone0 nud permanent
} 2>&1 ) || skip "no link with nothing behind it in the network namespace (ip: $why)"

bash "$scripts/start.sh" "$state" || { echo "announced_printer_test: the scheduler did not start" >&2; exit 1; }
bus=$(sed -n 's/^DBUS_SYSTEM_BUS_ADDRESS=//p' "$state/facts.txt")
absent=$(sed -n 's/^IPP_ABSENT=//p' "$state/facts.txt")
[ -z "$absent" ] && [ -n "$bus" ] || skip "the scheduler has no DNS-SD daemon here: $absent"
export DBUS_SYSTEM_BUS_ADDRESS=$bus
log=$(sed -n 's/^LOG_DIR=//p' "$state/facts.txt")

avahi-publish -a -R zv-gone.local "$addr" >"$log/publish-address.log" 2>&1 &
pids+=($!)

# Announces "ZV Gone N" at the address and waits until the DNS-SD daemon resolves it there.
announce() {
  local name=$1 browse="" pattern
  avahi-publish -s -H zv-gone.local "$name" _ipp._tcp 631 txtvers=1 rp=ipp/print "ty=$name" \
    pdl=application/pdf >>"$log/publish-service.log" 2>&1 &
  pids+=($!)
  pattern="^=;.*;${name// /\\\\032};.*;${addr//./\\.};631;"
  for _ in $(seq 1 50); do
    browse=$(timeout 5 avahi-browse -t -r -p _ipp._tcp 2>/dev/null || true)
    grep -q "$pattern" <<<"$browse" && return 0
    sleep 0.2
  done
  echo "announced_printer_test: the DNS-SD daemon does not resolve \"$name\" to $addr" >&2
  tail -n 20 "$log"/publish-*.log "$log/avahi.log" >&2 || true
  return 1
}

mapfile -t tests < <("$@" --gtest_list_tests | awk '/^[^ ].*\.$/ { suite = $1; next } /^  / { print suite $1 }')
[ ${#tests[@]} -gt 0 ] || { echo "announced_printer_test: $* lists no test" >&2; exit 1; }
failed="" skipped="" n=0
for t in "${tests[@]}"; do
  n=$((n + 1))
  announce "ZV Gone $n" || exit 1
  echo "announced_printer_test: \"ZV Gone $n\" announced at $addr, which nothing answers, for $t"
  rc=0
  ZV_CUPS_FACTS="$state/facts.txt" ZV_ANNOUNCED_PRINTER="ZV_Gone_$n" "$@" --gtest_filter="$t" || rc=$?
  case "$rc" in
    0) ;;
    77) skipped=1 ;;
    *) failed=1 ;;
  esac
done
[ -z "$failed" ] || exit 1
[ -z "$skipped" ] || exit 77
exit 0
