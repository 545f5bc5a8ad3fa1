#!/usr/bin/env bash
# W2: N files of 1 KiB (random bytes) in N/100 folders, already in A when two
# agents start on loopback (as `make demo` runs them). Prints
#  - the wall time from the start until every file exists in B with its size
#    and no ".!sync" file remains (polled every 50 ms);
#  - each agent's peak RSS (VmHWM), its RSS once idle (at most 30 ms of CPU
#    time in 2 s) and the CPU time it used by then;
#  - the bytes each agent logged by then, and what its log files take on disk;
#  - a rescan of A with nothing changed: A is stopped and started again, which
#    scans the whole folder ("Agent restart"); the time from the start until
#    A logs "finished periodic scan", and the scan alone (from A's log:
#    "started periodic scan" to "finished periodic scan");
#  - the time from writing new content into one file of A, both agents at
#    rest (the last pull of a peer's state more than 11 s old), until B holds it.
# Then compares the contents of both trees, untimed. Everything lives in one
# `mktemp -d` folder, removed on exit, failure too. Not part of the tests.
# Usage: bench-sync-w2.sh [-n] [AGENT]   (default N = 1,000,000; -n: 100,000;
#        default AGENT build/src/shell/quorbel-agent)
set -euo pipefail
files=1000000
if [ "${1:-}" = "-n" ]; then files=100000; shift; fi
agent=$(realpath "${1:-build/src/shell/quorbel-agent}")
[ -x "$agent" ] || { echo "no agent binary at $agent" >&2; exit 1; }
here=$(dirname "$0")
# Generous: a million files take minutes.
limit=$((600 + files / 200))

work=$(mktemp -d /tmp/bench-w2-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "Making W2 ($files files of 1 KiB) in $work/A ..."
mkdir -p "$work/A" "$work/B" "$work/storage-A" "$work/storage-B"
python3 - "$work/A" "$files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
per = 100
flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL
block = os.urandom(1 << 20)
for d in range((n + per - 1) // per):
    folder = os.path.join(root, "%05d" % d)
    os.mkdir(folder)
    for i in range(d * per, min(n, (d + 1) * per)):
        fd = os.open(os.path.join(folder, "%07d.bin" % i), flags, 0o644)
        # 1 KiB of random bytes, a different slice for each file.
        at = (i * 1031) % ((1 << 20) - 2048)
        os.write(fd, block[at:at + 1016] + i.to_bytes(8, "little"))
        os.close(fd)
PY
sync

# Two free loopback ports.
read -r port_a port_b < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
secret="A$(LC_ALL=C tr -dc 'A-Z2-7' </dev/urandom 2>/dev/null | head -c 32 || true)"
. "$here/loopback-agent-config.sh"
write_loopback_config "$work/agent-A.json" bench-A "$work/storage-A" "$port_a" "$port_b" "$secret" "$work/A"
write_loopback_config "$work/agent-B.json" bench-B "$work/storage-B" "$port_b" "$port_a" "$secret" "$work/B"

# start_agent SIDE: starts the agent of SIDE in the background; its pid goes
# to pids[0] (A) or pids[1] (B).
start_agent() {
  local side=$1
  HOME="$work/home-$side" XDG_DATA_HOME="$work/home-$side/xdg" XDG_CONFIG_HOME="$work/home-$side/config" \
    setsid "$agent" --config "$work/agent-$side.json" >>"$work/out-$side.txt" 2>&1 &
  if [ "$side" = A ]; then pids[0]=$!; else pids[1]=$!; fi
}
# status_kb PID FIELD: a field of /proc/PID/status in kB.
status_kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
# cpu_s PID: the CPU time (user and system) the process used so far, in s.
cpu_s() {
  python3 -c 'import os, sys
f = open("/proc/%s/stat" % sys.argv[1]).read().rsplit(")", 1)[1].split()
print("%.1f" % ((int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")))' "$1"
}
mb() { awk -v k="$1" 'BEGIN { printf "%.0f MB", k * 1024 / 1e6 }'; }
# wait_idle PID...: until each agent used at most 30 ms of CPU time in 2 s
# (at most 120 s).
wait_idle() {
  python3 - "$@" <<'PY'
import sys, time
pids = sys.argv[1:]
def cpu():
    total = []
    for p in pids:
        fields = open("/proc/%s/stat" % p).read().rsplit(")", 1)[1].split()
        total.append(int(fields[11]) + int(fields[12]))
    return total
end = time.time() + 120
# Idle: at most 3 ticks (30 ms) of CPU time each in 2 s; timers still run.
last = cpu()
while time.time() < end:
    time.sleep(2)
    now = cpu()
    if all(n - l <= 3 for n, l in zip(now, last)):
        break
    last = now
PY
}

start=$(date +%s.%N)
start_agent A
start_agent B

# Polls until B has every file of A with its size and no partial file is
# left; prints the seconds it took.
python3 - "$work/A" "$work/B" "$start" "$limit" "${pids[@]}" <<'PY' >"$work/done.txt"
import os, sys, time
a, b, start, limit = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
pids = [int(p) for p in sys.argv[5:]]
# folder -> {name: size} still missing in B
missing = {}
total = 0
for d in os.scandir(a):
    if d.name == ".sync" or not d.is_dir():
        continue
    missing[d.name] = {e.name: e.stat().st_size for e in os.scandir(d.path) if e.is_file()}
    total += len(missing[d.name])
while True:
    for folder in list(missing):
        want = missing[folder]
        try:
            for e in os.scandir(os.path.join(b, folder)):
                size = want.get(e.name)
                if size is not None and e.stat().st_size == size:
                    del want[e.name]
        except OSError:
            pass
        if not want:
            del missing[folder]
    if not missing:
        partial = False
        for root, dirs, names in os.walk(b):
            dirs[:] = [d for d in dirs if not (root == b and d == ".sync")]
            if any(n.endswith(".!sync") for n in names):
                partial = True
                break
        if not partial:
            print("%.3f" % (time.time() - start))
            sys.exit(0)
    for pid in pids:
        try:
            os.kill(pid, 0)
        except OSError:
            print("agent %d ended" % pid, file=sys.stderr)
            sys.exit(1)
    if time.time() - start > limit:
        left = sum(len(w) for w in missing.values())
        print("%d of %d files still missing after %d s" % (left, total, limit), file=sys.stderr)
        sys.exit(1)
    time.sleep(0.05)
PY
wall=$(cat "$work/done.txt")
wait_idle "${pids[@]}"
peak_a=$(status_kb "${pids[0]}" VmHWM)
peak_b=$(status_kb "${pids[1]}" VmHWM)
idle_a=$(status_kb "${pids[0]}" VmRSS)
idle_b=$(status_kb "${pids[1]}" VmRSS)

echo "W2, $files files of 1 KiB in $((files / 100)) folders"
echo "  every file in B:   $wall s"
echo "  agent A:           peak RSS $(mb "$peak_a"), idle RSS $(mb "$idle_a"), CPU $(cpu_s "${pids[0]}") s"
echo "  agent B:           peak RSS $(mb "$peak_b"), idle RSS $(mb "$idle_b"), CPU $(cpu_s "${pids[1]}") s"
# log_bytes STORAGE: bytes the agent logged so far, archived ones counted at
# their size before compression, and bytes its log files take on disk.
log_bytes() {
  python3 - "$1" <<'PY'
import os, sys, zipfile
top = sys.argv[1]
logged = disk = 0
for name in os.listdir(top):
    if not name.startswith("sync.log"):
        continue
    path = os.path.join(top, name)
    disk += os.stat(path).st_blocks * 512
    if name.endswith(".zip"):
        with zipfile.ZipFile(path) as z:
            logged += sum(i.file_size for i in z.infolist())
    else:
        logged += os.stat(path).st_size
print("%.0f MB logged, %.0f MB on disk" % (logged / 1e6, disk / 1e6))
PY
}
echo "  log of A:          $(log_bytes "$work/storage-A")"
echo "  log of B:          $(log_bytes "$work/storage-B")"

# The rescan: A stops (its state saved) and starts again, which scans the
# whole folder once; its end is the log line "finished periodic scan".
kill -TERM "${pids[0]}"
wait "${pids[0]}" || true
log_at=$(stat -c %s "$work/storage-A/sync.log")
log_b_at=$(stat -c %s "$work/storage-B/sync.log")
restart=$(date +%s.%N)
start_agent A
python3 - "$work/storage-A/sync.log" "$log_at" "$restart" "$limit" "${pids[0]}" <<'PY' >"$work/rescan.txt"
import datetime, os, re, sys, time
log, offset, start, limit, pid = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
stamp = re.compile(rb"\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+)\]")
def at(line):
    m = stamp.search(line)
    return datetime.datetime.fromisoformat(m.group(1).decode()).timestamp() if m else None
# The log grows by hundreds of MB: only what the restarted agent adds is read.
began, rest = None, b""
with open(log, "rb") as f:
    f.seek(offset)
    while True:
        lines = (rest + f.read()).split(b"\n")
        rest = lines.pop()
        for line in lines:
            if began is None and b"started periodic scan for" in line:
                began = at(line)
            elif b"finished periodic scan for" in line:
                ended = at(line)
                alone = "n/a" if began is None or ended is None else "%.3f s" % (ended - began)
                print("%.3f %s" % (time.time() - start, alone))
                sys.exit(0)
        try:
            os.kill(pid, 0)
        except OSError:
            print("agent A ended", file=sys.stderr)
            sys.exit(1)
        if time.time() - start > limit:
            print("no finished scan after %d s" % limit, file=sys.stderr)
            sys.exit(1)
        time.sleep(0.05)
PY
read -r rescan_wall rescan_logged unit <"$work/rescan.txt"
peak_a2=$(status_kb "${pids[0]}" VmHWM)
echo "  rescan of A:       $rescan_wall s from its start (scan alone: $rescan_logged s), peak RSS $(mb "$peak_a2")"

# One change: new content into one file of A once both agents are at rest;
# the time until B holds that content. The side with the greater peer id
# pulls the other's state at most once per "state_notify_interval" (10 s)
# and did so when A came back: the change is written once the last pull in
# either log is more than 11 s old, as in a folder at rest.
wait_idle "${pids[@]}"
python3 - "$work/storage-A/sync.log" "$log_at" "$work/storage-B/sync.log" "$log_b_at" <<'PY'
import sys, time
logs = [open(sys.argv[i], "rb") for i in (1, 3)]
for f, offset in zip(logs, (sys.argv[2], sys.argv[4])):
    f.seek(int(offset))
last, rest = time.time(), [b"", b""]
while time.time() - last < 11:
    for i, f in enumerate(logs):
        lines = (rest[i] + f.read()).split(b"\n")
        rest[i] = lines.pop()
        if any(b'"SyncState" invoked' in l for l in lines):
            last = time.time()
    time.sleep(0.2)
PY
python3 - "$work/A" "$work/B" "$limit" <<'PY' >"$work/change.txt"
import os, sys, time
a, b, limit = sys.argv[1], sys.argv[2], float(sys.argv[3])
rel = os.path.join("00000", "0000000.bin")
content = os.urandom(1024)
start = time.time()
fd = os.open(os.path.join(a, rel), os.O_WRONLY | os.O_TRUNC)
os.write(fd, content)
os.close(fd)
while True:
    try:
        with open(os.path.join(b, rel), "rb") as f:
            if f.read() == content:
                print("%.3f" % (time.time() - start))
                sys.exit(0)
    except OSError:
        pass
    if time.time() - start > limit:
        print("the change did not reach B after %d s" % limit, file=sys.stderr)
        sys.exit(1)
    time.sleep(0.05)
PY
echo "  one change in B:   $(cat "$work/change.txt") s"
wait_idle "${pids[@]}"
echo "  idle RSS after:    A $(mb "$(status_kb "${pids[0]}" VmRSS)"), B $(mb "$(status_kb "${pids[1]}" VmRSS)")"

echo "Comparing contents of both trees (untimed) ..."
python3 - "$work/A" "$work/B" <<'PY'
import os, sys
a, b = sys.argv[1], sys.argv[2]
def listing(top):
    out = set()
    for root, dirs, names in os.walk(top):
        dirs[:] = [d for d in dirs if not (root == top and d == ".sync")]
        rel = os.path.relpath(root, top)
        out.update(os.path.join(rel, n) for n in names)
    return out
la, lb = listing(a), listing(b)
bad = len(la ^ lb)
for rel in la & lb:
    with open(os.path.join(a, rel), "rb") as fa, open(os.path.join(b, rel), "rb") as fb:
        if fa.read() != fb.read():
            bad += 1
if bad:
    print("Contents differ: %d files" % bad, file=sys.stderr)
    sys.exit(1)
print("Contents equal (%d files)" % len(la))
PY
