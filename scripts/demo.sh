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

echo "demo: installing the Debian packages (scripts/install-deps.sh)"
bash "$root/scripts/install-deps.sh"

echo "demo: building zvdemo and the client plug-in in $build"
mkdir -p "$build"
# The build's own system plug-in folder trusts the demo's signing key: the channel client loads
# the plug-in registered for the server only when a trusted key verifies it.
plugins="$build/system-plugins/"
if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_BUILD_TESTS=OFF \
     -DZV_SYSTEM_PLUGIN_DIR="$plugins" >"$build/demo-configure.log" 2>&1; then
  tail -n 40 "$build/demo-configure.log" >&2
  echo "demo: error: configuring failed (log: $build/demo-configure.log)" >&2
  exit 1
fi
if ! cmake --build "$build" --target zvdemo ZVClientPlugin zvplugin_sign -j"$(nproc)" >"$build/demo-build.log" 2>&1; then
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

# zvdemo's temporary folders go, however the run ends.
tmp=$(mktemp -d /tmp/zvdemo.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
if [ -n "$private" ]; then
  state="$build/demo-cups"
  echo "demo: starting a private CUPS scheduler (scripts/cups/start.sh)"
  if ! bash "$root/scripts/cups/start.sh" "$state"; then
    echo "demo: error: the private CUPS scheduler did not start" >&2
    exit 1
  fi
  trap 'bash "$root/scripts/cups/stop.sh" "$state" >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
  # The scheduler's folders go with it: the printed PDF is kept beside the build.
  TMPDIR=$tmp ZV_CUPS_FACTS="$state/facts.txt" "$zvdemo" --sign-with "$key" --keep-pdf "$build/demo-output" "$@"
else
  TMPDIR=$tmp "$zvdemo" --sign-with "$key" --keep-pdf "$build/demo-output" "$@"
fi
