#!/usr/bin/env bash
# Installs what is missing, builds in release mode and starts tavo-server in its
# own working folder (run/ by default, or $TAVO_RUN_DIR). Arguments go to the
# server as they are: with none, at a terminal and with no server.toml there, it
# asks its first-run questions and then runs with the settings' defaults.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/tools/install-deps.sh"
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVO_TESTS=OFF >/dev/null
cmake --build "$here/build/release" --target tavo-server -j "$(nproc)"
run_dir=${TAVO_RUN_DIR:-$here/run}
mkdir -p "$run_dir"
cd "$run_dir"
exec "$here/build/release/apps/tavo-server/tavo-server" "$@"
