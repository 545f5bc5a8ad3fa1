#!/usr/bin/env bash
# Many small files: COUNT files of 1 KiB (random bytes) in 1,000 folders,
# already in A when two agents start on loopback. Prints the wall time until
# every file exists in B with its size and no ".!sync" file remains, the files
# B holds after 60 s, each agent's peak RSS (VmHWM), the processor time of
# both agents per 1,000 files and the log bytes each wrote per 1,000 files.
# Then A is stopped and started again over its indexed folder: the time from
# that start until A, its scan finished (its log's "finished periodic scan
# for"), has used under 2 % of a core for two seconds, with the processor time
# it used, is the restart idle. Everything lives in one
# `mktemp -d` folder, removed on exit, failure too; with MILLION_KEEP_LOGS set
# to a folder, both agents' logs are copied there first. Not part of the tests.
# With MILLION_RESTART_WRAP set to a command (split on spaces, for example
# "perf record -o /tmp/restart.data"), A's restart runs under it.
# Usage: bench-million.sh [COUNT] [AGENT]
#   COUNT default 1000000 (a multiple of 1,000); AGENT default
#   build/src/shell/quorbel-agent
# Goals at 1,000,000: <= 120 s, <= 400 MB per agent, <= 0.6 CPU-s per 1,000
# files, idle <= 6 s after a restart.
set -euo pipefail
count=${1:-1000000}
agent=$(realpath "${2:-build/src/shell/quorbel-agent}")
[ -x "$agent" ] || { echo "no agent binary at $agent" >&2; exit 1; }
[ $((count % 1000)) -eq 0 ] && [ "$count" -gt 0 ] || { echo "COUNT must be a multiple of 1000" >&2; exit 1; }

work=$(mktemp -d /tmp/bench-million-XXXXXX)
pids=()
cleanup() {
  if [ -n "${MILLION_KEEP_LOGS:-}" ]; then
    mkdir -p "$MILLION_KEEP_LOGS"
    for side in A B; do cp "$work/storage-$side"/sync.log "$MILLION_KEEP_LOGS/$side-sync.log" 2>/dev/null || true; done
  fi
  for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "Making $count files of 1 KiB in $work/A ..."
mkdir -p "$work/A" "$work/B" "$work/storage-A" "$work/storage-B"
python3 "$(dirname "$0")/bench-workload.py" "$work/A" 0 1000 $((count / 1000)) 1
rm -f "$work/A/big.bin"
sync

read -r port_a port_b < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
secret="A$(LC_ALL=C tr -dc 'A-Z2-7' </dev/urandom 2>/dev/null | head -c 32 || true)"
. "$(dirname "$0")/loopback-agent-config.sh"
write_loopback_config "$work/agent-A.json" bench-A "$work/storage-A" "$port_a" "$port_b" "$secret" "$work/A"
write_loopback_config "$work/agent-B.json" bench-B "$work/storage-B" "$port_b" "$port_a" "$secret" "$work/B"

start_agent() {
  local wrap=()
  [ "${2:-}" = restart ] && read -r -a wrap <<<"${MILLION_RESTART_WRAP:-}"
  HOME="$work/home-$1" XDG_DATA_HOME="$work/home-$1/xdg" XDG_CONFIG_HOME="$work/home-$1/config" \
    setsid "${wrap[@]}" "$agent" --config "$work/agent-$1.json" >>"$work/out-$1.txt" 2>&1 &
  pids+=($!)
}

start=$(date +%s.%N)
start_agent A
start_agent B

# Polls until B holds COUNT files of 1 KiB and no partial file; prints the
# seconds, the files at 60 s, both agents' VmHWM (kB) and processor seconds.
python3 - "$work/B" "$start" "$count" "${pids[@]}" <<'PY' >"$work/done.txt"
import os, sys, time
b, start, count = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
pids = [int(p) for p in sys.argv[4:]]
tick = os.sysconf("SC_CLK_TCK")
def held():
    n, partial = 0, False
    small = os.path.join(b, "small")
    try:
        folders = os.listdir(small)
    except OSError:
        return 0, False
    for d in folders:
        try:
            with os.scandir(os.path.join(small, d)) as it:
                for e in it:
                    if e.name.endswith(".!sync"):
                        partial = True
                    elif e.is_file() and e.stat().st_size == 1024:
                        n += 1
        except OSError:
            pass
    return n, partial
def hwm(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0
def cpu(pid):
    f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / tick
at60 = None
while True:
    n, partial = held()
    now = time.time() - start
    if at60 is None and now >= 60:
        at60 = n
    if n >= count and not partial:
        print("%.1f %s %d %d %.1f %.1f" % (now, at60 if at60 is not None else n,
              hwm(pids[0]), hwm(pids[1]), cpu(pids[0]), cpu(pids[1])))
        sys.exit(0)
    for pid in pids:
        try:
            os.kill(pid, 0)
        except OSError:
            print("agent %d ended" % pid, file=sys.stderr)
            sys.exit(1)
    if now > 1800:
        print("%d of %d files after 1800 s" % (n, count), file=sys.stderr)
        sys.exit(1)
    time.sleep(0.5)
PY
read -r wall at60 hwm_a hwm_b cpu_a cpu_b <"$work/done.txt"
# The bytes each agent logged: sync.log and the texts inside its rotated archives.
logbytes() {
  python3 - "$work/storage-$1" <<'PY'
import glob, os, sys, zipfile
total = 0
for path in glob.glob(os.path.join(sys.argv[1], "sync.log*")):
    if path.endswith(".zip"):
        try:
            total += sum(i.file_size for i in zipfile.ZipFile(path).infolist())
        except (OSError, zipfile.BadZipFile):
            pass
    else:
        total += os.path.getsize(path)
print(total)
PY
}
log_a=$(logbytes A)
log_b=$(logbytes B)
k=$((count / 1000))
echo "$count files: $wall s (goal at 1M <= 120 s); B held $at60 files after 60 s"
echo "  peak RSS:       A $((hwm_a / 1000)) MB, B $((hwm_b / 1000)) MB"
awk -v a="$cpu_a" -v b="$cpu_b" -v k="$k" 'BEGIN { printf "  CPU:            A %.1f s, B %.1f s, %.2f s per 1,000 files\n", a, b, (a + b) / k }'
echo "  log per 1,000:  A $((log_a / k)) bytes, B $((log_b / k)) bytes"

# Restart A over its indexed folder and wait until it is idle.
kill -TERM "${pids[0]}" 2>/dev/null || true
wait "${pids[0]}" 2>/dev/null || true
pids=("${pids[1]}")
log_size=$(stat -c %s "$work/storage-A/sync.log" 2>/dev/null || echo 0)
restart=$(date +%s.%N)
start_agent A restart
python3 - "$restart" "$agent" "${pids[1]}" "$work/storage-A/sync.log" "$log_size" <<'PY'
import os, sys, time
start, exe, top, log, offset = float(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
def scanned():
    # The restart's lines follow the old ones, unless the log was rotated.
    try:
        with open(log, "rb") as f:
            if os.fstat(f.fileno()).st_size >= offset:
                f.seek(offset)
            return b"finished periodic scan for" in f.read()
    except OSError:
        return False
# The agent's own process: the one started, or one below a wrapper.
pid = None
while pid is None and time.time() - start < 30:
    todo = [top]
    while todo and pid is None:
        p = todo.pop(0)
        try:
            if os.readlink("/proc/%d/exe" % p) == exe:
                pid = p
            for t in os.listdir("/proc/%d/task" % p):
                todo += [int(c) for c in open("/proc/%d/task/%s/children" % (p, t)).read().split()]
        except OSError:
            pass
    time.sleep(0.01)
tick = os.sysconf("SC_CLK_TCK")
def cpu():
    f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / tick
last, last_t = cpu(), time.time()
idle_since = None
while True:
    time.sleep(0.25)
    c, t = cpu(), time.time()
    # Idle: under 2 % of one core over the window.
    if c - last < 0.005 + 0.02 * (t - last_t) and (idle_since is not None or scanned()):
        if idle_since is None:
            idle_since = last_t
        if t - idle_since >= 2.0:
            print("  restart idle:   %.1f s after the start (goal <= 6 s), %.1f CPU-s" % (idle_since - start, c))
            break
    else:
        idle_since = None
    last, last_t = c, t
    if t - start > 300:
        print("  restart idle:   still busy after 300 s, %.1f CPU-s" % c)
        break
PY
if [ -n "${MILLION_RESTART_WRAP:-}" ]; then
  # A wrapper such as a profiler writes its output when its program ends.
  kill -TERM "${pids[1]}" 2>/dev/null || true
  wait "${pids[1]}" 2>/dev/null || true
fi
