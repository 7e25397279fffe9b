#!/usr/bin/env bash
# The README's commands as a normal user who logged in: an unprivileged user ($ZV_TEST_USER,
# default zvci; made for the run when missing and removed again at its end) gets a copy of the
# tree in a temporary HOME of its own and, with only the environment a login gives it (HOME,
# USER, LOGNAME, LANG and login.defs' ENV_PATH), runs the demo, builds the tree with every cache
# value at its default and runs all its tests, then the tests with a private CUPS scheduler once
# more as where that user may not make a user namespace (an unshare that fails), so without the
# IPP Everywhere queue. Run as root:
#   bash scripts/test-as-user.sh
# Nothing of the machine is changed but the account, for the run: the tree it copies from is
# only read, and the temporary HOME goes at the end, also after SIGINT or SIGTERM.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
user=${ZV_TEST_USER:-zvci}

if [ "$(id -u)" -ne 0 ]; then
  echo "test-as-user: run as root: it runs the tests as another user" >&2
  exit 1
fi

made=""
home=""
pgid=""
cleanup() {
  trap - EXIT INT TERM
  # Whatever the run still has going: its process group (asked first, so that the scripts stop
  # their schedulers), then all of a user made for it, whose files in /tmp go too.
  local i
  if [ -n "$pgid" ] && kill -TERM -- "-$pgid" 2>/dev/null; then
    for i in $(seq 20); do kill -0 -- "-$pgid" 2>/dev/null || break; sleep 0.5; done
    kill -KILL -- "-$pgid" 2>/dev/null || true
  fi
  if [ -n "$made" ]; then
    pkill -KILL -u "$user" 2>/dev/null || true
    for i in $(seq 20); do pgrep -u "$user" >/dev/null || break; sleep 0.5; done
    find /tmp -mindepth 1 -maxdepth 1 -user "$user" -exec rm -rf -- {} + 2>/dev/null || true
    if userdel "$user"; then
      echo "test-as-user: removed the user $user"
    else
      echo "test-as-user: could not remove the user $user" >&2
    fi
  fi
  [ -z "$home" ] || rm -rf -- "$home"
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

if ! id -u "$user" >/dev/null 2>&1; then
  echo "test-as-user: adding the user $user for the run"
  useradd --user-group --no-create-home --shell /usr/sbin/nologin "$user"
  made=1
fi
group=$(id -gn "$user")
home=$(mktemp -d /tmp/zvuser.XXXXXX)
chown "$user:$group" "$home"

# What a login gives: the PATH of /etc/login.defs (no /usr/sbin on Debian) and the system locale.
login_path=$(sed -n 's/^ENV_PATH[[:space:]]*PATH=//p' /etc/login.defs 2>/dev/null | tail -n 1)
login_path=${login_path:-/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games}
login_env=(HOME="$home" USER="$user" LOGNAME="$user" PATH="$login_path")
lang=$(sed -n 's/^LANG=//p' /etc/default/locale 2>/dev/null | tr -d '"' | tail -n 1)
[ -z "$lang" ] || login_env+=(LANG="$lang")

# One command as the user, in its own process group, waited for so that a signal is seen at once.
as_user() {
  setsid setpriv --reuid="$user" --regid="$group" --init-groups \
    env -i "${login_env[@]}" bash -c 'cd "$HOME" && exec "$@"' as_user "$@" &
  pgid=$!
  local rc=0
  wait "$pgid" || rc=$?
  pgid=""
  return "$rc"
}

# The user's own copy of the tree: the files git tracks or would add, else all but build folders.
src="$home/src"
mkdir "$src"
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$root/$f" ] && printf '%s\0' "$f"; done |
    tar -C "$root" --null -T - -cf - | tar -C "$src" -xf -
else
  tar -C "$root" --exclude=./build --exclude='./build-*' -cf - . | tar -C "$src" -xf -
fi
chown -R "$user:$group" "$src"

echo "test-as-user: the demo as $user in a login environment (HOME $home, PATH $login_path)"
as_user bash src/scripts/demo.sh

build="$home/build"
echo "test-as-user: a build with every cache value at its default, and all its tests, as $user"
as_user cmake -S src -B build >"$home/configure.log" || { cat "$home/configure.log"; exit 1; }
as_user cmake --build build -j "$(nproc)" >"$home/build.log" || { tail -n 60 "$home/build.log"; exit 1; }
as_user ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600

# Read as the user too: a ctest run of root's would leave its log in the user's tree.
as_user ctest --test-dir build --show-only=json-v1 > "$home/tests.json"
tests=$(cmake -DJSON="$home/tests.json" -DFIXTURE=cups -P "$root/scripts/cups/fixture-tests.cmake")
mkdir "$home/no-userns"
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' > "$home/no-userns/unshare"
chmod 755 "$home/no-userns/unshare"
login_env=("${login_env[@]/#PATH=*/PATH=$home/no-userns:$login_path}")
echo "test-as-user: the tests with a private CUPS scheduler again as $user without user namespaces (no IPP Everywhere queue)"
as_user ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600 -R "$tests"
echo "test-as-user: test cases skipped in that run, and why:"
awk '/: Skipped$/ { getline reason; next }
     /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ { sub(/^\[  SKIPPED \] /, ""); sub(/ \([0-9]+ ms\)$/, ""); print "  " $0 ": " reason }' \
  "$build/Testing/Temporary/LastTest.log"
