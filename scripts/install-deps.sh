#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# The package lists live in scripts/deps/*.txt (one package a line, '#' comments).
# Idempotent: packages already installed are skipped, and with nothing missing nothing is called.
# Not root, it installs through sudo (and says so).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(cat "$here"/deps/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#wanted[@]} packages present"
  exit 0
fi
# A normal user installs through sudo; everything else (build, tests, demo) runs as that user.
export DEBIAN_FRONTEND=noninteractive
apt=(apt-get)
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: missing ${missing[*]}; not root and no sudo here: as root run" >&2
    echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  # sudo's env_reset drops exported variables: the frontend goes on its command line, which a
  # rule without SETENV (one for apt-get alone) refuses. A call of apt-get that changes nothing
  # tells, with and then without the variable, so that a failure of apt-get's real work is never
  # taken for sudo's refusal.
  if refused=$(sudo DEBIAN_FRONTEND=noninteractive apt-get --version 2>&1 >/dev/null); then
    apt=(sudo DEBIAN_FRONTEND=noninteractive apt-get)
    echo "install-deps: not root: running apt-get through sudo"
  elif denied=$(sudo apt-get --version 2>&1 >/dev/null); then
    apt=(sudo apt-get)
    echo "install-deps: not root: running apt-get through sudo; sudo refuses DEBIAN_FRONTEND on its" \
      "command line (${refused//$'\n'/ }): plain sudo apt-get -y"
  else
    echo "install-deps: missing ${missing[*]}; sudo does not run apt-get here (${denied//$'\n'/ }): as root run" >&2
    echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
fi
echo "install-deps: installing ${missing[*]}"
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
