#!/usr/bin/env bash
# Two agents on this machine keep run/demo/A and run/demo/B identical over
# TCP on loopback. Each has its own storage folder and configuration
# (written here on the first run, kept afterwards: the same folder secret and
# ports each time). Ctrl+C stops both. Usage: demo-sync.sh AGENT [DEMO_DIR]
# Ports: DEMO_PORT_A and DEMO_PORT_B (default 44001 and 44002).
set -u
agent=$1
demo=${2:-run/demo}
port_a=${DEMO_PORT_A:-44001}
port_b=${DEMO_PORT_B:-44002}

mkdir -p "$demo/A" "$demo/B" "$demo/storage-A" "$demo/storage-B"
demo=$(cd "$demo" && pwd)
if [ ! -s "$demo/secret" ]; then
  # A read-write folder secret: "A" and 32 base-32 characters.
  secret="A$(LC_ALL=C tr -dc 'A-Z2-7' </dev/urandom 2>/dev/null | head -c 32)"
  (umask 077 && echo "$secret" >"$demo/secret")
fi
secret=$(cat "$demo/secret")

. "$(dirname "$0")/loopback-agent-config.sh"
write_loopback_config "$demo/agent-A.json" demo-A "$demo/storage-A" "$port_a" "$port_b" "$secret" "$demo/A"
write_loopback_config "$demo/agent-B.json" demo-B "$demo/storage-B" "$port_b" "$port_a" "$secret" "$demo/B"

# Each agent leads a process group of its own, so Ctrl+C in the terminal
# reaches this script only, which stops both in order.
pids=()
for name in A B; do
  setsid "$agent" --config "$demo/agent-$name.json" >"$demo/agent-$name.out" 2>&1 &
  pids+=($!)
done
# stop [EXIT_CODE]
stop() {
  trap '' INT TERM
  echo "Stopping both agents"
  kill -TERM "${pids[@]}" 2>/dev/null
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  exit "${1:-0}"
}
trap 'stop 0' INT TERM

for i in 0 1; do
  name=$([ $i -eq 0 ] && echo A || echo B)
  for _ in $(seq 1 300); do
    kill -0 "${pids[$i]}" 2>/dev/null || { echo "Agent $name ended, see $demo/agent-$name.out"; stop 1; }
    [ "$(cat "$demo/storage-$name/sync.pid" 2>/dev/null)" = "${pids[$i]}" ] && break
    sleep 0.1
  done
  echo "Agent $name started: pid ${pids[$i]}, folder $demo/$name, log $demo/storage-$name/sync.log"
done
echo "Put files into $demo/A or $demo/B; Ctrl+C stops both agents."
# Short waits let the trap run at once when a signal comes.
while kill -0 "${pids[0]}" 2>/dev/null && kill -0 "${pids[1]}" 2>/dev/null; do
  sleep 0.2 &
  wait $!
done
echo "An agent ended by itself"
stop 1
