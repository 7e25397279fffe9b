#!/usr/bin/env bash
# Starts a private CUPS scheduler for tests, never the machine's own:
#   start.sh STATE_DIR [--max-copies N] [--no-ipp]
#   --max-copies N  the scheduler's MaxCopies, the most copies every queue takes (its
#                   copies-supported bound; CUPS's default, 9999, without it)
#   --no-ipp        no IPP Everywhere chain and no zv_ipp (IPP_ABSENT says so)
# Everything runs under a fresh folder /tmp/zvcups.XXXXXX (short paths for the sockets):
#   - dbus-daemon on a private system bus and avahi-daemon on it (ippeveprinter needs DNS-SD),
#   - ippeveprinter, an IPP Everywhere printer that keeps the documents it receives,
#   - cupsd on a free 127.0.0.1 port plus a local socket, with its queues:
#       zv_ppd  our own PPD (scripts/cups/zv-test.ppd) writing each job to its own file
#               (the fixture's backend zvjob-backend: out/zv_ppd/<job id>),
#       zv_ipp  an IPP Everywhere queue (-m everywhere) in front of ippeveprinter,
#     and for the local-printer tests zv_raw (raw, to /dev/null), zv_stopped (paused, our PPD)
#     and zv_ppd as the server default.
# As root, cupsd runs its filters as lp, so the folders are reachable by lp. As any other user
# everything runs as that user (cupsd's User and Group are the user's own, every folder is the
# user's); avahi-daemon then runs in a user and mount namespace of its own. Where a normal user
# cannot have that namespace, or the DNS-SD chain does not start as that user, there is no
# zv_ipp: facts.txt says IPP_QUEUE= and IPP_ABSENT=<why>, and the line below says so.
# STATE_DIR receives "facts.txt" (KEY=VALUE lines that tests read), "pids" (name pid, one a
# line) and the daemons' logs are under ROOT/log. stop.sh STATE_DIR ends it all; a failed start
# ends what it started and removes its folder itself.
set -euo pipefail
# Debian keeps the scheduler's tools in /usr/sbin, which a normal user's login PATH lacks.
PATH="$PATH:/usr/sbin:/sbin"

here=$(cd "$(dirname "$0")" && pwd)
usage="usage: start.sh STATE_DIR [--max-copies N] [--no-ipp]"
state=${1:?$usage}
shift
max_copies=9999
want_ipp=1
while [ $# -gt 0 ]; do
  case "$1" in
    --max-copies)
      [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || { echo "start.sh: --max-copies needs a number above 0; $usage" >&2; exit 2; }
      max_copies=$2
      shift 2
      ;;
    --no-ipp) want_ipp=""; shift ;;
    *) echo "start.sh: unknown argument '$1'; $usage" >&2; exit 2 ;;
  esac
done
mkdir -p "$state"
state=$(cd "$state" && pwd)

# Leftovers of an earlier run that was not stopped.
if [ -e "$state/pids" ] || [ -e "$state/root" ]; then
  bash "$here/stop.sh" "$state" || true
fi
rm -f "$state/facts.txt"

for tool in cupsd lpadmin ippeveprinter dbus-daemon avahi-daemon ss; do
  command -v "$tool" >/dev/null || { echo "start.sh: $tool not found (bash scripts/install-deps.sh)" >&2; exit 1; }
done

# Whom cupsd runs its filters and backends as.
if [ "$(id -u)" -eq 0 ]; then
  as_root=1 run_user=lp run_group=lp
else
  as_root="" run_user=$(id -un) run_group=$(id -gn)
fi

root=$(mktemp -d /tmp/zvcups.XXXXXX)
echo "$root" > "$state/root"
: > "$state/pids"
# Any way out before the end stops what was started and removes the folder.
started=""
trap '[ -n "$started" ] || bash "$here/stop.sh" "$state" >/dev/null 2>&1 || true' EXIT

fail() {
  echo "start.sh: $*" >&2
  for f in "$root"/log/*; do
    [ -f "$f" ] || continue
    echo "---- $f (last lines)" >&2
    tail -n 30 "$f" >&2 || true
  done
  exit 1
}

mkdir -p "$root"/{etc/ppd,spool,cache,state,tmp,log,run,out,ipp,dbus,avahi,home,clienttmp}
if [ -n "$as_root" ]; then
  chmod 755 "$root"
  chgrp lp "$root"/{etc,spool,cache,state,tmp,out,ipp}
  chmod 775 "$root/out" "$root/ipp"
else
  # Every daemon runs as this user: nobody else needs to reach in (the private bus below lets
  # anonymous clients in).
  chmod 700 "$root"
fi
chmod 700 "$root/home" "$root/clienttmp"

# The IPP Everywhere chain (bus, avahi-daemon, ippeveprinter) must start as root. As a normal
# user it may not be possible here; then the reason is kept and there is no zv_ipp queue.
ipp_absent=""
no_ipp() {
  [ -n "$as_root" ] && fail "$*"
  ipp_absent="$*"
}

# Runs a daemon in its own session with its output in a log file; records its pid.
launch() {
  local name=$1 log=$2
  shift 2
  setsid "$@" </dev/null >>"$log" 2>&1 &
  local pid=$!
  echo "$name $pid" >> "$state/pids"
  LAUNCHED=$pid
}

alive() { kill -0 "$1" 2>/dev/null && [ "$(cat /proc/"$1"/stat 2>/dev/null | awk '{print $3}')" != "Z" ]; }

# Output per job: cupsd gets a ServerBin of its own, the system's with the fixture's backend
# "zvjob" added, which writes each job to a file named by its job id. A backend that others may
# run (0755) runs as cupsd's User, as the queue's file: device did.
setup_job_output() {
  local sys sb="$root/serverbin" entry
  sys=$(cups-config --serverbin 2>/dev/null) || sys=/usr/lib/cups
  mkdir -p "$sb/backend" "$root/out/zv_ppd"
  for entry in "$sys"/*; do
    [ "${entry##*/}" = backend ] || ln -s "$entry" "$sb/"
  done
  for entry in "$sys"/backend/*; do ln -s "$entry" "$sb/backend/"; done
  install -m 755 "$here/zvjob-backend" "$sb/backend/zvjob"
  # Writable by the backend as out is.
  chown --reference="$root/out" "$root/out/zv_ppd"
  chmod --reference="$root/out" "$root/out/zv_ppd"
}
setup_job_output

free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
    if [ -z "$(ss -Htan "sport = :$p" 2>/dev/null)" ]; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

listening() { [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]; }

# 1-3. The IPP Everywhere printer and the DNS-SD daemon it needs; as a normal user a step that
# cannot start sets ipp_absent and ends the chain.
start_ipp_printer() {
  # 1. Private system bus. A normal user's avahi-daemon runs as root of a user namespace of its
  # own, which the bus cannot match to its credentials: anonymous clients are let in then.
  bus_sock="$root/dbus/system_bus_socket"
  local bus_auth="<auth>EXTERNAL</auth>" bus_user=root
  if [ -z "$as_root" ]; then
    bus_auth="<auth>EXTERNAL</auth>
  <auth>ANONYMOUS</auth>
  <allow_anonymous/>"
    bus_user=$run_user
  fi
  cat > "$root/dbus/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$bus_sock</listen>
  $bus_auth
  <policy context="default">
    <allow user="$bus_user"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
  launch dbus-daemon "$root/log/dbus.log" dbus-daemon --config-file="$root/dbus/bus.conf" --nofork --nopidfile
  local dbus_pid=$LAUNCHED
  for _ in $(seq 1 100); do [ -S "$bus_sock" ] && break; alive "$dbus_pid" || break; sleep 0.1; done
  [ -S "$bus_sock" ] || { no_ipp "dbus-daemon did not start (log: $root/log/dbus.log)"; return; }
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$bus_sock"

  # 2. avahi-daemon on that bus, loopback only. Its pid file and socket live in a fixed folder
  # under /run, so it runs in a mount namespace of its own with a private /run.
  cat > "$root/avahi/avahi-daemon.conf" <<EOF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=yes
EOF
  local avahi_args=(avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$root/avahi/avahi-daemon.conf")
  if [ -z "$as_root" ]; then
    # A normal user gets that mount namespace inside a user namespace where it is root.
    # avahi-daemon hands /run/avahi-daemon to its user "avahi", which that namespace cannot map:
    # a private passwd and group there name avahi as the namespace's root.
    if ! unshare --user --map-root-user --mount true 2>/dev/null; then
      no_ipp "avahi-daemon needs a /run of its own and $run_user may not make a user namespace here (unshare --user --map-root-user --mount failed)"
      return
    fi
    { grep -v '^avahi:' /etc/passwd; echo 'avahi:x:0:0:avahi:/nonexistent:/usr/sbin/nologin'; } > "$root/avahi/passwd"
    { grep -v '^avahi:' /etc/group; echo 'avahi:x:0:'; } > "$root/avahi/group"
    launch avahi-daemon "$root/log/avahi.log" unshare --user --map-root-user --mount \
      sh -c 'mount --bind "$0/passwd" /etc/passwd && mount --bind "$0/group" /etc/group &&
             mount -t tmpfs -o mode=755 zvavahi /run && mkdir /run/avahi-daemon && exec "$@"' \
      "$root/avahi" "${avahi_args[@]}"
  elif unshare --mount --propagation private true 2>/dev/null; then
    launch avahi-daemon "$root/log/avahi.log" unshare --mount --propagation private \
      sh -c 'mount -t tmpfs -o mode=755 zvavahi /run && mkdir /run/avahi-daemon && exec "$@"' \
      avahi "${avahi_args[@]}"
  else
    launch avahi-daemon "$root/log/avahi.log" "${avahi_args[@]}"
  fi
  local avahi_pid=$LAUNCHED
  for _ in $(seq 1 100); do
    grep -q "Server startup complete" "$root/log/avahi.log" 2>/dev/null && break
    alive "$avahi_pid" || break
    sleep 0.1
  done
  grep -q "Server startup complete" "$root/log/avahi.log" ||
    { no_ipp "avahi-daemon did not start (log: $root/log/avahi.log)"; return; }

  # 3. ippeveprinter: an IPP Everywhere printer keeping every document it receives.
  local p pid port=""
  for _ in 1 2 3 4 5; do
    p=$(free_port) || fail "no free port"
    launch ippeveprinter "$root/log/ippeveprinter.log" ippeveprinter -2 -k -v -c /bin/true \
      -d "$root/ipp" -n localhost -p "$p" -r off \
      -f application/pdf,image/pwg-raster,image/urf "ZV IPP Test"
    pid=$LAUNCHED
    for _ in $(seq 1 100); do listening "$p" && break; alive "$pid" || break; sleep 0.1; done
    if alive "$pid" && listening "$p"; then port=$p; break; fi
    kill "$pid" 2>/dev/null || true
  done
  [ -n "$port" ] || { no_ipp "ippeveprinter did not start (log: $root/log/ippeveprinter.log)"; return; }
  ipp_uri="ipp://localhost:$port/ipp/print"
}
ipp_uri=""
if [ -n "$want_ipp" ]; then
  start_ipp_printer
else
  ipp_absent="not asked for (--no-ipp)"
fi

# 4. cupsd with every folder inside the temporary one.
sock="$root/run/cups.sock"
cat > "$root/etc/cups-files.conf" <<EOF
ServerRoot $root/etc
ServerBin $root/serverbin
RequestRoot $root/spool
CacheDir $root/cache
StateDir $root/state
TempDir $root/tmp
AccessLog $root/log/access_log
ErrorLog $root/log/error_log
PageLog $root/log/page_log
Printcap /dev/null
FileDevice Yes
User $run_user
Group $run_group
SystemGroup root
EOF
cups_port=""
for _ in 1 2 3 4 5; do
  p=$(free_port) || fail "no free port"
  cat > "$root/etc/cupsd.conf" <<EOF
LogLevel debug
MaxLogSize 0
Listen 127.0.0.1:$p
Listen $sock
ServerName localhost
ServerAlias *
Browsing No
BrowseLocalProtocols none
DefaultAuthType None
DefaultEncryption Never
WebInterface No
PreserveJobFiles Yes
PreserveJobHistory Yes
MaxJobs 0
MaxCopies $max_copies
JobRetryLimit 0
<Location />
  Order allow,deny
  Allow all
</Location>
<Location /admin>
  Order allow,deny
  Allow all
</Location>
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    AuthType None
    Order allow,deny
    Allow all
  </Limit>
</Policy>
EOF
  cupsd -t -c "$root/etc/cupsd.conf" -s "$root/etc/cups-files.conf" >"$root/log/cupsd-check.log" 2>&1 \
    || fail "cupsd rejects its configuration: $(cat "$root/log/cupsd-check.log")"
  launch cupsd "$root/log/cupsd.log" cupsd -f -c "$root/etc/cupsd.conf" -s "$root/etc/cups-files.conf"
  pid=$LAUNCHED
  for _ in $(seq 1 100); do listening "$p" && [ -S "$sock" ] && break; alive "$pid" || break; sleep 0.1; done
  if alive "$pid" && listening "$p" && [ -S "$sock" ]; then cups_port=$p; break; fi
  kill "$pid" 2>/dev/null || true
done
[ -n "$cups_port" ] || fail "cupsd did not start"
export CUPS_SERVER="localhost:$cups_port"
# The queue tools below read client.conf and lpoptions of this scheduler, not /etc/cups.
export CUPS_SERVERROOT="$root/etc"

# 5. Queues.
ppd_out="$root/out/zv_ppd"
lpadmin -p zv_ppd -E -v "zvjob:$ppd_out" -P "$here/zv-test.ppd" -D "ZV PPD test queue" \
  >>"$root/log/lpadmin.log" 2>&1 || fail "lpadmin zv_ppd failed"
ipp_queue=""
if [ -z "$ipp_absent" ]; then
  for _ in $(seq 1 20); do
    if lpadmin -p zv_ipp -E -v "$ipp_uri" -m everywhere -D "ZV IPP Everywhere test queue" \
         >>"$root/log/lpadmin.log" 2>&1; then ipp_queue=zv_ipp; break; fi
    sleep 0.5
  done
  [ -n "$ipp_queue" ] || fail "lpadmin zv_ipp failed"
fi
# For the local-printer tests: a raw queue, a paused one, and zv_ppd as the server default.
lpadmin -p zv_raw -E -v file:///dev/null -D "ZV raw test queue" \
  >>"$root/log/lpadmin.log" 2>&1 || fail "lpadmin zv_raw failed"
lpadmin -p zv_stopped -E -v file:///dev/null -P "$here/zv-test.ppd" -D "ZV paused test queue" \
  >>"$root/log/lpadmin.log" 2>&1 || fail "lpadmin zv_stopped failed"
cupsdisable -r "paused for tests" zv_stopped >>"$root/log/lpadmin.log" 2>&1 || fail "cupsdisable zv_stopped failed"
lpadmin -d zv_ppd >>"$root/log/lpadmin.log" 2>&1 || fail "lpadmin -d zv_ppd failed"

cat > "$state/facts.txt.tmp" <<EOF
CUPS_SERVER=localhost:$cups_port
CUPS_PORT=$cups_port
CUPS_SOCKET=$sock
ROOT=$root
SERVER_ROOT=$root/etc
REQUEST_ROOT=$root/spool
LOG_DIR=$root/log
HOME=$root/home
TMPDIR=$root/clienttmp
PPD_QUEUE=zv_ppd
PPD_FILE=$root/etc/ppd/zv_ppd.ppd
PPD_OUTPUT=$ppd_out
IPP_QUEUE=$ipp_queue
IPP_PRINTER_URI=$ipp_uri
IPP_SPOOL_DIR=$root/ipp
IPP_ABSENT=$ipp_absent
RUN_USER=$run_user
MAX_COPIES=$max_copies
RAW_QUEUE=zv_raw
STOPPED_QUEUE=zv_stopped
DEFAULT_QUEUE=zv_ppd
DBUS_SYSTEM_BUS_ADDRESS=${DBUS_SYSTEM_BUS_ADDRESS:-}
EOF
mv "$state/facts.txt.tmp" "$state/facts.txt"
started=1
echo "start.sh: CUPS_SERVER=localhost:$cups_port, queues zv_ppd (default),${ipp_queue:+ $ipp_queue,} zv_raw, zv_stopped, as $run_user, root $root"
[ -z "$ipp_absent" ] || echo "start.sh: no IPP Everywhere queue as $run_user: $ipp_absent"
