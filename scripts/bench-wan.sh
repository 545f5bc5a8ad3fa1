#!/usr/bin/env bash
# Two agents across an emulated wide-area link: two network namespaces made
# here, each with a tap device of a vde_switch, the two switches joined by
# wirefilter, which delays each direction by half the round trip and drops
# the given share of packets each way (this kernel has no netem); BBR is the
# kernel's TCP congestion control. For each link and transport the folder of A (one large file and
# many small ones, random bytes, made once per workload) is copied into a
# fresh A, both agents start, and the time until B holds every file with its
# size and no ".!sync" remains is measured; the trees are then compared
# byte for byte, untimed. The link's own ceiling is iperf3's (TCP, BBR, 10 s)
# when iperf3 is installed. Medians of the runs are printed at the end, with
# each transport's time against TCP's. Everything made (namespaces, switches,
# the filter, the work folder, the agents) goes on exit, failure too. Needs
# root and vde2 (scripts/install-deps.sh).
# Not part of the tests.
# Usage: bench-wan.sh [--links LIST] [--transports LIST] [--runs N]
#                     [--big-mib N] [--small N] [--small-kib N] [--limit S] [AGENT]
#   LIST of links: RTT_MS/LOSS_PERCENT, comma-separated (default 20/0,80/1)
#   LIST of transports: tcp, utp (default tcp,utp)
#   --limit: seconds a run may take before it counts as unfinished (300)
set -euo pipefail
cd "$(dirname "$0")/.."
links=20/0,80/1
transports=tcp,utp
runs=3
big_mib=256
small=2000
small_kib=50
limit=300
while [ $# -gt 0 ]; do
  case "$1" in
    --links) links=$2; shift 2 ;;
    --transports) transports=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --big-mib) big_mib=$2; shift 2 ;;
    --small) small=$2; shift 2 ;;
    --small-kib) small_kib=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    *) break ;;
  esac
done
agent=$(realpath "${1:-build/src/shell/quorbel-agent}")
[ -x "$agent" ] || { echo "no agent binary at $agent" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "network namespaces need root" >&2; exit 1; }
. scripts/loopback-agent-config.sh

ns_a=qbw-$$-a
ns_b=qbw-$$-b
addr_a=192.168.241.1
addr_b=192.168.241.2
port=40111
work=$(mktemp -d /tmp/bench-wan-XXXXXX)
# A run goes in a command substitution, a subshell: the agents' process
# groups are listed in a file, so that the cleanup of an interrupted run
# finds them too.
stop_agents() {
  [ -f "$work/agents" ] || return 0
  while read -r pid; do kill -KILL -- "-$pid" 2>/dev/null || true; done <"$work/agents"
  rm -f "$work/agents"
}
stop_filter() {
  [ -f "$work/filter.pid" ] && kill "$(cat "$work/filter.pid")" 2>/dev/null || true
  rm -f "$work/filter.pid"
}
cleanup() {
  stop_agents
  wait 2>/dev/null || true
  stop_filter
  for side in a b; do
    [ -f "$work/switch-$side.pid" ] && kill "$(cat "$work/switch-$side.pid")" 2>/dev/null || true
  done
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

command -v wirefilter >/dev/null || { echo "wirefilter missing: scripts/install-deps.sh installs vde2" >&2; exit 1; }
# The pair of namespaces, a switch with a tap device in each; the filter
# between the switches is started per link.
ip netns add "$ns_a"
ip netns add "$ns_b"
for side in a b; do
  ns=ns_$side addr=addr_$side
  ip netns exec "${!ns}" vde_switch -s "$work/switch-$side" -t tap0 -d -p "$work/switch-$side.pid"
  # The daemon opens its tap device after it has detached.
  for _ in $(seq 50); do ip -n "${!ns}" link show tap0 >/dev/null 2>&1 && break; sleep 0.1; done
  # No IPv6 link-local address: its late arrival would be a network change.
  ip -n "${!ns}" link set tap0 addrgenmode none
  ip -n "${!ns}" addr add "${!addr}/24" dev tap0
  ip -n "${!ns}" link set lo up
  ip -n "${!ns}" link set tap0 up
  ip netns exec "${!ns}" sysctl -qw net.ipv4.tcp_congestion_control=bbr
done

set_link() {
  local rtt=$1 loss=$2 half
  half=$(awk -v r="$rtt" 'BEGIN { printf "%d", r / 2 }')
  stop_filter
  wirefilter -v "$work/switch-a:$work/switch-b" -d "$half" -l "$loss" --daemon --pidfile "$work/filter.pid"
  sleep 1
}

# The workload, made once.
data="$work/data"
mkdir -p "$data/small"
head -c $((big_mib * 1048576)) /dev/urandom >"$data/big.bin"
for i in $(seq 1 "$small"); do head -c $((small_kib * 1024)) /dev/urandom >"$data/small/$i.bin"; done
total_bytes=$(find "$data" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
total_files=$(find "$data" -type f | wc -l)

# Bytes and count of B's finished files, ".sync" left out.
b_state() {
  find "$1" -path "$1/.sync" -prune -o -type f -printf '%s %f\n' 2>/dev/null |
    awk '/\.!sync$/ { partial = 1 } { s += $1; n++ } END { print (partial ? -1 : s + 0), n + 0 }'
}

ceiling() {
  command -v iperf3 >/dev/null || { echo "-"; return; }
  ip netns exec "$ns_b" iperf3 -s -1 -B "$addr_b" -p 40199 >/dev/null 2>&1 &
  local server=$!
  sleep 0.5
  local mbit
  mbit=$(ip netns exec "$ns_a" timeout 30 iperf3 -c "$addr_b" -p 40199 -B "$addr_a" -C bbr -t 10 -J 2>/dev/null |
    python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))' || echo "-")
  wait "$server" 2>/dev/null || true
  echo "$mbit"
}

# One run: prints the seconds, or "unfinished:PERCENT".
one_run() {
  local transport=$1 run=$work/run
  rm -rf "$run"
  mkdir -p "$run/home-A" "$run/home-B" "$run/B" "$run/storage-A" "$run/storage-B"
  cp -r "$data" "$run/A"
  local secret
  secret="A$(LC_ALL=C tr -dc 'A-Z2-7' </dev/urandom 2>/dev/null | head -c 32 || true)"
  local extra="\"tunnel_protocols\": \"$transport\","
  write_loopback_config "$run/agent-A.json" wan-A "$run/storage-A" "$port" "$port" "$secret" "$run/A" "$extra" "$addr_a" "$addr_b"
  write_loopback_config "$run/agent-B.json" wan-B "$run/storage-B" "$port" "$port" "$secret" "$run/B" "$extra" "$addr_b" "$addr_a"
  local start
  start=$(date +%s.%N)
  for side in A B; do
    ns=ns_${side,,}
    HOME="$run/home-$side" XDG_DATA_HOME="$run/home-$side/xdg" XDG_CONFIG_HOME="$run/home-$side/config" \
      setsid ip netns exec "${!ns}" "$agent" --config "$run/agent-$side.json" >"$run/out-$side.txt" 2>&1 &
    echo $! >>"$work/agents"
  done
  local state bytes count now done_at=""
  while :; do
    read -r bytes count < <(b_state "$run/B")
    now=$(date +%s.%N)
    if [ "$bytes" = "$total_bytes" ] && [ "$count" = "$total_files" ]; then done_at=$now; break; fi
    if awk -v n="$now" -v s="$start" -v l="$limit" 'BEGIN { exit !(n - s > l) }'; then break; fi
    sleep 0.2
  done
  stop_agents
  if [ -n "$done_at" ]; then
    diff -rq --exclude=.sync "$run/A" "$run/B" >/dev/null || { echo "differ"; return; }
    awk -v e="$done_at" -v s="$start" 'BEGIN { printf "%.1f\n", e - s }'
  else
    awk -v b="$(find "$run/B" -path "$run/B/.sync" -prune -o -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')" \
      -v t="$total_bytes" 'BEGIN { printf "unfinished:%.0f%%\n", 100 * b / t }'
  fi
  if [ -n "${BENCH_WAN_KEEP:-}" ]; then
    local keep="$BENCH_WAN_KEEP/$transport-$(date +%s)"
    mkdir -p "$keep" && cp "$run"/out-* "$run"/agent-*.json "$keep"/ && cp "$run"/storage-A/*.log "$keep"/A.log && cp "$run"/storage-B/*.log "$keep"/B.log || true
  fi
}

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (v[1] ~ /^[0-9.]+$/) print v[int((NR + 1) / 2)]; else print v[1] }'; }

echo "workload: ${big_mib} MiB + ${small} x ${small_kib} KiB ($total_bytes bytes, $total_files files); $runs runs; limit ${limit}s"
IFS=, read -r -a link_list <<<"$links"
IFS=, read -r -a transport_list <<<"$transports"
summary=()
for link in "${link_list[@]}"; do
  rtt=${link%/*} loss=${link#*/}
  set_link "$rtt" "$loss"
  mbit=$(ceiling)
  line="rtt ${rtt} ms, loss ${loss}%: iperf3 ${mbit} Mbit/s"
  echo "$line"
  declare -A med=()
  for transport in "${transport_list[@]}"; do
    results=""
    for r in $(seq 1 "$runs"); do
      result=$(one_run "$transport")
      echo "  $transport run $r: $result"
      results="$results $result"
    done
    med[$transport]=$(echo "$results" | median)
    line="$line; $transport ${med[$transport]} s (runs:$results)"
  done
  for transport in "${transport_list[@]}"; do
    if [ "$transport" != tcp ] && [[ "${med[tcp]:-}" =~ ^[0-9.]+$ ]] && [[ "${med[$transport]}" =~ ^[0-9.]+$ ]]; then
      line="$line; $transport/tcp throughput $(awk -v t="${med[tcp]}" -v u="${med[$transport]}" 'BEGIN { printf "%.2f", t / u }')"
    fi
  done
  unset med
  summary+=("$line")
done
echo "== medians"
printf '%s\n' "${summary[@]}"
