#!/usr/bin/env bash
# Installs what the build and the checks need, and nothing when it is all
# there already. Debian 12.
set -euo pipefail

packages=(
  ca-certificates cmake make gcc g++ pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev valgrind libpng-dev nlohmann-json3-dev
  gcc-mipsel-linux-gnu g++-mipsel-linux-gnu qemu-user sparse
  clang libclang-rt-14-dev
  qemu-system-mips cpio
)

missing=()
for p in "${packages[@]}"; do
  [ -n "$p" ] || continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "installing: ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
