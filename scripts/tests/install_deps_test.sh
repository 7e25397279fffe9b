#!/usr/bin/env bash
# scripts/install-deps.sh with stand-ins for id, dpkg-query, sudo and apt-get that record what
# was called: nothing when nothing is missing; apt-get through sudo for a normal user, and it
# says so; plain sudo apt-get, said so, under a rule that refuses variables on sudo's command
# line; a clear refusal without sudo or when sudo runs no apt-get; apt-get itself as root; a
# failing apt-get is not taken for sudo's refusal.
#   install_deps_test.sh SCRIPTS_DIR
set -uo pipefail
scripts=${1:?usage: install_deps_test.sh SCRIPTS_DIR}
work=$(mktemp -d /tmp/zvdeps-test.XXXXXX)
trap 'rm -rf -- "$work"' EXIT
mkdir -p "$work/tree/deps" "$work/bin" "$work/tools"
# The only tools on PATH besides the stand-ins: no real sudo or apt-get can be reached.
for t in cat sed tr sort grep dirname; do ln -s "$(command -v "$t")" "$work/tools/$t"; done
cp "$scripts/install-deps.sh" "$work/tree/"
printf '# test list\nzv-present-a zv-present-b\nzv-missing-c # a comment\nzv-present-a\n' > "$work/tree/deps/test.txt"

# Stand-ins. dpkg-query: every zv-present-* package is installed, nothing else.
cat > "$work/bin/dpkg-query" <<'S'
#!/bin/sh
for last; do :; done
case "$last" in zv-present-*) printf 'install ok installed' ;; *) exit 1 ;; esac
S
cat > "$work/bin/id" <<S
#!/bin/sh
[ "\$1" = -u ] && exec cat "$work/uid"
exec /usr/bin/id "\$@"
S
# sudo as with env_reset: the command gets only what sudo's own command line sets. As sudo does,
# under a rule without SETENV ("nosetenv") it refuses a variable on its command line, and under
# no rule for the user ("denied") every command: a line on stderr, status 1, nothing run.
cat > "$work/sudo" <<S
#!/bin/sh
echo "sudo \$*" >> "$work/calls"
mode=\$(cat "$work/sudo-mode")
if [ "\$mode" = denied ]; then
  case "\$1" in *=*) shift ;; esac
  echo "Sorry, user zv is not allowed to execute '/usr/bin/\$*' as root on zvhost." >&2
  exit 1
fi
case "\$1" in
  *=*) if [ "\$mode" = nosetenv ]; then
         echo "sudo: sorry, you are not allowed to set the following environment variables: \${1%%=*}" >&2
         exit 1
       fi ;;
esac
exec /usr/bin/env -i PATH="\$PATH" "\$@"
S
chmod 755 "$work/sudo"
# apt-get: with "fails", install fails as for a package the archive does not have.
cat > "$work/bin/apt-get" <<S
#!/bin/sh
echo "apt-get [DEBIAN_FRONTEND=\${DEBIAN_FRONTEND-}] \$*" >> "$work/calls"
if [ "\$1" = install ] && [ "\$(cat "$work/apt-mode")" = fails ]; then
  echo "E: Unable to locate package zv-missing-c" >&2
  exit 100
fi
exit 0
S
chmod 755 "$work/bin"/*

failures=0
# run NAME UID SUDO(no|yes|nosetenv|denied) APT(ok|fails) LIST EXPECTED_STATUS EXPECTED_OUTPUT_REGEX
#   EXPECTED_CALLS
run() {
  local name=$1 uid=$2 with_sudo=$3 apt=$4 list=$5 want_rc=$6 want_out=$7 want_calls=$8
  echo "$uid" > "$work/uid"
  printf '%s\n' "$list" > "$work/tree/deps/test.txt"
  rm -f "$work/bin/sudo"
  [ "$with_sudo" = no ] || ln -s "$work/sudo" "$work/bin/sudo"
  echo "$with_sudo" > "$work/sudo-mode"
  echo "$apt" > "$work/apt-mode"
  : > "$work/calls"
  local out rc
  out=$(PATH="$work/bin:$work/tools" "$BASH" "$work/tree/install-deps.sh" 2>&1)
  rc=$?
  local calls
  calls=$(cat "$work/calls")
  if [ "$rc" -eq "$want_rc" ] && [[ "$out" =~ $want_out ]] && [ "$calls" = "$want_calls" ]; then
    echo "ok: $name"
  else
    echo "FAILED: $name: status $rc (want $want_rc)"
    echo "  output: $out"
    echo "  want output matching: $want_out"
    echo "  calls: ${calls:-(none)}"
    echo "  want calls: ${want_calls:-(none)}"
    failures=$((failures + 1))
  fi
}

present='zv-present-a zv-present-b
zv-present-a'
missing='zv-present-a zv-missing-c # comment
zv-missing-d'
run "nothing missing, normal user: nothing called" 1000 yes ok "$present" 0 \
  '^install-deps: all 2 packages present$' ''
run "nothing missing, root: nothing called" 0 yes ok "$present" 0 \
  '^install-deps: all 2 packages present$' ''
run "missing, normal user with sudo: apt-get through sudo, said so" 1000 yes ok "$missing" 0 \
  'not root: running apt-get through sudo.*installing zv-missing-c zv-missing-d' \
  'sudo DEBIAN_FRONTEND=noninteractive apt-get --version
apt-get [DEBIAN_FRONTEND=noninteractive] --version
sudo DEBIAN_FRONTEND=noninteractive apt-get update -qq
apt-get [DEBIAN_FRONTEND=noninteractive] update -qq
sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends zv-missing-c zv-missing-d
apt-get [DEBIAN_FRONTEND=noninteractive] install -y -qq --no-install-recommends zv-missing-c zv-missing-d'
run "missing, sudo refuses the variable: plain sudo apt-get -y, said so" 1000 nosetenv ok "$missing" 0 \
  'sudo refuses DEBIAN_FRONTEND on its command line \(sudo: sorry, you are not allowed to set the following environment variables: DEBIAN_FRONTEND\): plain sudo apt-get -y.*installing zv-missing-c zv-missing-d' \
  'sudo DEBIAN_FRONTEND=noninteractive apt-get --version
sudo apt-get --version
apt-get [DEBIAN_FRONTEND=] --version
sudo apt-get update -qq
apt-get [DEBIAN_FRONTEND=] update -qq
sudo apt-get install -y -qq --no-install-recommends zv-missing-c zv-missing-d
apt-get [DEBIAN_FRONTEND=] install -y -qq --no-install-recommends zv-missing-c zv-missing-d'
run "missing, apt-get fails under sudo: its failure, no second try" 1000 yes fails "$missing" 100 \
  '^install-deps: not root: running apt-get through sudo
install-deps: installing zv-missing-c zv-missing-d
E: Unable to locate package zv-missing-c$' \
  'sudo DEBIAN_FRONTEND=noninteractive apt-get --version
apt-get [DEBIAN_FRONTEND=noninteractive] --version
sudo DEBIAN_FRONTEND=noninteractive apt-get update -qq
apt-get [DEBIAN_FRONTEND=noninteractive] update -qq
sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends zv-missing-c zv-missing-d
apt-get [DEBIAN_FRONTEND=noninteractive] install -y -qq --no-install-recommends zv-missing-c zv-missing-d'
run "missing, sudo runs no apt-get for the user: refused, with sudo's words and the command for root" \
  1000 denied ok "$missing" 1 \
  "sudo does not run apt-get here \\(Sorry, user zv is not allowed to execute '/usr/bin/apt-get --version' as root on zvhost.\\).*apt-get install --no-install-recommends zv-missing-c zv-missing-d" \
  'sudo DEBIAN_FRONTEND=noninteractive apt-get --version
sudo apt-get --version'
run "missing, normal user without sudo: refused, with the command for root" 1000 no ok "$missing" 1 \
  'not root and no sudo here.*apt-get install --no-install-recommends zv-missing-c zv-missing-d' ''
run "missing, root: apt-get itself" 0 yes ok "$missing" 0 \
  '^install-deps: installing zv-missing-c zv-missing-d$' \
  'apt-get [DEBIAN_FRONTEND=noninteractive] update -qq
apt-get [DEBIAN_FRONTEND=noninteractive] install -y -qq --no-install-recommends zv-missing-c zv-missing-d'
[ "$failures" -eq 0 ]
