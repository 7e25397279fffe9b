#!/usr/bin/env bash
# scripts/demo.sh on a tree of stand-ins: install-deps.sh, cmake, ninja, zvplugin_sign, the
# scheduler's start.sh and stop.sh and zvdemo itself do what a row asks and say what they were
# given. Every row: the run's status and words, then nothing left behind: no stand-in process,
# the scheduler stopped, zvdemo's temporary folder gone. A signal to the script alone (kill PID,
# timeout) reaches the step under way, which ends before the clean-up; so does one to its whole
# process group (Ctrl-C, a closed terminal).
#   demo_test.sh SCRIPTS_DIR
set -uo pipefail
scripts=${1:?usage: demo_test.sh SCRIPTS_DIR}
work=$(mktemp -d /tmp/zvdemo-test.XXXXXX)
finish() {
  local p
  for p in "$work"/procs/*; do [ -e "$p" ] && kill -KILL "${p##*/}" 2>/dev/null; done
  rm -rf -- "$work"
}
trap finish EXIT
mkdir -p "$work/tree/scripts/cups" "$work/bin" "$work/tools" "$work/stubs" "$work/procs" "$work/cwd"
# The only tools on PATH besides the stand-ins: no real build or scheduler can be reached.
for t in bash env sed mkdir rm mktemp cat sleep seq nproc tail dirname cp chmod grep touch; do
  ln -s "$(command -v "$t")" "$work/tools/$t"
done
cp "$scripts/demo.sh" "$work/tree/scripts/"

cat > "$work/tree/scripts/install-deps.sh" <<'S'
echo "install-deps: all packages present"
S
# The scheduler: running while $work/scheduler-running is there.
cat > "$work/tree/scripts/cups/start.sh" <<S
mkdir -p "\$1"
echo "CUPS_SERVER=localhost:1" > "\$1/facts.txt"
: > "$work/scheduler-running"
echo "\$1" >> "$work/starts"
S
cat > "$work/tree/scripts/cups/stop.sh" <<S
rm -f "$work/scheduler-running"
echo "\$1" >> "$work/stops"
S
# cmake configures (says how), and builds with ninja as the real one does.
cat > "$work/bin/cmake" <<S
#!/bin/bash
[ "\$1" != --build ] || { shift; exec ninja -C "\$@"; }
printf '%s\n' "\$@" > "$work/cmake.args"
S
# The build puts the programs in place, then does what $work/build-action says.
cat > "$work/bin/ninja" <<S
#!/bin/bash
: > "$work/procs/\$\$"
printf '%s\n' "\$@" > "$work/ninja.args"
dir=\$2
mkdir -p "\$dir/projects/client/zvdemo" "\$dir/projects/client/zvvcclient"
cp "$work/stubs/zvdemo" "\$dir/projects/client/zvdemo/zvdemo"
cp "$work/stubs/zvplugin_sign" "\$dir/projects/client/zvvcclient/zvplugin_sign"
[ ! -f "$work/build-action" ] || . "$work/build-action"
S
cat > "$work/stubs/zvplugin_sign" <<'S'
#!/bin/bash
[ "$1" = keygen ] && echo secret > "$2" && echo "public demo" > "$3"
S
# zvdemo: says what it was given, then does what $work/zvdemo-action says.
cat > "$work/stubs/zvdemo" <<S
#!/bin/bash
: > "$work/procs/\$\$"
printf '%s\n' "\$@" > "$work/zvdemo.args"
echo "\$TMPDIR" > "$work/zvdemo.tmpdir"
echo "\${ZV_CUPS_FACTS-}" > "$work/zvdemo.facts"
[ -d "\$TMPDIR" ] || exit 9
[ ! -f "$work/zvdemo-action" ] || . "$work/zvdemo-action"
S
chmod 755 "$work/bin"/* "$work/stubs"/*

# Actions. hold: runs until a signal, then takes a second to end and says whether its temporary
# folder was still there and the scheduler running; stubborn: does not end on SIGTERM.
hold='ended() {
  sleep 1
  local folder=gone scheduler="not running"
  [ ! -d "${TMPDIR:-/nonexistent}" ] || folder=there
  [ ! -e "'$work'/scheduler-running" ] || scheduler=running
  echo "ended by SIG$1, folder $folder, scheduler $scheduler" > "'$work'/$2.end"
  kill "$s" 2>/dev/null
  wait "$s"
  exit $((128 + $3))
}
for sig in TERM:15 INT:2 HUP:1; do trap "ended ${sig%:*} $role ${sig#*:}" "${sig%:*}"; done
sleep 20 & s=$!
: > "'$work'/procs/$s"
: > "'$work'/$role-running"
wait "$s"
echo "ran to its end" > "'$work'/$role.end"'
stubborn='trap "" TERM; : > "'$work'/zvdemo-running"; exec sleep 30'

start() {
  ( cd "$work/cwd" && exec env PATH="$work/bin:$work/tools" ${build:+ZV_DEMO_BUILD="$build"} \
      "$BASH" "$work/tree/scripts/demo.sh" "$@" ) >"$work/out" 2>&1 &
  pid=$!
}
until_file() { local _; for _ in $(seq 100); do [ -e "$1" ] && return 0; sleep 0.1; done; return 1; }
# The run's status, or "hung" when it is still running after 25 s (it is then killed).
finished() {
  local _
  for _ in $(seq 250); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    rc=hung
  else
    wait "$pid"
    rc=$?
  fi
}
# Drivers: start the script with ARGS, signal it as the row says; set rc.
drive_plain() { start "$@"; finished; }
# drive_signal SIGNAL alone|group zvdemo|build ARGS...: the signal once that step runs.
drive_signal() {
  local sig=$1 whom=$2 at=$3
  shift 3
  start "$@"
  until_file "$work/$at-running" || echo "the $at never ran" >> "$work/out"
  sleep 0.3
  if [ "$whom" = group ]; then kill -s "$sig" -- "-$pid"; else kill -s "$sig" "$pid"; fi
  finished
}

# Checks beyond those of every row.
has_line() { grep -qxF -- "$2" "$work/$1.args"; }
zvdemo_given_key_and_output() {
  has_line zvdemo "--sign-with" && has_line zvdemo "$(pwd_of_build)/demo-keys/demo.sk" &&
    has_line zvdemo "--keep-pdf" && has_line zvdemo "$(pwd_of_build)/demo-output" &&
    [ "$(cat "$work/zvdemo.facts")" = "$(pwd_of_build)/demo-cups/facts.txt" ] &&
    has_line cmake "-DZV_SYSTEM_PLUGIN_DIR=$(pwd_of_build)/system-plugins/" &&
    [ -s "$(pwd_of_build)/system-plugins/PluginSigningKeys.txt" ]
}
pwd_of_build() { case $build in /*) echo "$build" ;; *) echo "$work/cwd/$build" ;; esac; }
zvdemo_ended_first() { [ "$(cat "$work/zvdemo.end" 2>/dev/null)" = "ended by SIG$1, folder there, scheduler running" ]; }
term_first() { zvdemo_ended_first TERM; }
int_first() { zvdemo_ended_first INT; }
hup_first() { zvdemo_ended_first HUP; }
no_scheduler_term_first() {
  [ "$(cat "$work/zvdemo.end" 2>/dev/null)" = "ended by SIGTERM, folder there, scheduler not running" ] &&
    [ ! -e "$work/starts" ] && [ -z "$(cat "$work/zvdemo.facts")" ]
}
build_stopped() {
  grep -q '^ended by SIGTERM,' "$work/build.end" 2>/dev/null && [ ! -e "$work/zvdemo.args" ] && [ ! -e "$work/starts" ]
}

# shellcheck source=verdict.sh
. "$(dirname "${BASH_SOURCE[0]}")/verdict.sh"
failures=0
# row NAME SETUP DRIVER WANT_STATUS WANT_OUTPUT_REGEX CHECK [DRIVER ARGS...]
row() {
  local name=$1 setup=$2 driver=$3 want_rc=$4 want_out=$5 check=$6
  shift 6
  rm -rf "$work/procs" "$work/cwd" "$work"/*.args "$work"/*.end "$work"/*-running "$work/zvdemo.tmpdir" \
    "$work/zvdemo.facts" "$work/starts" "$work/stops" "$work/build-action" "$work/zvdemo-action" "$work/out"
  mkdir -p "$work/procs" "$work/cwd"
  build="$work/build"
  rm -rf "$build"
  local rc out problems=() p tmpdir
  eval "$setup"
  "$driver" "$@"
  out=$(cat "$work/out")
  [ "$rc" = "$want_rc" ] || problems+=("status $rc, want $want_rc")
  [[ "$out" =~ $want_out ]] || problems+=("output does not match: $want_out")
  for p in "$work"/procs/*; do
    [ -e "$p" ] && kill -0 "${p##*/}" 2>/dev/null && problems+=("process ${p##*/} left") &&
      kill -KILL "${p##*/}" 2>/dev/null
  done
  [ ! -e "$work/scheduler-running" ] || problems+=("the scheduler was not stopped")
  if [ -s "$work/zvdemo.tmpdir" ]; then
    tmpdir=$(cat "$work/zvdemo.tmpdir")
    [ ! -e "$tmpdir" ] || { problems+=("zvdemo's temporary folder $tmpdir left"); rm -rf -- "$tmpdir"; }
  fi
  [ -z "$check" ] || "$check" || problems+=("$check does not hold")
  verdict "$name" "$out" ${problems[@]+"${problems[@]}"}
  rm -f "$work/scheduler-running"
}

set -m   # every run in a process group of its own, as a terminal runs it
set_hold='printf "%s\n" "role=zvdemo" "$hold" > "$work/zvdemo-action"'
row "a normal end: zvdemo gets the key, the PDF folder and the scheduler's facts" '' drive_plain 0 \
  'installing.*building zvdemo.*starting a private CUPS scheduler' zvdemo_given_key_and_output
row "zvdemo fails: its status" 'echo "exit 3" > "$work/zvdemo-action"' drive_plain 3 'scheduler' ''
row "a relative ZV_DEMO_BUILD: every folder absolute, under the current folder" 'build=rel/demo' drive_plain 0 \
  "building zvdemo and the client plug-in in $work/cwd/rel/demo"$'\n' zvdemo_given_key_and_output
row "SIGTERM to the script alone: zvdemo gets it and ends before the clean-up" "$set_hold" drive_signal 143 \
  'stopped by SIGTERM' term_first TERM alone zvdemo
row "SIGINT to the script alone" "$set_hold" drive_signal 130 'stopped by SIGINT' int_first INT alone zvdemo
row "SIGHUP to the script alone" "$set_hold" drive_signal 129 'stopped by SIGHUP' hup_first HUP alone zvdemo
row "SIGTERM to the process group" "$set_hold" drive_signal 143 'stopped by SIGTERM' term_first TERM group zvdemo
row "SIGINT to the process group (Ctrl-C)" "$set_hold" drive_signal 130 'stopped by SIGINT' int_first INT group zvdemo
row "--printer: no scheduler; SIGTERM to the script alone reaches zvdemo" "$set_hold" drive_signal 143 \
  'stopped by SIGTERM' no_scheduler_term_first TERM alone zvdemo --printer zv_some_queue
row "SIGTERM to the script alone during the build: the build stops, nothing else starts" \
  'printf "%s\n" "role=build" "$hold" > "$work/build-action"' drive_signal 143 'stopped by SIGTERM' build_stopped \
  TERM alone build
row "zvdemo does not end on SIGTERM: killed after the wait" 'printf "%s\n" "$stubborn" > "$work/zvdemo-action"' \
  drive_signal 143 'stopped by SIGTERM' '' TERM alone zvdemo
[ "$failures" -eq 0 ]
