#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs all
# tests, builds with every cache value at its default and runs all tests again (run as root: as
# an unprivileged user in a login environment, with the demo, scripts/test-as-user.sh), builds
# with ThreadSanitizer and runs the threaded tests, then fuzzes and builds the benchmarks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

jobs=$(nproc)
# intercept_tls_get_addr=0: this compiler's runtime can misread a dynamic TLS block's bounds in
# its __tls_get_addr interceptor and crash the leak check at exit.
export ASAN_OPTIONS="intercept_tls_get_addr=0:detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# ThreadSanitizer of this compiler cannot map its shadow with the kernel's full address randomisation.
run() { if setarch "$(uname -m)" -R true 2>/dev/null; then setarch "$(uname -m)" -R "$@"; else "$@"; fi; }

# The system plug-in folder lies in the build tree: no test reads the machine's. The install test
# installs the download tests' publisher key as the trusted keys file.
build() {
  local dir=$1 san=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE="$san" \
    -DZV_SYSTEM_PLUGIN_DIR="$root/$dir/system-plugins/" \
    -DZV_PLUGIN_SIGNING_KEYS="$root/$dir/projects/client/zvvcclient/downloadkeys/PluginSigningKeys.txt" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build/asan "address,undefined"
(cd build/asan && run ctest --output-on-failure -j "$jobs" --timeout 600)

# A build with every cache value at its default, as a user makes it by hand, and all its tests.
# As root (CI) that is the pass of an unprivileged user in a login environment, with the demo.
if [ "$(id -u)" -eq 0 ]; then
  bash scripts/test-as-user.sh
else
  cmake -S . -B build/default >/dev/null
  cmake --build build/default -j "$jobs"
  ctest --test-dir build/default --output-on-failure -j "$jobs" --timeout 600
fi

build build/tsan "thread"
(cd build/tsan && run ctest --output-on-failure -j "$jobs" --timeout 600 -L threaded)

# Fuzzing: every libFuzzer target (clang) at the same time for a bounded time on a copy of its
# committed corpus; any finding fails the run. The same build without tests makes the benchmarks.
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE="address,undefined" \
  -DZV_BUILD_FUZZ=ON -DZV_BUILD_BENCH=ON -DZV_BUILD_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target zv_fuzz_all zv_bench_all
bash fuzz/run_all.sh build/fuzz 60
