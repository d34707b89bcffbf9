#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those missing,
# then builds ngtcp2 from Debian's source tarball with our patch (tools/ngtcp2).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

stable=(
  build-essential cmake ninja-build pkg-config git xz-utils patch
  libgnutls28-dev nettle-dev libasio-dev liblua5.4-dev lua5.4
  libsqlite3-dev libcurl4-gnutls-dev libtomlplusplus-dev libicu-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libsimdjson-dev
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  mariadb-server mariadb-client
  iproute2 vde2
  nodejs chromium
)

missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

need=$(missing "${stable[@]}")
if [ -n "$need" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: $need; run this as root to install them" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get update
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $need
fi

"$here/ngtcp2/build.sh"
