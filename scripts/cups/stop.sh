#!/usr/bin/env bash
# Stops what start.sh STATE_DIR started, each daemon by its own pid, and removes its folder:
#   stop.sh STATE_DIR
set -uo pipefail
# Debian keeps the scheduler's tools in /usr/sbin, which a normal user's login PATH lacks.
PATH="$PATH:/usr/sbin:/sbin"
state=${1:?usage: stop.sh STATE_DIR}
[ -d "$state" ] || exit 0

# A pid is ours only while its program is still the one recorded.
ours() {
  local name=$1 pid=$2 comm
  comm=$(cat /proc/"$pid"/comm 2>/dev/null) || return 1
  case "$name" in
    avahi-daemon) [[ "$comm" == avahi-daemon* || "$comm" == unshare || "$comm" == sh ]] ;;
    *) [ "$comm" = "$name" ] ;;
  esac
}

if [ -f "$state/pids" ]; then
  # Reverse start order: cupsd, ippeveprinter, avahi-daemon, dbus-daemon.
  mapfile -t entries < <(tac "$state/pids")
  for entry in "${entries[@]}"; do
    name=${entry% *}
    pid=${entry##* }
    [[ "$pid" =~ ^[0-9]+$ ]] || continue
    ours "$name" "$pid" || continue
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 1 50); do
      ours "$name" "$pid" || break
      [ "$(awk '{print $3}' /proc/"$pid"/stat 2>/dev/null)" = "Z" ] && break
      sleep 0.1
    done
    if ours "$name" "$pid" && [ "$(awk '{print $3}' /proc/"$pid"/stat 2>/dev/null)" != "Z" ]; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  rm -f "$state/pids"
fi

if [ -f "$state/root" ]; then
  root=$(cat "$state/root")
  case "$root" in
    /tmp/zvcups.*) [ -d "$root" ] && rm -rf -- "$root" ;;
  esac
  rm -f "$state/root"
fi
rm -f "$state/facts.txt"
exit 0
