#!/usr/bin/env bash
# The main job: one remote-printing session played through the channel client and the client
# plug-in. Installs the packages, builds zvdemo and libZVClientPlugin, starts a private CUPS
# scheduler with an IPP Everywhere queue in front of ippeveprinter, prints a generated test
# page on it (painted in the printable area the client describes for A4 on that queue), and
# shows the CUPS job's attributes and the PDF the printer received, kept in build/demo/demo-output.
#
# The session first asks the client for its printers and lists them (name, default, papers,
# trays), then prints.
#
#   bash scripts/demo.sh                  the private scheduler (stopped again at the end)
#   bash scripts/demo.sh --printer NAME   an existing queue of this machine's CUPS instead
#   bash scripts/demo.sh --file doc.qmf   send a given QMF document
#   bash scripts/demo.sh --via ica        through the ICA driver zvica64.so on the ICA test host
#   bash scripts/demo.sh --via freerdp    through the FreeRDP add-in libzvfreerdp-client.so on a
#                                         dynamic-channel manager of our own
#   bash scripts/demo.sh --via rdp        in a real RDP connection on 127.0.0.1: a FreeRDP 2 server
#                                         and headless client that loads the add-in
#   bash scripts/demo.sh --old-server     play a 4.7.6.0 server: a compressed body, printed
#                                         through the legacy stream (with any --via)
#   bash scripts/demo.sh --help           this text
#   (--via direct, the default, is the channel client in this process; also --save copy.qmf,
#   --log, which keeps the plug-in's log beside the PDF; see zvdemo --help)
# ZV_DEMO_BUILD names a build folder other than build/demo (a relative one lies under the current
# folder). SIGINT, SIGTERM or SIGHUP, to the script alone or to its process group, stop the
# build or zvdemo under way; the script ends once that has ended, with the private scheduler
# stopped and the temporary folder removed, and its status is 128 + the signal's number.
set -euo pipefail
# Debian keeps the scheduler's tools in /usr/sbin, which a normal user's login PATH lacks.
PATH="$PATH:/usr/sbin:/sbin"
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZV_DEMO_BUILD:-$root/build/demo}

private=1
for arg in "$@"; do
  [ "$arg" = "--printer" ] && private=""
  if [ "$arg" = "--help" ] || [ "$arg" = "-h" ]; then
    # The text at the top of this file, without installing or building anything.
    sed -n '2,/^set -euo pipefail/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
    exit 0
  fi
done

# However the run ends, the private scheduler stops and zvdemo's temporary folder goes.
tmp=""
state=""
cleanup() {
  trap '' INT TERM HUP
  if [ -n "$state" ]; then bash "$root/scripts/cups/stop.sh" "$state" >/dev/null 2>&1 || true; fi
  if [ -n "$tmp" ]; then rm -rf -- "$tmp"; fi
}
trap cleanup EXIT
# The long steps (the build, zvdemo) run in the background and are waited for, so that a
# signal to this script alone (kill PID, timeout) is seen at once: it is passed on to the step,
# which the script waits for before it cleans up and ends as stopped by that signal. A signal
# during another step acts once that step has ended. A command in the background ignores
# SIGINT and SIGQUIT: the steps get them back as this script has them.
defaults=""
for sig in INT QUIT; do
  [ -n "$(trap -p "$sig")" ] || defaults="${defaults:+$defaults,}$sig"
done
# waited [--log FILE] COMMAND...: its output to FILE (the script's own words stay where they go).
waited() {
  local rc=0 log=""
  if [ "$1" = --log ]; then log=$2; shift 2; fi
  if [ -n "$log" ]; then
    env ${defaults:+--default-signal=$defaults} "$@" <&0 >"$log" 2>&1 &
  else
    env ${defaults:+--default-signal=$defaults} "$@" <&0 &
  fi
  wait "$!" || rc=$?
  return "$rc"
}
# stopped NAME NUMBER: the signal goes on to the step under way (the script's one background
# job), which is waited for; one that has not ended within 10 s is killed.
stopped() {
  trap '' INT TERM HUP
  local steps
  steps=$(jobs -p)
  if [ -n "$steps" ]; then
    kill -s "$1" $steps 2>/dev/null || true
    for _ in $(seq 100); do kill -0 $steps 2>/dev/null || break; sleep 0.1; done
    kill -KILL $steps 2>/dev/null || true
    wait $steps 2>/dev/null || true
  fi
  echo "demo: stopped by SIG$1" >&2 || true
  exit $((128 + $2))
}
trap 'stopped INT 2' INT
trap 'stopped TERM 15' TERM
trap 'stopped HUP 1' HUP

echo "demo: installing the Debian packages (scripts/install-deps.sh)"
bash "$root/scripts/install-deps.sh"

mkdir -p "$build"
# Absolute: the plug-in folder below is compiled in as given, and a relative one would lie under
# the install prefix instead of beside the demo's keys.
build=$(cd "$build" && pwd)
echo "demo: building zvdemo and the client plug-in in $build"
# The build's own system plug-in folder trusts the demo's signing key: the channel client loads
# the plug-in registered for the server only when a trusted key verifies it.
plugins="$build/system-plugins/"
if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_BUILD_TESTS=OFF \
     -DZV_SYSTEM_PLUGIN_DIR="$plugins" >"$build/demo-configure.log" 2>&1; then
  tail -n 40 "$build/demo-configure.log" >&2
  echo "demo: error: configuring failed (log: $build/demo-configure.log)" >&2
  exit 1
fi
# ninja itself, which stops its compilers when it is stopped (cmake --build would leave it running).
if ! waited --log "$build/demo-build.log" ninja -C "$build" -j"$(nproc)" zvdemo ZVClientPlugin zvplugin_sign; then
  tail -n 40 "$build/demo-build.log" >&2
  echo "demo: error: building failed (log: $build/demo-build.log)" >&2
  exit 1
fi
zvdemo="$build/projects/client/zvdemo/zvdemo"
key="$build/demo-keys/demo.sk"
if [ ! -s "$key" ] || [ ! -s "$plugins/PluginSigningKeys.txt" ]; then
  mkdir -p "$build/demo-keys" "$plugins"
  rm -f "$key"
  if ! "$build/projects/client/zvvcclient/zvplugin_sign" keygen "$key" "$plugins/PluginSigningKeys.txt" "demo publisher" \
       >"$build/demo-keys/keygen.log" 2>&1; then
    cat "$build/demo-keys/keygen.log" >&2
    echo "demo: error: cannot make the demo's signing key" >&2
    exit 1
  fi
fi

tmp=$(mktemp -d /tmp/zvdemo.XXXXXX)
if [ -n "$private" ]; then
  state="$build/demo-cups"
  echo "demo: starting a private CUPS scheduler (scripts/cups/start.sh)"
  if ! bash "$root/scripts/cups/start.sh" "$state"; then
    echo "demo: error: the private CUPS scheduler did not start" >&2
    exit 1
  fi
  # The scheduler's folders go with it: the printed PDF is kept beside the build.
  TMPDIR=$tmp ZV_CUPS_FACTS="$state/facts.txt" waited "$zvdemo" --sign-with "$key" --keep-pdf "$build/demo-output" "$@"
else
  TMPDIR=$tmp waited "$zvdemo" --sign-with "$key" --keep-pdf "$build/demo-output" "$@"
fi
