#!/usr/bin/env bash
# Runs both kernel modules and the mipsel builds of the tools and the library
# on a real kernel: Debian 12's own mipsel 4kc-malta kernel (6.1) booted in
# qemu-system-mipsel, with the modules built by scripts/kbuild.sh against the
# matching headers. The guest (kernel/tests/guest/init.sh) loads them on a
# stand-in register window at 0x0C000000, a hole the kernel is told to leave
# out of RAM, drives the key lines and reads the outputs back with busybox
# devmem, and prints a marker line per scenario. This script turns those into
# PASS/FAIL lines and its exit status: a guest that panics still makes qemu
# exit 0, so only the markers count.
#
#   scripts/kernel-run.sh [--modules DIR] [--smp] [CACHE_DIR]
#
# --modules takes panelio.ko and orvokbd.ko as scripts/kbuild.sh left them in
# DIR (scripts/check.sh has just built them); without it they are built here.
# --smp boots the kernel on two emulated CPUs instead, each in a host thread
# of its own, for the churn scenario alone (the guest picks it up from the
# command line).
#
# Packages (kernel image, busybox-static, and the headers kbuild.sh uses) are
# fetched once into CACHE_DIR (default ${XDG_CACHE_HOME:-$HOME/.cache}/orvo-bsp/kbuild)
# and reused from there. The user-space programs come from the mipsel preset;
# the console log stays in build/kernel-run/console.txt (console-smp.txt).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
modules= smp=
while [ $# -gt 0 ]; do
  case $1 in
  --modules) modules=$(cd "$2" && pwd); shift 2 ;;
  --smp) smp=1; shift ;;
  *) break ;;
  esac
done
cache=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/orvo-bsp/kbuild}
out=$repo/build/kernel-run
sysroot=/usr/mipsel-linux-gnu
cross=mipsel-linux-gnu-

die() {
  echo "kernel-run: $*" >&2
  exit 1
}

for tool in qemu-system-mipsel cpio gzip cmake "${cross}readelf" dpkg-deb apt-get; do
  command -v "$tool" >/dev/null || die "$tool is missing; scripts/deps.sh installs what the checks need"
done

. "$repo/scripts/debcache.sh"
debcache_init "$cache"
debcache_tree
abi=$debcache_abi version=$debcache_version
debcache_fetch "image-$abi-$version" "linux-image-$abi-$debcache_flavour:mipsel=$version"
image=$debcache_root
debcache_fetch busybox busybox-static:mipsel
busybox=$debcache_root/bin/busybox
kernel=$image/boot/vmlinuz-$abi-$debcache_flavour
config=$image/boot/config-$abi-$debcache_flavour
evdev=$image/lib/modules/$abi-$debcache_flavour/kernel/drivers/input/evdev.ko
for f in "$kernel" "$config" "$evdev" "$busybox"; do
  [ -f "$f" ] || die "the extracted packages have no $f"
done

# What the image can tell about locking and sleeping in atomic context.
options=
for o in PREEMPT PREEMPT_VOLUNTARY SMP HZ PROVE_LOCKING DEBUG_ATOMIC_SLEEP DEBUG_SPINLOCK DEBUG_LIST \
  SOFTLOCKUP_DETECTOR DETECT_HUNG_TASK; do
  v=$(sed -n "s/^CONFIG_$o=//p" "$config")
  options="$options $o=${v:-n}"
done
echo "kernel-run: kernel $abi-$debcache_flavour $version;$options"

mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -z "$modules" ]; then
  echo "kernel-run: building the modules against the matching headers"
  modules=$work/ko
  mkdir "$modules"
  "$repo/scripts/kbuild.sh" "$cache" "$modules" >"$out/kbuild.log" 2>&1 || {
    cat "$out/kbuild.log"
    die "the modules did not build"
  }
fi
for m in panelio orvokbd; do
  [ -f "$modules/$m.ko" ] || die "no $m.ko in $modules"
  vermagic=$("${cross}readelf" -p .modinfo "$modules/$m.ko" | sed -n 's/.*vermagic=\([^ ]*\).*/\1/p')
  [ "$vermagic" = "$abi-$debcache_flavour" ] || die "$modules/$m.ko is for ${vermagic:-no kernel}, not $abi-$debcache_flavour"
done

echo "kernel-run: building the mipsel user space"
programs=(hostpoweron hostpoweroff orvoread khclient)
(cd "$repo" && cmake --preset mipsel >"$out/cmake.log" 2>&1 &&
  cmake --build --preset mipsel -j"$(nproc)" --target "${programs[@]}" periph >>"$out/cmake.log" 2>&1) || {
  cat "$out/cmake.log"
  die "the mipsel build failed"
}
bin=$repo/build/mipsel
find_built() {
  local f
  f=$(find "$bin" -name "$1" -type f -not -path '*/CMakeFiles/*' | head -n 1)
  [ -n "$f" ] || die "no $1 in $bin"
  echo "$f"
}

root=$work/root
mkdir -p "$root"/{bin,usr/bin,usr/lib,lib/modules,etc/orvo,proc,sys,dev}
cp "$busybox" "$root/bin/busybox"
install -m 755 "$repo/kernel/tests/guest/init.sh" "$root/init"
cp "$repo/kernel/tests/keys.txt" "$repo/kernel/tests/commands.txt" "$repo/kernel/tests/guest/board.sh" "$root/etc/orvo/"
cp "$evdev" "$modules/panelio.ko" "$modules/orvokbd.ko" "$root/lib/modules/"
for p in "${programs[@]}"; do cp "$(find_built "$p")" "$root/usr/bin/"; done
cp "$(find_built libperiph.so)" "$root/usr/lib/"

# The C and C++ libraries the programs need, from the cross toolchain.
needed() { "${cross}readelf" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
queue=("$root"/usr/bin/* "$root"/usr/lib/*)
while [ ${#queue[@]} -gt 0 ]; do
  f=${queue[0]}
  queue=("${queue[@]:1}")
  for lib in $(needed "$f"); do
    [ ! -e "$root/lib/$lib" ] && [ ! -e "$root/usr/lib/$lib" ] || continue
    [ -f "$sysroot/lib/$lib" ] || die "$lib (needed by $(basename "$f")) is not in $sysroot/lib"
    cp -L "$sysroot/lib/$lib" "$root/lib/$lib"
    queue+=("$root/lib/$lib")
  done
done
interp=$("${cross}readelf" -l "$root/usr/bin/orvoread" | sed -n 's/.*interpreter: \(.*\)\]/\1/p')
cp -L "$sysroot/lib/$(basename "$interp")" "$root$interp"

(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 >"$out/initramfs.cpio.gz"

# Keeping 0x0C000000-0x0DFFFFFF out of RAM makes room for the stand-in
# registers; the initrd stays inside RAM (plain mem=128M would drop it).
# Malta's kernel hands out character majors from 254 down at boot, and the
# PTP clock class gets 250, panelio's; the device's kernel has no such
# class. Skipping its initcall, and that of bsg, which would take 250 next,
# leaves 250 to panelio.
echo "kernel-run: booting $abi-$debcache_flavour in qemu-system-mipsel"
# page_poison=1 fills freed pages and checks them when they are handed out
# again, so a write after free shows; retain_initrd keeps the initramfs
# image in RAM, which the guest uses as a window no driver may claim.
append="console=ttyS0 panic=-1 quiet mem=192M@0 mem=32M@224M initcall_blacklist=ptp_init,bsg_init"
append="$append page_poison=1 retain_initrd"
machine=(-M malta)
console=$out/console
if [ -n "$smp" ]; then
  # Malta's second CPU is the 34K's second VPE. QEMU hands CPU 0 hardly any
  # of its own timer interrupts there, so a normal RCU grace period waits
  # about 20 s for it: expedited ones go by IPIs instead, and the stall
  # reports and soft-lockup watchdog that the starved CPU trips are off.
  machine=(-M malta -cpu 34Kf -smp 2 -accel tcg,thread=multi)
  append="$append rcupdate.rcu_expedited=1 rcupdate.rcu_cpu_stall_suppress=1 nosoftlockup orvorun=churn"
  console=$out/console-smp
fi
# The guest waits for its conditions without a time limit; this guard only
# ends a run that hangs (a normal one takes about a minute).
start=$(date +%s)
timeout 600 qemu-system-mipsel "${machine[@]}" -m 256 -nographic -no-reboot -nic none -vga none \
  -kernel "$kernel" -initrd "$out/initramfs.cpio.gz" -append "$append" \
  </dev/null >"$console.log" 2>&1 || true
echo "kernel-run: the guest ran $(($(date +%s) - start)) s"
tr -d '\r' <"$console.log" >"$console.txt"

grep '^guest: ' "$console.txt" || true
plan=$(sed -n 's/^@@ PLAN //p' "$console.txt" | head -n 1)
[ -n "$plan" ] || plan=boot
passed=0 failed=0
for s in $plan; do
  line=$(grep -E "^@@ (PASS|FAIL) $s(:|$)" "$console.txt" | head -n 1 || true)
  case $line in
  "@@ PASS $s") echo "PASS $s"; passed=$((passed + 1)) ;;
  "@@ FAIL $s"*) echo "FAIL $s${line#@@ FAIL $s}"; failed=$((failed + 1)) ;;
  *) echo "FAIL $s: no result (see $console.txt)"; failed=$((failed + 1)) ;;
  esac
done
if ! grep -q '^@@ END' "$console.txt"; then
  echo "kernel-run: the guest did not finish; the end of its console:"
  tail -n 30 "$console.txt"
  [ "$failed" -gt 0 ] || failed=1
fi
echo "kernel-run: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
