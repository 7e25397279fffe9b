#!/usr/bin/env bash
# The README's commands as a normal user who logged in: an unprivileged user gets a copy of the
# tree in a temporary HOME of its own and, with only the environment a login gives it (HOME,
# USER, LOGNAME, LANG when the system sets one, and login.defs' ENV_PATH), runs the demo, builds
# the tree with every cache value at its default and runs all its tests, then the tests with a
# private CUPS scheduler once more as where that user may not make a user namespace (an unshare
# that fails), so without the IPP Everywhere queue. Run as root:
#   bash scripts/test-as-user.sh
# The user is an account made for this run alone (zvci and a random suffix), so that two runs
# at once never share one; ZV_TEST_USER names another: an account that exists is used and kept,
# a missing one is made for the run. Nothing of the machine is changed but that account, for
# the run: the tree it copies from is only read, and the account, its processes, its files in
# /tmp and the temporary HOME go at the end, also after SIGINT or SIGTERM, and a signal during
# that clean-up does not stop it. Every stop that is not a pass says why on stderr.
set -eEuo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Where the login settings are read from (the script's own test gives it a folder of its own).
etc=${ZV_TEST_ETC:-/etc}

# The run's own output, kept for the clean-up's word: a signal may come while a step's output
# goes to a log.
exec 3>&1
fail() {
  echo "test-as-user: $*" >&2
  exit 1
}
# Any other command that stops the run under set -e.
trap 'echo "test-as-user: stopped: \"$BASH_COMMAND\" failed with status $? (line $LINENO)" >&2' ERR

if [ "$(id -u)" != 0 ]; then
  fail "run as root: it runs the tests as another user"
fi

user=${ZV_TEST_USER:-}
token=""   # the comment of the account this run adds; set before useradd runs
home=""
pgid=""
cleaned=""
# Takes back what the run made; returns 1 when some of it stays. Signals wait until it is done.
cleanup() {
  [ -z "$cleaned" ] || return 0
  cleaned=1
  trap '' INT TERM
  trap - ERR
  set +e
  local left=0 entry gid
  # Whatever the run still has going: its process group (asked first, so that the scripts stop
  # their schedulers; the process itself if it has no group of its own yet), then all of the
  # account made for it, whose files in /tmp go too.
  if [ -n "$pgid" ]; then
    if kill -TERM -- "-$pgid" 2>/dev/null || kill -TERM "$pgid" 2>/dev/null; then
      for _ in $(seq 20); do kill -0 -- "-$pgid" 2>/dev/null || kill -0 "$pgid" 2>/dev/null || break; sleep 0.5; done
      kill -KILL -- "-$pgid" 2>/dev/null || kill -KILL "$pgid" 2>/dev/null
    fi
  fi
  # The account is this run's only when it carries this run's comment: a useradd that failed
  # or never ran leaves an account of the same name, made by someone else, alone.
  entry=""
  [ -z "$token" ] || entry=$(getent passwd "$user")
  if [ -n "$entry" ] && [ "$(printf '%s' "$entry" | cut -d: -f5)" = "$token" ]; then
    gid=$(printf '%s' "$entry" | cut -d: -f4)
    pkill -KILL -u "$user" 2>/dev/null
    for _ in $(seq 20); do pgrep -u "$user" >/dev/null || break; sleep 0.5; done
    find /tmp -mindepth 1 -maxdepth 1 -user "$user" -exec rm -rf -- {} + 2>/dev/null
    userdel "$user"
    # userdel takes the user's own group along only where login.defs says USERGROUPS_ENAB yes.
    if [ "$(getent group "$user" | cut -d: -f3)" = "$gid" ]; then groupdel "$user"; fi
    if getent passwd "$user" >/dev/null || getent group "$user" >/dev/null; then
      echo "test-as-user: could not remove the user $user and its group" >&2
      left=1
    else
      echo "test-as-user: removed the user $user and its group" >&3
    fi
  fi
  [ -z "$home" ] || rm -rf -- "$home"
  return "$left"
}
trap 'rc=$?; trap "" INT TERM; cleanup || [ "$rc" -ne 0 ] || rc=1; exit "$rc"' EXIT
trap 'trap "" INT TERM; echo "test-as-user: stopped by SIGINT" >&2; exit 130' INT
trap 'trap "" INT TERM; echo "test-as-user: stopped by SIGTERM" >&2; exit 143' TERM

random_hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }
if [ -n "$user" ] && getent passwd "$user" >/dev/null; then
  echo "test-as-user: the tests run as the existing user $user, which stays"
else
  if [ -z "$user" ]; then
    # A name of this run's own (within useradd's 32 characters), free as user and as group.
    for _ in $(seq 10); do
      user=zvci$(random_hex 4)
      getent passwd "$user" >/dev/null || getent group "$user" >/dev/null || break
    done
  fi
  token="zv test run $$ $(random_hex 8)"
  echo "test-as-user: adding the user $user for the run"
  useradd --user-group --no-create-home --shell /usr/sbin/nologin --comment "$token" "$user" ||
    fail "could not add the user $user (useradd status $?)"
fi
gid=$(getent passwd "$user" | cut -d: -f4)
group=$(getent group "$gid" | cut -d: -f1) || group=$gid
home=$(mktemp -d /tmp/zvuser.XXXXXX)
chown "$user:$group" "$home"

# What a login gives: the PATH of login.defs (no /usr/sbin on Debian) and the system locale, if
# there is one (a system without the locales package has no /etc/default/locale, and no LANG).
login_path=""
if [ -r "$etc/login.defs" ]; then
  login_path=$(sed -n 's/^ENV_PATH[[:space:]]*PATH=//p' "$etc/login.defs" | tail -n 1)
fi
login_path=${login_path:-/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games}
login_env=(HOME="$home" USER="$user" LOGNAME="$user" PATH="$login_path")
lang=""
if [ -r "$etc/default/locale" ]; then
  lang=$(sed -n 's/^LANG=//p' "$etc/default/locale" | tr -d "\"'" | tail -n 1)
fi
[ -z "$lang" ] || login_env+=(LANG="$lang")

# One command as the user, in its own process group, waited for so that a signal is seen at once.
as_user() {
  setsid setpriv --reuid="$user" --regid="$group" --init-groups \
    env -i "${login_env[@]}" bash -c 'cd "$HOME" && exec "$@"' as_user "$@" 3>&- &
  pgid=$!
  local rc=0
  wait "$pgid" || rc=$?
  pgid=""
  return "$rc"
}

# The user's own copy of the tree: the files git tracks or would add (not those missing from the
# work tree), else all but build folders.
src="$home/src"
mkdir "$src"
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do
      if [ -e "$root/$f" ] || [ -L "$root/$f" ]; then printf '%s\0' "$f"; fi
    done |
    tar -C "$root" --null -T - -cf - | tar -C "$src" -xf - || fail "could not copy the tree to $src"
else
  tar -C "$root" --exclude=./build --exclude='./build-*' -cf - . | tar -C "$src" -xf - ||
    fail "could not copy the tree to $src"
fi
chown -R "$user:$group" "$src"

echo "test-as-user: the demo as $user in a login environment (HOME $home, PATH $login_path)"
as_user bash src/scripts/demo.sh || fail "the demo failed as $user (status $?)"

build="$home/build"
echo "test-as-user: a build with every cache value at its default, and all its tests, as $user"
as_user cmake -S src -B build >"$home/configure.log" ||
  { rc=$?; cat "$home/configure.log"; fail "configuring the build failed as $user (status $rc)"; }
as_user cmake --build build -j "$(nproc)" >"$home/build.log" ||
  { rc=$?; tail -n 60 "$home/build.log"; fail "the build failed as $user (status $rc)"; }
as_user ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600 ||
  fail "tests failed as $user (status $?)"

# Read as the user too: a ctest run of root's would leave its log in the user's tree.
as_user ctest --test-dir build --show-only=json-v1 >"$home/tests.json" ||
  fail "could not list the tests as $user (status $?)"
tests=$(cmake -DJSON="$home/tests.json" -DFIXTURE=cups -P "$root/scripts/cups/fixture-tests.cmake") ||
  fail "could not find the tests with a private CUPS scheduler (status $?)"
mkdir "$home/no-userns"
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' >"$home/no-userns/unshare"
chmod 755 "$home/no-userns/unshare"
login_env=("${login_env[@]/#PATH=*/PATH=$home/no-userns:$login_path}")
echo "test-as-user: the tests with a private CUPS scheduler again as $user without user namespaces (no IPP Everywhere queue)"
as_user ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600 -R "$tests" ||
  fail "tests with a private CUPS scheduler failed as $user without user namespaces (status $?)"
echo "test-as-user: test cases skipped in that run, and why:"
awk '/: Skipped$/ { getline reason; next }
     /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ { sub(/^\[  SKIPPED \] /, ""); sub(/ \([0-9]+ ms\)$/, ""); print "  " $0 ": " reason }' \
  "$build/Testing/Temporary/LastTest.log"
