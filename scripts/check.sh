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

# One preset's tests, counted from ctest's JUnit file: a test that ran and
# passed, or skipped itself (SKIP_RETURN_CODE, SKIP_REGULAR_EXPRESSION),
# is passed, as ctest's own summary has it; one that failed, timed out or
# could not start is failed; a disabled one is neither.
count_junit() {
  awk '
    pending { if ($0 ~ /<skipped message="SKIP_/) pass++; else fail++; pending = 0 }
    /<testcase / {
      match($0, /status="[a-z]+"/)
      s = substr($0, RSTART + 8, RLENGTH - 9)
      if (s == "run") pass++
      else if (s == "fail") fail++
      else if (s == "notrun") pending = 1
    }
    END { if (pending) fail++; print pass + 0, fail + 0 }' "$1"
}

# Builds what the preset names (the tsan and fuzz presets name their
# targets) and runs its tests.
run_preset() {
  local preset=$1 junit ok bad
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null || { status=1; failed=$((failed + 1)); return; }
  cmake --build --preset "$preset" -j"$(nproc)" || { status=1; failed=$((failed + 1)); return; }
  junit=$(mktemp)
  ctest --preset "$preset" --output-junit "$junit" || status=1
  read -r ok bad < <(count_junit "$junit")
  rm -f "$junit"
  # No tests at all is a broken preset, not a clean one.
  [ $((ok + bad)) -gt 0 ] || { status=1; bad=1; }
  passed=$((passed + ok))
  failed=$((failed + bad))
}

# The host, sanitizer and device builds with the whole suite; the kernel
# model and the modules under ThreadSanitizer, the timer on a thread of its
# own, so an access the module leaves unlocked is a race; the fuzz targets,
# with a short fixed-seed run each.
for preset in dev asan mipsel tsan fuzz; do
  run_preset "$preset"
done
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
