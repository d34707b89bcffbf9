#!/usr/bin/env bash
# The real server behind an emulated home link: tavo-server in one network namespace, bots in another, joined
# by VDE wires with wirefilter's delay, loss and rate. The bots (bench_bot_load path) have one wire; the player
# that joins among them and fetches a 6 MiB bundle has its own, with the bottleneck, so that its figures are one
# connection's. Needs root, vde2 and a build tree (Release for figures).
#
#   tools/bots-over-path.sh BUILD_DIR [bench_bot_load path options...]
#
# Environment: DELAY (ms each way, 25), LOSS (% each way, 1), RATE (the player's wire, bytes a second, 1250000),
# QUEUE (its queue in bytes, 65536), BOTS_DELAY and BOTS_LOSS (the bots' wire, DELAY and LOSS by default).
# Only the namespaces made here carry the traffic; everything is taken down at the end.
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR [options]}" && pwd)
shift
server_bin=$build/apps/tavo-server/tavo-server
bench_bin=$build/apps/tavo-server/bench_bot_load
for tool in vde_switch wirefilter ip; do
  command -v "$tool" >/dev/null || { echo "$tool missing: tools/install-deps.sh installs it" >&2; exit 1; }
done
[ -x "$server_bin" ] && [ -x "$bench_bin" ] || { echo "build tavo-server and bench_bot_load in $build" >&2; exit 1; }

delay=${DELAY:-25} loss=${LOSS:-1} rate=${RATE:-1250000} queue=${QUEUE:-65536}
bots_delay=${BOTS_DELAY:-$delay} bots_loss=${BOTS_LOSS:-$loss}
tag=tp$$
srv=$tag-srv
bots=$tag-bots
work=$(mktemp -d)
groups=()

cleanup() {
  local g
  for g in "${groups[@]}"; do kill -- "-$g" 2>/dev/null || true; done
  [ -f "$work/switch.pid" ] && kill "$(cat "$work/switch.pid")" 2>/dev/null || true
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$bots" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Runs a command in its own process group in the background; the group is ended at the end.
background() {
  setsid "$@" </dev/null &
  groups+=("$!")
}

ip netns add "$srv"
ip netns add "$bots"
in_srv() { ip netns exec "$srv" "$@"; }
in_bots() { ip netns exec "$bots" "$@"; }
in_srv ip link set lo up
in_bots ip link set lo up

# The server's tap on a learning switch (so each wire carries only its own frames), with one address per wire.
in_srv ip tuntap add dev srv0 mode tap
in_srv ip addr add 10.69.1.1/24 dev srv0
in_srv ip addr add 10.69.2.1/24 dev srv0
in_srv ip link set srv0 up
in_srv vde_switch --daemon --tap srv0 --sock "$work/switch" --pidfile "$work/switch.pid" </dev/null \
  >"$work/switch.log" 2>&1
for _ in $(seq 50); do [ -S "$work/switch/ctl" ] && break; sleep 0.1; done

# A tap in the bots' namespace wired to the switch through wirefilter: name, address, wirefilter options.
wire() {
  in_bots ip tuntap add dev "$1" mode tap
  in_bots ip addr add "$2" dev "$1"
  in_bots ip link set "$1" up
  background ip netns exec "$bots" sh -c "sleep infinity | wirefilter -v $work/switch:tap://$1 $3" \
    >"$work/$1.log" 2>&1
}
wire bots0 10.69.1.2/24 "-d $bots_delay -l $bots_loss"
wire watch0 10.69.2.2/24 "-d $delay -l $loss -b $rate -c $queue"

# The server's folder: its settings and a resource whose client bundle is 6 MiB less 4 KiB of text.
mkdir -p "$work/server/resources/big"
cat >"$work/server/server.toml" <<EOF
who = "home"
open_port = false
bind = "0.0.0.0:30120"
max_players = 128
resources = "resources"
EOF
cat >"$work/server/resources/big/resource.toml" <<EOF
description = "A client bundle of 6 MiB"
client_scripts = ["client.luau"]
files = ["big.txt"]
EOF
echo '-- the bundle is the point' >"$work/server/resources/big/client.luau"
head -c $(((6291456 - 4096) / 4 * 3)) /dev/urandom | base64 -w 0 >"$work/server/resources/big/big.txt"

cd "$work/server"
background ip netns exec "$srv" sh -c "sleep infinity | $server_bin" >"$work/server.log" 2>&1
cd - >/dev/null
for _ in $(seq 100); do grep -q "big .*started" "$work/server.log" 2>/dev/null && break; sleep 0.1; done
grep -q "big .*started" "$work/server.log" || { cat "$work/server.log" >&2; exit 1; }

echo "wires: bots $bots_delay ms each way, $bots_loss % loss; player $delay ms each way, $loss % loss," \
  "$rate bytes/s, $queue byte queue"
in_bots "$bench_bin" path --server 10.69.1.1:30120 --watch 10.69.2.1:30120 "$@"
