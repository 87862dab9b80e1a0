#!/usr/bin/env bash
# Builds the kernel modules with Kbuild against a real kernel tree, to keep
# them real kernel code: Debian 12's mipsel 4kc-malta headers (6.1), cross-
# compiled with mipsel-linux-gnu-gcc, with the host tools of the amd64
# linux-kbuild-6.1, at W=1 and under sparse (C=2). Any warning fails it.
#
#   scripts/kbuild.sh [CACHE_DIR]
#
# The tree is fetched once into CACHE_DIR (default
# ${XDG_CACHE_HOME:-$HOME/.cache}/orvo-bsp/kbuild) with apt-get download and
# dpkg-deb -x, through a package index of its own there: no root needed, and
# the machine's apt state and architectures stay as they are. The modules are
# built from a copy of their sources, so nothing lands in the work tree.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/orvo-bsp/kbuild}
modules=(panelio orvokbd)
flavour=4kc-malta
cross=mipsel-linux-gnu-

die() {
  echo "kbuild: $*" >&2
  exit 1
}

# The headers' build variables name the compiler as $(CROSS_COMPILE)gcc-12.
for tool in "${cross}gcc-12" sparse make dpkg-deb apt-get; do
  command -v "$tool" >/dev/null || die "$tool is missing; scripts/deps.sh installs what the checks need"
done

mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

apt_opts=(
  -o "Dir::State::Lists=$cache/apt/lists"
  -o "Dir::Cache=$cache/apt/cache"
  -o "Dir::State::status=$cache/apt/status"
  -o "APT::Architecture=amd64"
  -o "APT::Architectures::=amd64"
  -o "APT::Architectures::=mipsel"
  -o "Debug::NoLocking=1"
)
# As root apt hands downloads to its _apt user, which cannot write here.
[ "$(id -u)" -ne 0 ] || apt_opts+=(-o "APT::Sandbox::User=root")

# The newest flavour headers the archive has, and the packages that go with them.
fetch_tree() {
  mkdir -p "$cache/apt/lists/partial" "$cache/apt/cache/archives/partial"
  touch "$cache/apt/status"
  echo "kbuild: updating the package index in $cache/apt" >&2
  apt-get "${apt_opts[@]}" -q update >&2 || die "apt-get update failed (is the Debian archive reachable?)"
  local meta version abi
  meta=$(apt-cache "${apt_opts[@]}" show --no-all-versions "linux-headers-$flavour:mipsel") ||
    die "no linux-headers-$flavour for mipsel in the archive"
  version=$(sed -n 's/^Version: //p' <<<"$meta")
  abi=$(sed -n "s/^Depends: .*linux-headers-\([0-9.]*-[0-9]*\)-$flavour .*/\1/p" <<<"$meta")
  [ -n "$version" ] && [ -n "$abi" ] || die "cannot tell the headers' version from linux-headers-$flavour"

  local dir=$cache/$abi-$flavour-$version
  if [ ! -f "$dir/.complete" ]; then
    rm -rf "$dir"
    mkdir -p "$dir/debs" "$dir/root"
    echo "kbuild: fetching the $abi-$flavour headers ($version)" >&2
    (cd "$dir/debs" && apt-get "${apt_opts[@]}" -q download \
      "linux-headers-$abi-$flavour:mipsel=$version" \
      "linux-headers-$abi-common:all=$version" \
      "linux-kbuild-6.1:amd64=$version" >&2) || die "apt-get download failed"
    local deb
    for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$dir/root"; done

    # The packages expect to sit under /usr: the flavour's Makefile includes
    # the common one by absolute path, and scripts/tools point at the kbuild
    # package's host tools.
    local tree=$dir/root/usr/src/linux-headers-$abi-$flavour
    local common=$dir/root/usr/src/linux-headers-$abi-common
    local kbuild=$dir/root/usr/lib/linux-kbuild-6.1
    [ -f "$tree/Makefile" ] && [ -d "$common" ] && [ -x "$kbuild/scripts/basic/fixdep" ] ||
      die "the extracted packages do not have the expected layout"
    sed -i "s#^include /usr/src/#include $dir/root/usr/src/#" "$tree/Makefile"
    local t
    for t in "$tree" "$common"; do
      ln -sfn "$kbuild/scripts" "$t/scripts"
      ln -sfn "$kbuild/tools" "$t/tools"
    done
    rm -rf "$dir/debs"
    echo "$abi-$flavour $version" >"$dir/.complete"
  fi
  echo "$dir/root/usr/src/linux-headers-$abi-$flavour"
}

# A tree fetched before is used as it is, so the check runs offline.
tree=
for done_mark in "$cache"/*-"$flavour"-*/.complete; do
  [ -f "$done_mark" ] || continue
  set -- $(cat "$done_mark")
  tree=$(dirname "$done_mark")/root/usr/src/linux-headers-$1
done
[ -n "$tree" ] || tree=$(fetch_tree)
echo "kbuild: tree $tree"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$repo/kernel/compat" "$work/compat"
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
  fi
done
exit $status
