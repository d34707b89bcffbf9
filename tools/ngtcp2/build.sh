#!/usr/bin/env bash
# Builds ngtcp2 and its GnuTLS crypto helper as static libraries from Debian's
# source tarball, with our patch, into the cache folder that cmake/deps.cmake
# reads. The tarball is fetched once by apt and checked against source.txt; a
# build that is already there is kept.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
version=$(sed -n 's/^version=//p' "$here/source.txt")
sha256=$(sed -n 's/^sha256=//p' "$here/source.txt")
patch_id=$(sha256sum "$here/app-cc.patch" | cut -c1-12)
cache=${TAVO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tavo}
prefix="$cache/ngtcp2-$version-$patch_id"
tarball="$cache/ngtcp2_$version.orig.tar.xz"

[ -f "$prefix/done" ] && exit 0
mkdir -p "$cache"
# One build at a time: another checkout may be making the same one.
exec 9>"$cache/ngtcp2.lock"
flock 9
[ -f "$prefix/done" ] && exit 0

# The mirror the machine's own Debian source names, so that no host is written here.
debian_mirror() {
  local m
  m=$(grep -hs -E '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}' \
      | grep -v -- '-security' | grep -E '/debian/?$' | head -n1 || true)
  [ -n "$m" ] || m=$(grep -hs -E '^deb ' /etc/apt/sources.list | awk '{print $2}' \
      | grep -v -- '-security' | grep -E '/debian/?$' | head -n1 || true)
  echo "$m"
}

fetch() {
  local mirror apt_dir
  mirror=$(debian_mirror)
  if [ -z "$mirror" ]; then
    echo "no Debian mirror found in the apt sources to fetch the ngtcp2 source from" >&2
    exit 1
  fi
  # apt with lists of its own: the machine's sources are left as they are.
  apt_dir=$(mktemp -d)
  trap 'rm -rf "$apt_dir"' RETURN
  mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache" "$apt_dir/get"
  cat >"$apt_dir/parts/src.sources" <<SRC
Types: deb-src
URIs: $mirror
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  local opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/parts"
              -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -q)
  # As root apt would hand the download to its own user, who can't write in our folder.
  [ "$(id -u)" -ne 0 ] || opts+=(-o APT::Sandbox::User=root)
  apt-get "${opts[@]}" update >/dev/null
  (cd "$apt_dir/get" && apt-get "${opts[@]}" source --download-only --tar-only ngtcp2 >/dev/null)
  if [ ! -f "$apt_dir/get/ngtcp2_$version.orig.tar.xz" ]; then
    echo "bookworm-backports no longer serves the ngtcp2 $version source" >&2
    exit 1
  fi
  mv "$apt_dir/get/ngtcp2_$version.orig.tar.xz" "$tarball.part"
  mv "$tarball.part" "$tarball"
}

[ -f "$tarball" ] || fetch
if ! echo "$sha256  $tarball" | sha256sum -c --quiet -; then
  echo "$tarball is not the ngtcp2 $version source this project checked: removed" >&2
  rm -f "$tarball"
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -xf "$tarball" -C "$work"
src="$work/ngtcp2-$version"
patch -d "$src" -p1 --quiet <"$here/app-cc.patch"

rm -rf "$prefix"
# No NDEBUG: the library's assertions stay on, as in Debian's build.
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="-O2 -g" \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DBUILD_TESTING=OFF \
  -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF >/dev/null
cmake --build "$work/build" -j "${TAVO_JOBS:-4}" >/dev/null
cmake --install "$work/build" >/dev/null
# The controller interface that an application controller implements, beside the public headers.
mkdir -p "$prefix/include/ngtcp2/cc"
for h in ngtcp2_cc.h ngtcp2_conn_stat.h ngtcp2_rst.h ngtcp2_pktns_id.h ngtcp2_window_filter.h; do
  cp "$src/lib/$h" "$prefix/include/ngtcp2/cc/"
done
touch "$prefix/done"
