#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those missing.
# ngtcp2 1.11 comes from bookworm-backports; everything else from the stable suite.
set -euo pipefail

stable=(
  build-essential cmake ninja-build pkg-config git
  libgnutls28-dev nettle-dev libasio-dev liblua5.4-dev lua5.4
  libsqlite3-dev libcurl4-gnutls-dev libtomlplusplus-dev libicu-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libsimdjson-dev
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  mariadb-server mariadb-client
  iproute2
)
backports=(libngtcp2-dev libngtcp2-crypto-gnutls-dev)

missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

# ngtcp2 must be the backports build: stable's 0.12 has an older API.
ngtcp2_ok() {
  local v
  v=$(dpkg-query -W -f='${Version}' libngtcp2-crypto-gnutls-dev 2>/dev/null) || return 1
  dpkg --compare-versions "$v" ge 1.11
}

need_stable=$(missing "${stable[@]}")
need_backports=""
ngtcp2_ok || need_backports="${backports[*]}"
[ -z "$need_stable$need_backports" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: $need_stable $need_backports; run this as root to install them" >&2
  exit 1
fi

as_root_apt() { DEBIAN_FRONTEND=noninteractive apt-get "$@"; }

backports_list=/etc/apt/sources.list.d/tavo-backports.sources
if [ -n "$need_backports" ] && ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  # Reuse the mirror the machine's own Debian source already names.
  mirror=$(grep -hs -E '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}' \
           | grep -v -- '-security' | grep -E '/debian/?$' | head -n1 || true)
  if [ -z "$mirror" ]; then
    mirror=$(grep -hs -E '^deb ' /etc/apt/sources.list | awk '{print $2}' \
             | grep -v -- '-security' | grep -E '/debian/?$' | head -n1 || true)
  fi
  if [ -z "$mirror" ]; then
    echo "no Debian mirror found in the apt sources to take bookworm-backports from" >&2
    exit 1
  fi
  cat >"$backports_list" <<SRC
Types: deb
URIs: $mirror
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi

as_root_apt update
# shellcheck disable=SC2086
[ -n "$need_stable" ] && as_root_apt install -y --no-install-recommends $need_stable
# shellcheck disable=SC2086
[ -n "$need_backports" ] && as_root_apt install -y --no-install-recommends -t bookworm-backports $need_backports
exit 0
