#!/usr/bin/env bash
# scripts/test-as-user.sh on a small git tree with stand-ins for the account, process and build
# commands: accounts live in files of the test's own (no real account is made, whoever runs it),
# the "user's" commands run as the caller in a process list that pkill and pgrep read, and cmake,
# ctest and the demo do what a row asks. Every row: the accounts are what they were before (but
# for one another made), the run's temporary HOME and processes are gone, and a run takes back
# only accounts it made itself.
#   test_as_user_test.sh SCRIPTS_DIR
set -uo pipefail
scripts=${1:?usage: test_as_user_test.sh SCRIPTS_DIR}
work=$(mktemp -d /tmp/zvasuser-test.XXXXXX)
finish() {
  local p
  for p in "$work"/procs/*/*; do [ -e "$p" ] && kill -KILL "${p##*/}" 2>/dev/null; done
  rm -rf -- "$work"
}
trap finish EXIT
mkdir -p "$work/tree/scripts/cups" "$work/bin" "$work/tools" "$work/etc/default" "$work/home"
export HOME="$work/home" GIT_CONFIG_NOSYSTEM=1
# The only tools on PATH besides the stand-ins: no real account or process command can be reached.
for t in bash sed tail tr cut od mktemp rm mkdir chmod cat git tar setsid env awk seq sleep \
  dirname nproc head ls grep flock mv touch wc tee; do
  ln -s "$(command -v "$t")" "$work/tools/$t"
done

# The tree the script copies: itself, a demo that does what $work/demo-action says (the build
# does what $work/build-action says), and a file
# git tracks that the work tree may lack.
cp "$scripts/test-as-user.sh" "$work/tree/scripts/"
cat > "$work/tree/scripts/demo.sh" <<S
#!/bin/bash
ls -A "\$HOME/src" > "$work/src.\$USER"
[ ! -f "$work/demo-action" ] || . "$work/demo-action"
S
: > "$work/tree/scripts/cups/fixture-tests.cmake"
echo readme > "$work/tree/README"
echo last > "$work/tree/zz-last"
git -C "$work/tree" init -q
git -C "$work/tree" add -A
git -C "$work/tree" -c user.name=t -c user.email=t@example.org commit -qm tree

# Stand-ins. Each account command writes "PID-of-caller command user" to $work/calls.
cat > "$work/bin/getent" <<S
#!/bin/sh
awk -F: -v k="\$2" '\$1 == k || \$3 == k { print; found = 1 } END { exit !found }' "$work/\$1" || exit 2
S
cat > "$work/bin/id" <<S
#!/bin/sh
[ \$# -eq 2 ] || { echo 0; exit 0; }
line=\$(grep "^\$2:" "$work/passwd") || { echo "id: '\$2': no such user" >&2; exit 1; }
case \$1 in
  -u) echo "\$line" | cut -d: -f3 ;;
  -gn) awk -F: -v g="\$(echo "\$line" | cut -d: -f4)" '\$3 == g { print \$1 }' "$work/group" ;;
esac
S
# useradd: ZVT_USERADD=slow makes the account, then takes 3 s (a signal comes meanwhile);
# ZVT_USERADD=taken has another make the name first.
cat > "$work/bin/useradd" <<S
#!/bin/bash
comment= shell=
while [ \$# -gt 1 ]; do
  case \$1 in --comment|-c) comment=\$2; shift 2 ;; --shell|-s) shell=\$2; shift 2 ;; *) shift ;; esac
done
name=\$1
exec 9>>"$work/accounts.lock"
flock 9
echo "\$PPID useradd \$name" >> "$work/calls"
if [ "\${ZVT_USERADD-}" = taken ]; then
  echo "\$name:x:30000:30000:someone else:/home/\$name:/bin/sh" | tee -a "$work/passwd" >> "$work/others.passwd"
  echo "\$name:x:30000:" | tee -a "$work/group" >> "$work/others.group"
fi
if grep -q "^\$name:" "$work/passwd"; then echo "useradd: user '\$name' already exists" >&2; exit 9; fi
if grep -q "^\$name:" "$work/group"; then echo "useradd: group \$name exists" >&2; exit 9; fi
id=\$((20000 + \$(wc -l < "$work/passwd")))
echo "\$name:x:\$id:\$id:\$comment:/home/\$name:\$shell" >> "$work/passwd"
echo "\$name:x:\$id:" >> "$work/group"
if [ "\${ZVT_USERADD-}" = slow ]; then flock -u 9; touch "$work/in-useradd"; sleep 3; fi
S
cat > "$work/bin/userdel" <<S
#!/bin/bash
exec 9>>"$work/accounts.lock"
flock 9
echo "\$PPID userdel \$1" >> "$work/calls"
line=\$(grep "^\$1:" "$work/passwd") || { echo "userdel: user '\$1' does not exist" >&2; exit 6; }
gid=\$(echo "\$line" | cut -d: -f4)
grep -v "^\$1:" "$work/passwd" > "$work/passwd.new"; mv "$work/passwd.new" "$work/passwd"
grep -v "^\$1:x:\$gid:" "$work/group" > "$work/group.new"; mv "$work/group.new" "$work/group"
S
cat > "$work/bin/groupdel" <<S
#!/bin/bash
exec 9>>"$work/accounts.lock"
flock 9
echo "\$PPID groupdel \$1" >> "$work/calls"
grep -q "^\$1:" "$work/group" || { echo "groupdel: group '\$1' does not exist" >&2; exit 6; }
grep -v "^\$1:" "$work/group" > "$work/group.new"; mv "$work/group.new" "$work/group"
S
# The processes of a user: those setpriv started as it.
cat > "$work/bin/pkill" <<S
#!/bin/bash
while [ \$# -gt 0 ]; do case \$1 in -u) user=\$2; shift 2 ;; *) shift ;; esac; done
echo "\$PPID pkill \$user" >> "$work/calls"
found=1
for p in "$work/procs/\$user"/*; do [ -e "\$p" ] && kill -KILL "\${p##*/}" 2>/dev/null && found=0; done
exit \$found
S
cat > "$work/bin/pgrep" <<S
#!/bin/bash
found=1
for p in "$work/procs/\$2"/*; do [ -e "\$p" ] && kill -0 "\${p##*/}" 2>/dev/null && echo "\${p##*/}" && found=0; done
exit \$found
S
# find only says whose files it was asked to remove: the test's /tmp is the machine's.
cat > "$work/bin/find" <<S
#!/bin/bash
while [ \$# -gt 0 ]; do case \$1 in -user) echo "\$PPID find \$2" >> "$work/calls"; shift 2 ;; *) shift ;; esac; done
S
cat > "$work/bin/chown" <<S
#!/bin/bash
for a; do case \$a in -*) ;; *) grep -q "^\${a%%:*}:" "$work/passwd" || { echo "chown: invalid user: '\$a'" >&2; exit 1; }; break ;; esac; done
S
# setpriv: runs the command as the caller, listed as the user's, the login environment kept in
# $work/env.USER, with a PATH of the stand-ins and tools only.
cat > "$work/bin/setpriv" <<S
#!/bin/bash
user=
while :; do case \$1 in --reuid=*) user=\${1#--reuid=}; shift ;; --regid=*|--init-groups) shift ;; *) break ;; esac; done
grep -q "^\$user:" "$work/passwd" || { echo "setpriv: unknown user \$user" >&2; exit 1; }
mkdir -p "$work/procs/\$user"
: > "$work/procs/\$user/\$\$"
args=()
for a; do case \$a in PATH=*) args+=("PATH=$work/bin:$work/tools") ;; *) args+=("\$a") ;; esac; done
printf '%s\n' "\$@" > "$work/env.\$user"
exec "\${args[@]}"
S
cat > "$work/bin/cmake" <<S
#!/bin/bash
case " \$* " in
  *" -P "*) echo 'Cups\.' ;;
  *" --build "*) [ ! -f "$work/build-action" ] || . "$work/build-action" ;;
esac
S
cat > "$work/bin/ctest" <<'S'
#!/bin/sh
case " $* " in
  *--show-only*) echo '{}' ;;
  *) mkdir -p build/Testing/Temporary
     printf 'c.cc:1: Skipped\nno IPP Everywhere queue\n[  SKIPPED ] Cups.Ipp (0 ms)\n' > build/Testing/Temporary/LastTest.log ;;
esac
S
chmod 755 "$work/bin"/* "$work/tree/scripts/demo.sh"

printf 'root:x:0:0:root:/root:/bin/bash\nzvkeep:x:1500:1500:kept:/home/zvkeep:/bin/sh\n' > "$work/passwd.before"
printf 'root:x:0:\nzvkeep:x:1500:\n' > "$work/group.before"

# Demo and build actions. hold: runs on past a polite TERM, so that the clean-up waits for it.
hold=': > "'$work'/held"; trap "" TERM; sleep 30'
# two: the first run's demo ends once the second's has begun, which outlives the first run and
# then finds its HOME.
two='if mkdir "'$work'/first" 2>/dev/null; then
  for i in $(seq 200); do [ -e "'$work'/second" ] && exit 0; sleep 0.1; done; exit 4
fi
: > "'$work'/second"
for i in $(seq 200); do [ -e "'$work'/first-ended" ] && break; sleep 0.1; done
sleep 1
[ -d "$HOME/src" ] || { echo "demo: HOME gone" >&2; exit 5; }'

start() { PATH="$work/bin:$work/tools" ZV_TEST_ETC="$work/etc" "$BASH" "$work/tree/scripts/test-as-user.sh" >"$1" 2>&1 & }
until_file() { local _; for _ in $(seq 300); do [ -e "$1" ] && return 0; sleep 0.1; done; return 1; }
# Drivers: start the script, signal it as the row says; set rc and the output file(s).
drive_plain() { start "$work/out.1"; wait $!; rc=$?; }
drive_sigint_twice() {
  start "$work/out.1"; local pid=$!
  until_file "$work/held" || echo "the build never began" >> "$work/out.1"
  kill -INT -- "-$pid" 2>/dev/null; sleep 1; kill -INT -- "-$pid" 2>/dev/null
  wait "$pid"; rc=$?
}
drive_sigterm_in_useradd() {
  start "$work/out.1"; local pid=$!
  until_file "$work/in-useradd" || echo "useradd never ran" >> "$work/out.1"
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"; rc=$?
}
drive_two_at_once() {
  start "$work/out.1"; local a=$!
  until_file "$work/first" || echo "no first demo" >> "$work/out.1"
  start "$work/out.2"; local b=$!
  local first rc1 rc2
  wait -n -p first "$a" "$b"; rc1=$?
  touch "$work/first-ended"
  wait "$([ "$first" = "$a" ] && echo "$b" || echo "$a")"; rc2=$?
  rc="$rc1 $rc2"
}

# Checks beyond those of every row.
user_of_run() { sed -n 's/.*adding the user \([a-z0-9]*\) for the run/\1/p' "$work/out.1" | head -n 1; }
lang_set() { grep -qx 'LANG=xx_XX.UTF-8' "$work/env.$(user_of_run)"; }
no_lang() { [ -f "$work/env.$(user_of_run)" ] && ! grep -q '^LANG=' "$work/env.$(user_of_run)"; }
copy_without_missing() { grep -qx README "$work/src.$(user_of_run)" && ! grep -qx zz-last "$work/src.$(user_of_run)"; }
ran_as_kept() { [ -f "$work/env.zvkeep" ] && ! grep -q 'useradd' "$work/calls"; }
two_accounts() {
  [ "$(awk '$2 == "useradd" { print $3 }' "$work/calls" | sort -u | wc -l)" -eq 2 ] &&
    [ "$(awk '$2 == "useradd" { print $1 }' "$work/calls" | sort -u | wc -l)" -eq 2 ]
}

# shellcheck source=verdict.sh
. "$(dirname "${BASH_SOURCE[0]}")/verdict.sh"
failures=0
# row NAME SETUP DRIVER WANT_STATUS WANT_OUTPUT_REGEX CHECK
row() {
  local name=$1 setup=$2 driver=$3 want_rc=$4 want_out=$5 check=$6
  cp "$work/passwd.before" "$work/passwd"; cp "$work/group.before" "$work/group"
  : > "$work/others.passwd"; : > "$work/others.group"; : > "$work/calls"
  rm -rf "$work/procs" "$work/first" "$work/second" "$work/first-ended" "$work/held" "$work/in-useradd" \
    "$work/demo-action" "$work/build-action" "$work"/env.* "$work"/src.* "$work"/out.*
  printf 'ENV_PATH\tPATH=/zv/login/bin\n' > "$work/etc/login.defs"
  printf 'LANG="xx_XX.UTF-8"\n' > "$work/etc/default/locale"
  git -C "$work/tree" checkout -q -- .
  local rc out problems=() p f
  eval "$setup"
  "$driver"
  unset ZV_TEST_USER ZVT_USERADD
  out=$(cat "$work"/out.*)
  [ "$rc" = "$want_rc" ] || problems+=("status $rc, want $want_rc")
  [[ "$out" =~ $want_out ]] || problems+=("output does not match: $want_out")
  cat "$work/passwd.before" "$work/others.passwd" | cmp -s - "$work/passwd" ||
    problems+=("accounts after: $(tr '\n' ' ' < "$work/passwd")")
  cat "$work/group.before" "$work/others.group" | cmp -s - "$work/group" ||
    problems+=("groups after: $(tr '\n' ' ' < "$work/group")")
  for f in $(grep -o 'HOME /tmp/zvuser\.[A-Za-z0-9]*' <<< "$out" | cut -c6-); do
    [ ! -e "$f" ] || { problems+=("$f left"); rm -rf -- "$f"; }
  done
  for p in "$work"/procs/*/*; do
    [ -e "$p" ] && kill -0 "${p##*/}" 2>/dev/null && problems+=("process ${p##*/} of ${p%/*} left")
  done
  # What a run takes back (pkill, find, userdel, groupdel) names only accounts it added itself.
  p=$(awk '$2 == "useradd" { made[$1 " " $3] = 1 } $2 != "useradd" && !made[$1 " " $3] { print $2 " " $3 }' "$work/calls")
  [ -z "$p" ] || problems+=("took back what it did not add: $(tr '\n' ' ' <<< "$p")")
  [ -z "$check" ] || "$check" || problems+=("$check does not hold")
  verdict "$name" "$out" ${problems[@]+"${problems[@]}"}
}

set -m   # every run in a process group of its own, which SIGINT reaches as from a terminal
made='adding the user zvci[0-9a-f]{8} for the run'
removed='removed the user zvci[0-9a-f]{8}'
row "a run: an account of its own, the locale's LANG, taken back at the end" '' drive_plain 0 \
  "$made.*Cups\.Ipp: no IPP Everywhere queue.*$removed" lang_set
row "no locale file: no LANG, the run goes on" 'rm "$work/etc/default/locale"' drive_plain 0 \
  "$removed" no_lang
row "a file git lists missing from the work tree, the last one: left out of the copy" \
  'rm "$work/tree/zz-last"' drive_plain 0 "$removed" copy_without_missing
row "a step that fails: says which" "echo 'exit 3' > \"\$work/demo-action\"" drive_plain 1 \
  "the demo failed as zvci[0-9a-f]{8} \(status 3\).*$removed" ''
row "two SIGINTs during the build, the second during the clean-up: the clean-up ends" \
  "printf '%s\n' '$hold' > \"\$work/build-action\"" drive_sigint_twice 130 "stopped by SIGINT.*$removed" ''
row "SIGTERM while useradd runs: the account it made goes" 'export ZVT_USERADD=slow' \
  drive_sigterm_in_useradd 143 "stopped by SIGTERM.*$removed" ''
row "two runs at once: an account each, neither touches the other's" \
  "printf '%s\n' '$two' > \"\$work/demo-action\"" drive_two_at_once "0 0" "$removed.*$removed" two_accounts
row "ZV_TEST_USER an existing account: used and kept" 'export ZV_TEST_USER=zvkeep' drive_plain 0 \
  'the existing user zvkeep, which stays' ran_as_kept
row "ZV_TEST_USER a missing account another makes first: said so, the other's kept" \
  'export ZV_TEST_USER=zvtaken ZVT_USERADD=taken' drive_plain 1 'could not add the user zvtaken' ''
[ "$failures" -eq 0 ]
