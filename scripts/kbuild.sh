#!/usr/bin/env bash
# Builds the kernel modules with Kbuild against a real kernel tree, to keep
# them real kernel code: Debian 12's mipsel 4kc-malta headers (6.1), cross-
# compiled with mipsel-linux-gnu-gcc, with the host tools of the amd64
# linux-kbuild-6.1, at W=1 and under sparse (C=2). Any warning fails it.
#
#   scripts/kbuild.sh [CACHE_DIR [OUT_DIR]]
#
# The tree is fetched once into CACHE_DIR (default
# ${XDG_CACHE_HOME:-$HOME/.cache}/orvo-bsp/kbuild) by scripts/debcache.sh. The
# modules are built from a copy of their sources, so nothing lands in the
# work tree; with OUT_DIR the .ko files are kept there.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/orvo-bsp/kbuild}
out=${2:-}
modules=(panelio orvokbd)
cross=mipsel-linux-gnu-

die() {
  echo "kbuild: $*" >&2
  exit 1
}

# The headers' build variables name the compiler as $(CROSS_COMPILE)gcc-12.
for tool in "${cross}gcc-12" sparse make dpkg-deb apt-get; do
  command -v "$tool" >/dev/null || die "$tool is missing; scripts/deps.sh installs what the checks need"
done

. "$repo/scripts/debcache.sh"
debcache_init "$cache"
debcache_tree
tree=$debcache_tree
echo "kbuild: tree $tree"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$repo/kernel/compat" "$repo/kernel/board" "$work/"
for m in "${modules[@]}"; do
  mkdir "$work/$m"
  cp "$repo/kernel/$m/$m.c" "$repo/kernel/$m/Kbuild" "$work/$m/"
done

# Sparse predefines the __ATOMIC_* orders with values of its own, and MIPS
# hands it the compiler's: undefining sparse's first lets the compiler's
# stand without a redefinition warning on every file.
sparse_flags="-U__ATOMIC_ACQUIRE -U__ATOMIC_RELEASE -U__ATOMIC_ACQ_REL -U__ATOMIC_SEQ_CST"

status=0
for m in "${modules[@]}"; do
  cmd=(make -C "$tree" M="$work/$m" ARCH=mips CROSS_COMPILE="$cross" W=1 C=2 CF="$sparse_flags" -j"$(nproc)" modules)
  echo "\$ $(printf '%q ' "${cmd[@]}")"
  log=$work/$m.log
  if ! "${cmd[@]}" >"$log" 2>&1; then
    cat "$log"
    echo "kbuild: $m: the build failed" >&2
    status=1
    continue
  fi
  cat "$log"
  if grep -Eiq 'warning|error' "$log"; then
    echo "kbuild: $m: the build is not warning-free" >&2
    status=1
  elif ! grep -q "CHECK .*$m\.c" "$log"; then
    echo "kbuild: $m: sparse did not check $m.c" >&2
    status=1
  elif [ ! -f "$work/$m/$m.ko" ]; then
    echo "kbuild: $m: no $m.ko" >&2
    status=1
  else
    vermagic=$("${cross}readelf" -p .modinfo "$work/$m/$m.ko" | sed -n 's/.*vermagic=//p')
    echo "kbuild: $m.ko built, no warnings (vermagic $vermagic)"
    [ -z "$out" ] || cp "$work/$m/$m.ko" "$out/"
  fi
done
exit $status
