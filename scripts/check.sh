#!/usr/bin/env bash
# Sets everything up and passes every check: the host build, the sanitizer
# build and the device build under qemu, each with the whole test suite, and
# the libFuzzer targets built with clang, the kernel modules built by Kbuild
# against Debian's mipsel 6.1 headers, and the modules and tools run on that
# kernel in qemu-system-mipsel, on one CPU and on two.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh || exit 1

passed=0 failed=0 status=0
run_preset() {
  local preset=$1 targets log
  read -ra targets <<<"${2:-all}"
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null || { status=1; failed=$((failed + 1)); return; }
  cmake --build --preset "$preset" -j"$(nproc)" --target "${targets[@]}" || { status=1; failed=$((failed + 1)); return; }
  log=$(mktemp)
  ctest --preset "$preset" 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  # "100% tests passed, 0 tests failed out of 57"
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  else
    failed=$((failed + 1))
    status=1
  fi
  rm -f "$log"
}

for preset in dev asan mipsel; do
  run_preset "$preset"
done
# The kernel model and the modules under ThreadSanitizer: the timer on a
# thread of its own, so an access the module leaves unlocked is a race.
run_preset tsan "vboard_kernel_test panelio_test panelio_unit_test orvokbd_test"
# The fuzz targets, with a short fixed-seed run each.
run_preset fuzz fuzzers
# Both kernel modules against a real 6.1 tree, W=1 and sparse, warning-free.
echo "=== kbuild"
rm -rf build/kbuild && mkdir -p build/kbuild
if scripts/kbuild.sh "" build/kbuild; then passed=$((passed + 1)); else failed=$((failed + 1)); status=1; fi
# Both modules, the tools and the library on Debian's real mipsel kernel in
# qemu-system-mipsel, the modules as just built: one result per scenario;
# then the churn on two CPUs.
echo "=== kernel-run"
log=$(mktemp)
for smp in "" --smp; do
  scripts/kernel-run.sh --modules build/kbuild $smp 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  line=$(grep -E '^kernel-run: [0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    set -- $line
    passed=$((passed + $2))
    failed=$((failed + $4))
  else
    failed=$((failed + 1))
    status=1
  fi
done
rm -f "$log"

echo "$passed passed, $failed failed"
exit $status
