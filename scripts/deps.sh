#!/usr/bin/env bash
# Installs what the build and the checks need, and nothing when it is all
# there already. Debian 12.
set -euo pipefail

packages=(
  ca-certificates cmake make gcc g++ pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev valgrind libpng-dev nlohmann-json3-dev
  libcpp-httplib-dev
  gcc-mipsel-linux-gnu g++-mipsel-linux-gnu qemu-user sparse
  clang libclang-rt-14-dev
  qemu-system-mips cpio
)

# The panel's browser tests: Debian's Chromium, and Node with npm for
# playwright-core. A Node installed from elsewhere (with its own npm) is
# used as it is: Debian's npm would conflict with it.
command -v chromium >/dev/null || packages+=(chromium)
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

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
