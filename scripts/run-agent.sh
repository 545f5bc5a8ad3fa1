#!/usr/bin/env bash
# Starts the agent in the foreground of the terminal, prints one line saying
# where it runs once it has taken its storage folder, and ends with its exit
# code. Usage: run-agent.sh AGENT CONFIG STORAGE
set -u
agent=$1 config=$2 storage=$3
mkdir -p "$storage"
"$agent" --config "$config" &
pid=$!
# Ctrl+C reaches the agent itself; a TERM sent to this script is passed on.
trap 'kill -TERM "$pid" 2>/dev/null' TERM
trap ':' INT
folder=$(cd "$storage" && pwd)
for _ in $(seq 1 600); do
  kill -0 "$pid" 2>/dev/null || break
  if [ "$(cat "$folder/sync.pid" 2>/dev/null)" = "$pid" ]; then
    echo "Agent started: pid $pid, storage folder $folder, log $folder/sync.log"
    break
  fi
  sleep 0.1
done
# A TERM that comes just before a wait on the agent itself would not run its
# trap until the agent exits: short waits let a pending trap run soon.
while kill -0 "$pid" 2>/dev/null; do
  sleep 0.1 &
  wait $!
done
wait "$pid"
exit $?
