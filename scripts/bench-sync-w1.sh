#!/usr/bin/env bash
# W1: one 512 MiB file and 10,000 files of 50 KiB, random bytes, already in
# A when two agents start on loopback (as `make demo` runs them). Prints the
# wall time from the start until every file exists in B with its size and no
# ".!sync" file remains (polled every 50 ms), its split into indexing, first
# merge and transfer read from the two logs, each phase's three busiest
# threads of the two agents (the share of one processor each used over the
# phase, sampled while polling), MB/s, the processor time of both
# agents, the connect time (from either agent's first dial to the first
# tunnel up), and each agent's peak RSS (VmHWM) when B holds every file with
# B's largest RssAnon seen while polling; then compares the SHA-256 of every
# file of both trees, untimed. With W1_KEEP_LOGS set to a folder, both
# agents' sync.log of a run whose first merge took more than W1_KEEP_OVER
# seconds (default 5) are copied there before the folder goes. Each transport of the list runs W1 afresh (new
# B, new storage folders) with "tunnel_protocols" set to it, and the wall
# times are reported side by side at the end, with each transport's
# throughput against TCP's when TCP ran too. uTP2 and uTP3 need feature 5,
# which the agent never enables: those runs start the core test program with
# a features controller for it. Everything lives in one `mktemp -d` folder,
# removed on exit, failure too. Not part of the tests.
# Usage: bench-sync-w1.sh [--transport LIST] [--core-program PATH] [--wrap-a CMD] [--wrap-b CMD] [AGENT]
#   LIST: comma-separated of tcp, utp, utp2, utp3 (default tcp,utp3)
#   CMD: a command A's or B's program runs under, split on spaces (for
#   example "heaptrack -o /tmp/b"); the figures are then read from the
#   agent's own process below it
#   AGENT default build/src/shell/quorbel-agent; core program default
#   build/tests/test_core_program
set -euo pipefail
transports=tcp,utp3
core_program=build/tests/test_core_program
wrap_a=()
wrap_b=()
while [ $# -gt 0 ]; do
  case "$1" in
    --transport) transports=$2; shift 2 ;;
    --core-program) core_program=$2; shift 2 ;;
    --wrap-a) read -r -a wrap_a <<<"$2"; shift 2 ;;
    --wrap-b) read -r -a wrap_b <<<"$2"; shift 2 ;;
    *) break ;;
  esac
done
agent=$(realpath "${1:-build/src/shell/quorbel-agent}")
[ -x "$agent" ] || { echo "no agent binary at $agent" >&2; exit 1; }
IFS=, read -r -a transport_list <<<"$transports"
for t in "${transport_list[@]}"; do
  case "$t" in
    tcp|utp) ;;
    utp2|utp3)
      core_program=$(realpath "$core_program")
      [ -x "$core_program" ] || { echo "no core test program at $core_program (needed for $t)" >&2; exit 1; } ;;
    *) echo "unknown transport $t" >&2; exit 1 ;;
  esac
done

work=$(mktemp -d /tmp/bench-w1-XXXXXX)
pids=()
cleanup() {
  # Each agent leads its own process group, with a wrapper's processes in it.
  for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "Making W1 in $work/A ..."
mkdir -p "$work/A" "$work/B" "$work/storage-A" "$work/storage-B"
python3 "$(dirname "$0")/bench-workload.py" "$work/A" 512 100 100 50
sync

sums() { (cd "$1" && find . -path ./.sync -prune -o -type f -print0 | sort -z | xargs -0 sha256sum); }

# One W1 run over the transport; its wall time goes to $work/wall-TRANSPORT.
run_w1() {
  local transport=$1
  echo "W1 over $transport ..."
  rm -rf "$work/A/.sync" "$work/B" "$work/storage-A" "$work/storage-B" "$work/home-A" "$work/home-B"
  mkdir -p "$work/B" "$work/storage-A" "$work/storage-B"
# Two free loopback ports.
read -r port_a port_b < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
secret="A$(LC_ALL=C tr -dc 'A-Z2-7' </dev/urandom 2>/dev/null | head -c 32 || true)"
. "$(dirname "$0")/loopback-agent-config.sh"
write_loopback_config "$work/agent-A.json" bench-A "$work/storage-A" "$port_a" "$port_b" "$secret" "$work/A"
write_loopback_config "$work/agent-B.json" bench-B "$work/storage-B" "$port_b" "$port_a" "$secret" "$work/B"
for side in A B; do
  sed -i "s/^  \"use_gui\": false,$/  \"use_gui\": false,\n  \"tunnel_protocols\": \"$transport\",/" "$work/agent-$side.json"
done
program=("$agent")
case "$transport" in utp2|utp3) program=("$core_program" --feature 5 --) ;; esac

start=$(date +%s.%N)
for side in A B; do
  wrap=("${wrap_a[@]}")
  if [ "$side" = B ]; then wrap=("${wrap_b[@]}"); fi
  HOME="$work/home-$side" XDG_DATA_HOME="$work/home-$side/xdg" XDG_CONFIG_HOME="$work/home-$side/config" \
    setsid "${wrap[@]}" "${program[@]}" --config "$work/agent-$side.json" >"$work/out-$side.txt" 2>&1 &
  pids+=($!)
done

# Polls until B has every file of A with its size and no partial file is
# left; prints the seconds it took, then each agent's VmHWM and B's largest
# RssAnon seen (kB) and the agents' process ids. Gives up after 600 s.
python3 - "$work/A" "$work/B" "$start" "$(realpath "${program[0]}")" "$work/threads.txt" "${pids[@]}" <<'PY' >"$work/done.txt"
import os, sys, time
a, b, start, exe = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
threads = open(sys.argv[5], "w")
pids = [int(p) for p in sys.argv[6:]]
def agent_pid(pid):
    # The agent's own process: the one started, or one below a wrapper.
    todo = [pid]
    while todo:
        p = todo.pop(0)
        try:
            if os.readlink("/proc/%d/exe" % p) == exe:
                return p
            for t in os.listdir("/proc/%d/task" % p):
                todo += [int(c) for c in open("/proc/%d/task/%s/children" % (p, t)).read().split()]
        except OSError:
            pass
    return None
def sample_threads(now):
    # Each agent thread's processor ticks so far, for the phases' busiest
    # threads: "seconds side tid ticks name".
    for side, pid in zip("AB", agents):
        if pid is None:
            continue
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tids:
            try:
                text = open("/proc/%d/task/%s/stat" % (pid, tid)).read()
            except OSError:
                continue
            name = text[text.index("(") + 1:text.rindex(")")]
            fields = text.rsplit(")", 1)[1].split()
            threads.write("%.3f %s %s %d %s\n" % (now - start, side, tid, int(fields[11]) + int(fields[12]), name))
def status_kb(pid, field):
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith(field + ":"):
                return int(line.split()[1])
    except (OSError, TypeError):
        pass
    return 0
agents = [None] * len(pids)
peak_anon_b = 0
want = {}
for root, dirs, files in os.walk(a):
    dirs[:] = [d for d in dirs if not (root == a and d == ".sync")]
    for name in files:
        # The agent's own probe files come and go in the folder's root.
        if root == a and name.startswith(".fsprobe"):
            continue
        path = os.path.join(root, name)
        try:
            want[os.path.relpath(path, a)] = os.path.getsize(path)
        except OSError:
            pass
missing = dict(want)
while True:
    for rel in list(missing):
        try:
            if os.path.getsize(os.path.join(b, rel)) == missing[rel]:
                del missing[rel]
        except OSError:
            pass
    if not missing:
        partial = False
        for root, dirs, files in os.walk(b):
            dirs[:] = [d for d in dirs if not (root == b and d == ".sync")]
            if any(n.endswith(".!sync") for n in files):
                partial = True
                break
        if not partial:
            now = time.time()
            sample_threads(now)
            threads.close()
            print("%.3f" % (now - start))
            print(*[status_kb(p, "VmHWM") for p in agents], peak_anon_b, *agents)
            sys.exit(0)
    for i, pid in enumerate(pids):
        if agents[i] is None:
            agents[i] = agent_pid(pid)
    peak_anon_b = max(peak_anon_b, status_kb(agents[1], "RssAnon"))
    sample_threads(time.time())
    for pid in pids:
        try:
            os.kill(pid, 0)
        except OSError:
            print("agent %d ended" % pid, file=sys.stderr)
            sys.exit(1)
    if time.time() - start > 600:
        print("%d of %d files still missing after 600 s" % (len(missing), len(want)), file=sys.stderr)
        sys.exit(1)
    time.sleep(0.05)
PY
wall=$(sed -n 1p "$work/done.txt")
read -r hwm_a hwm_b anon_b agent_a agent_b < <(sed -n 2p "$work/done.txt")
# The processor time both agents used from their start until now.
cpu=$(python3 - "$agent_a" "$agent_b" <<'PY'
import os, sys
tick = os.sysconf("SC_CLK_TCK")
total = 0.0
for pid in sys.argv[1:]:
    try:
        fields = open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()
        total += (int(fields[11]) + int(fields[12])) / tick
    except OSError:
        pass
print("%.1f" % total)
PY
)

# The split, from the logs: indexing ends with A's first finished scan, the
# first merge with B's first merge result, the transfer at the end above.
python3 - "$work/storage-A/sync.log" "$work/storage-B/sync.log" "$start" "$wall" "$transport" \
  "$work/connect-$transport" "$cpu" "$hwm_a" "$hwm_b" "$anon_b" "$work/threads.txt" <<'PY'
import os, re, sys, datetime
log_a, log_b, start, wall = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
hwm_a, hwm_b, anon_b = (int(x) * 1024 / 1e6 for x in sys.argv[8:11])
stamp = re.compile(r"(\d{4}-\d\d-\d\d)[ T](\d\d:\d\d:\d\d(?:\.\d+)?)")
def first(path, needles):
    try:
        lines = open(path, encoding="utf-8", errors="replace").read().splitlines()
    except OSError:
        return None
    for line in lines:
        if any(n in line for n in needles):
            m = stamp.search(line)
            if m:
                t = datetime.datetime.fromisoformat(m.group(1) + " " + m.group(2)).timestamp()
                return t - start
    return None
indexed = first(log_a, ["finished periodic scan for", "OnScanFinished"])
merged = first(log_b, ["AvailabilityMerge: finished", "finished exclusive merge", "Going to connect for file"])
# The connection: from the first dial of either agent to the first tunnel
# either has up (its handshake done).
def earliest(needles):
    found = [t for t in (first(log_a, needles), first(log_b, needles)) if t is not None]
    return min(found) if found else None
dialed = earliest(["tunnel check 0x"])
tunnel = earliest([": Got tunnel["])
total_mb = (512 * 1024 * 1024 + 10000 * 50 * 1024) / 1e6
def show(x): return "n/a" if x is None else "%.2f s" % x
print("W1 over %s wall time: %.2f s (goal <= 4.5 s on 8 cores)" % (sys.argv[5], wall))
# Each phase's busiest threads: the share of one processor each used over
# the phase, from the ticks sampled while polling (one phase bound by one
# thread shows it near 100%).
samples = {}
for line in open(sys.argv[11]):
    t, side, tid, ticks, name = line.rstrip("\n").split(" ", 4)
    samples.setdefault((side, tid, name), []).append((float(t), int(ticks)))
tick = os.sysconf("SC_CLK_TCK")
def busiest(begin, end):
    if begin is None or end is None or end - begin < 0.05:
        return ""
    shares = []
    for (side, tid, name), points in samples.items():
        # Over the samples nearest inside the phase: the polling takes its
        # own time between samples.
        before = [p for p in points if p[0] <= begin] or points[:1]
        upto = [p for p in points if p[0] <= end]
        if upto and upto[-1][0] - before[-1][0] >= 0.05:
            shares.append(((upto[-1][1] - before[-1][1]) / tick / (upto[-1][0] - before[-1][0]), side, name))
    shares.sort(reverse=True)
    return "  (busiest: %s)" % ", ".join("%s %s %.0f%%" % (side, name, 100 * share)
                                         for share, side, name in shares[:3])
print("  indexing (A):     %s%s" % (show(indexed), busiest(0.0, indexed)))
first_merge = None if merged is None or indexed is None else merged - indexed
print("  first merge (B):  %s%s" % (show(first_merge), busiest(indexed, merged)))
with open(sys.argv[6] + ".merge", "w") as out:
    out.write("n/a" if first_merge is None else "%.2f" % first_merge)
print("  transfer:         %s%s" % (show(None if merged is None else wall - merged), busiest(merged, wall)))
print("  throughput:       %.1f MB/s" % (total_mb / wall))
print("  CPU (A + B):      %s s" % sys.argv[7])
connect = None if dialed is None or tunnel is None else tunnel - dialed
print("  connect:          %s (first dial to first tunnel up)" % show(connect))
with open(sys.argv[6], "w") as out:
    out.write("n/a" if connect is None else "%.2f" % connect)
print("  peak RSS:         A %.0f MB, B %.0f MB (B's RssAnon up to %.0f MB; goal B <= 250 MB)" % (hwm_a, hwm_b, anon_b))
# The transports the peers' log lines name, to show the run used the one asked for.
seen = set()
for path in (log_a, log_b):
    try:
        seen.update(re.findall(r"transport:(\w+)", open(path, encoding="utf-8", errors="replace").read()))
    except OSError:
        pass
print("  peers' transports: %s" % (", ".join(sorted(seen)) or "n/a"))
PY

if [ -n "${W1_KEEP_LOGS:-}" ]; then
  merge=$(cat "$work/connect-$transport.merge")
  if [ "$merge" = n/a ] || awk -v m="$merge" -v o="${W1_KEEP_OVER:-5}" 'BEGIN { exit !(m > o) }'; then
    kept="$W1_KEEP_LOGS/$transport-$(date +%H%M%S)-merge-$merge"
    mkdir -p "$kept"
    cp "$work/storage-A/sync.log" "$kept/A-sync.log"
    cp "$work/storage-B/sync.log" "$kept/B-sync.log"
    echo "  logs kept in $kept"
  fi
fi
echo "Comparing SHA-256 of both trees (untimed) ..."
if cmp -s <(sums "$work/A") <(sums "$work/B"); then
  echo "Contents equal"
else
  echo "Contents differ" >&2
  exit 1
fi
  echo "$wall" >"$work/wall-$transport"
  echo "$hwm_b" >"$work/peak-b-$transport"
  # The agents themselves, so that a wrapper sees its program end.
  for pid in "$agent_a" "$agent_b" "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}

for t in "${transport_list[@]}"; do run_w1 "$t"; done
echo "W1 wall times (B's peak RSS):"
for t in "${transport_list[@]}"; do
  echo "  $t: $(cat "$work/wall-$t") s, connect $(cat "$work/connect-$t") s ($(awk -v k="$(cat "$work/peak-b-$t")" 'BEGIN { printf "%.0f", k * 1024 / 1e6 }') MB)"
done
# Each transport's throughput against TCP's, when TCP ran.
if [ -f "$work/wall-tcp" ]; then
  for t in "${transport_list[@]}"; do
    [ "$t" = tcp ] && continue
    echo "  $t/tcp throughput: $(python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' \
      "$(cat "$work/wall-tcp")" "$(cat "$work/wall-$t")")"
  done
fi
