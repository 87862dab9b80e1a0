# Debian packages for the kernel checks, fetched once into a cache of our
# own: a private package index there, apt-get download and dpkg-deb -x. No
# root is needed and the machine's apt state and architectures stay as they
# are. Sourced by scripts/kbuild.sh and scripts/kernel-run.sh.
#
#   debcache_init DIR       the cache (created); sets $debcache
#   debcache_tree           sets $debcache_tree to the flavour's header tree,
#                           fetching it the first time, and $debcache_abi and
#                           $debcache_version to its kernel's
#   debcache_fetch NAME PKG...
#                           extracts the packages into $debcache/NAME/root once
#                           and sets $debcache_root to that root
# Callers define die().

debcache_flavour=4kc-malta

debcache_init() {
  mkdir -p "$1"
  debcache=$(cd "$1" && pwd)
  debcache_apt=(
    -o "Dir::State::Lists=$debcache/apt/lists"
    -o "Dir::Cache=$debcache/apt/cache"
    -o "Dir::State::status=$debcache/apt/status"
    -o "APT::Architecture=amd64"
    -o "APT::Architectures::=amd64"
    -o "APT::Architectures::=mipsel"
    -o "Debug::NoLocking=1"
  )
  # As root apt hands downloads to its _apt user, which cannot write here.
  [ "$(id -u)" -ne 0 ] || debcache_apt+=(-o "APT::Sandbox::User=root")
}

# Once per run at most, and only when something has to be fetched.
debcache_updated=
debcache_update() {
  [ -z "$debcache_updated" ] || return 0
  mkdir -p "$debcache/apt/lists/partial" "$debcache/apt/cache/archives/partial"
  touch "$debcache/apt/status"
  echo "debcache: updating the package index in $debcache/apt" >&2
  apt-get "${debcache_apt[@]}" -q update >&2 || die "apt-get update failed (is the Debian archive reachable?)"
  debcache_updated=1
}

# The newest version of a package the archive has.
debcache_version() {
  apt-cache "${debcache_apt[@]}" show --no-all-versions "$1" | sed -n 's/^Version: //p'
}

debcache_fetch() {
  local dir=$debcache/$1
  shift
  if [ ! -f "$dir/.complete" ]; then
    debcache_update
    rm -rf "$dir"
    mkdir -p "$dir/debs" "$dir/root"
    echo "debcache: fetching $*" >&2
    (cd "$dir/debs" && apt-get "${debcache_apt[@]}" -q download "$@" >&2) || die "apt-get download $* failed"
    local deb
    for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$dir/root"; done
    rm -rf "$dir/debs"
    echo "$*" >"$dir/.complete"
  fi
  debcache_root=$dir/root
}

# The newest flavour headers the archive has, with the packages that go with
# them; a tree fetched before is used as it is, so the checks run offline.
debcache_tree() {
  local mark
  debcache_abi= debcache_version=
  for mark in "$debcache"/tree-*/.abi; do
    [ -f "$mark" ] || continue
    read -r debcache_abi debcache_version <"$mark"
  done
  if [ -z "$debcache_abi" ]; then
    debcache_update
    local meta
    meta=$(apt-cache "${debcache_apt[@]}" show --no-all-versions "linux-headers-$debcache_flavour:mipsel") ||
      die "no linux-headers-$debcache_flavour for mipsel in the archive"
    debcache_version=$(sed -n 's/^Version: //p' <<<"$meta")
    debcache_abi=$(sed -n "s/^Depends: .*linux-headers-\([0-9.]*-[0-9]*\)-$debcache_flavour .*/\1/p" <<<"$meta")
    [ -n "$debcache_version" ] && [ -n "$debcache_abi" ] ||
      die "cannot tell the headers' version from linux-headers-$debcache_flavour"
  fi
  local name=tree-$debcache_abi-$debcache_flavour-$debcache_version
  debcache_fetch "$name" \
    "linux-headers-$debcache_abi-$debcache_flavour:mipsel=$debcache_version" \
    "linux-headers-$debcache_abi-common:all=$debcache_version" \
    "linux-kbuild-6.1:amd64=$debcache_version"
  local root=$debcache_root

  # The packages expect to sit under /usr: the flavour's Makefile includes
  # the common one by absolute path, and scripts/tools point at the kbuild
  # package's host tools.
  local tree=$root/usr/src/linux-headers-$debcache_abi-$debcache_flavour
  if [ ! -f "$debcache/$name/.abi" ]; then
    local common=$root/usr/src/linux-headers-$debcache_abi-common
    local kbuild=$root/usr/lib/linux-kbuild-6.1
    [ -f "$tree/Makefile" ] && [ -d "$common" ] && [ -x "$kbuild/scripts/basic/fixdep" ] ||
      die "the extracted packages do not have the expected layout"
    sed -i "s#^include /usr/src/#include $root/usr/src/#" "$tree/Makefile"
    local t
    for t in "$tree" "$common"; do
      ln -sfn "$kbuild/scripts" "$t/scripts"
      ln -sfn "$kbuild/tools" "$t/tools"
    done
    echo "$debcache_abi $debcache_version" >"$debcache/$name/.abi"
  fi
  debcache_tree=$tree
}
