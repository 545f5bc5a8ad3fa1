#!/usr/bin/env bash
# Fan-out: one sender S holding one 1 GiB file and 2,000 files of 50 KiB
# (random bytes) and four receivers, all five started together on loopback,
# each knowing the four others. Each run prints the wall time from the start
# until every receiver holds every file of S with its size and no ".!sync"
# file (polled every 50 ms), each receiver's own finish time, the bytes S
# sent divided by the workload, and each agent's peak RSS (VmHWM) at the end;
# then compares the SHA-256 of every receiver's tree with S's, untimed.
# A "capped" run holds S's upload to 40 MB/s ("upload_limit" with
# "rate_limit_local_peers"); an "uncapped" run has no limit. The medians of
# the runs of each kind close the report.
#
# S's bytes are counted outside the agents, by an nftables counter on the
# loopback output of the sockets S owns: S runs under a user id of its own
# (setpriv), the receivers as root, and the counter matches that owner, TCP
# and UDP alike. The figure includes the IP and transport headers (about
# 0.1 % on loopback's 64 KiB segments). The table is made for each run and
# removed after it, failure too; making it and switching users needs root.
# With FANOUT_KEEP_LOGS set to a folder, the five agents' sync.log of every
# run are copied there before the run's folders go. Everything else lives in one `mktemp -d` folder, removed on exit.
# Not part of the tests.
#
# Usage: bench-fanout.sh [--runs N] [--modes LIST] [AGENT]
#   N: runs of each kind (default 3); LIST: comma-separated of capped,
#   uncapped (default capped,uncapped); AGENT default
#   build/src/shell/quorbel-agent
#
# Goals: capped <= 35 s, uncapped <= 8 s, S's bytes <= 1.2 x the workload,
# every receiver's peak RSS <= 300 MB. Figures of past runs:
# scripts/bench-fanout-baseline.txt.
set -euo pipefail
runs=3
modes=capped,uncapped
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --modes) modes=$2; shift 2 ;;
    *) break ;;
  esac
done
agent=$(realpath "${1:-build/src/shell/quorbel-agent}")
[ -x "$agent" ] || { echo "no agent binary at $agent" >&2; exit 1; }
command -v nft >/dev/null || { echo "nft is needed to count the sender's bytes" >&2; exit 1; }
IFS=, read -r -a mode_list <<<"$modes"
for m in "${mode_list[@]}"; do
  case "$m" in capped|uncapped) ;; *) echo "unknown mode $m" >&2; exit 1 ;; esac
done

# 40 MB/s in the agent's unit, KiB/s.
readonly cap_kib=39063
readonly receivers=4
readonly names=(S R1 R2 R3 R4)
# A user id that owns no process: another fan-out run at the same time has
# its own, so neither counter takes the other's bytes.
s_uid=$(( 60123 + $$ % 1000 ))
while [ -n "$(ps -o pid= -u "$s_uid" 2>/dev/null)" ]; do s_uid=$(( s_uid + 1 )); done
readonly s_uid
table="quorbel_bench_fanout_$$"
# A run killed before its cleanup leaves its table: removed once its script is gone.
for stale in $(nft list tables inet 2>/dev/null | sed -n 's/^table inet quorbel_bench_fanout_\([0-9]*\)$/\1/p'); do
  kill -0 "$stale" 2>/dev/null || nft delete table inet "quorbel_bench_fanout_$stale" || true
done

work=$(mktemp -d /tmp/bench-fanout-XXXXXX)
# S, under its own user, goes through it.
chmod 711 "$work"
pids=()
stop_agents() {
  for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_agents
  nft delete table inet "$table" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "Making the workload in $work/S ..."
mkdir -p "$work/S"
python3 "$(dirname "$0")/bench-workload.py" "$work/S" 1024 20 100 50
sync
readonly workload=$(( (1 << 30) + 2000 * 50 * 1024 ))

sums() { (cd "$1" && find . -path ./.sync -prune -o -type f ! -name '.fsprobe*' -print0 | sort -z | xargs -0 sha256sum); }
. "$(dirname "$0")/loopback-agent-config.sh"

# One run; its figures go to $work/result-MODE-RUN as one line:
# wall, the receivers' finish times, S's bytes / workload, the five VmHWM (MB).
run_fanout() {
  local mode=$1 run=$2
  echo "Fan-out $mode, run $run ..."
  rm -rf "$work/S/.sync"
  local i
  for i in 0 1 2 3 4; do rm -rf "$work/storage-$i" "$work/home-$i"; mkdir -p "$work/storage-$i" "$work/home-$i"; done
  for i in 1 2 3 4; do rm -rf "$work/${names[$i]}"; mkdir -p "$work/${names[$i]}"; done
  local ports
  read -r -a ports < <(python3 -c '
import socket
s = [socket.socket() for _ in range(5)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
  local secret
  secret="A$(LC_ALL=C tr -dc 'A-Z2-7' </dev/urandom 2>/dev/null | head -c 32 || true)"
  local extra=""
  [ "$mode" = capped ] && extra="\"upload_limit\": $cap_kib, \"rate_limit_local_peers\": true,"
  for i in 0 1 2 3 4; do
    local file="$work/agent-$i.json" hosts="" j
    write_loopback_config "$file" "fanout-${names[$i]}" "$work/storage-$i" "${ports[$i]}" 0 "$secret" \
      "$work/${names[$i]}" "$extra"
    for j in 0 1 2 3 4; do
      [ "$j" = "$i" ] && continue
      hosts+="${hosts:+, }\"127.0.0.1:${ports[$j]}\""
    done
    sed -i "s/\"known_hosts\": \[[^]]*\]/\"known_hosts\": [$hosts]/" "$file"
  done
  chown -R "$s_uid:$s_uid" "$work/S" "$work/storage-0" "$work/home-0" "$work/agent-0.json"

  nft delete table inet "$table" 2>/dev/null || true
  nft -f - <<NFT
table inet $table {
  counter sent_by_s {}
  chain out {
    type filter hook output priority 0; policy accept;
    oifname "lo" meta skuid $s_uid counter name sent_by_s
  }
}
NFT

  local start
  start=$(date +%s.%N)
  for i in 0 1 2 3 4; do
    local as=()
    [ "$i" = 0 ] && as=(setpriv "--reuid=$s_uid" "--regid=$s_uid" --clear-groups)
    HOME="$work/home-$i" XDG_DATA_HOME="$work/home-$i/xdg" XDG_CONFIG_HOME="$work/home-$i/config" \
      setsid "${as[@]}" "$agent" --config "$work/agent-$i.json" >"$work/out-$i.txt" 2>&1 &
    pids+=($!)
  done

  # Polls until every receiver has every file of S with its size and no
  # partial file; prints the wall time, each receiver's finish time, then
  # the five agents' VmHWM in kB. Gives up after 600 s.
  if ! python3 - "$work" "$start" "${pids[@]}" <<'PY' >"$work/done.txt"; then
import os, sys, time
work, start = sys.argv[1], float(sys.argv[2])
pids = [int(p) for p in sys.argv[3:]]
src = os.path.join(work, "S")
def status_kb(pid, field):
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith(field + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0
want = {}
for root, dirs, files in os.walk(src):
    dirs[:] = [d for d in dirs if not (root == src and d == ".sync")]
    for name in files:
        if root == src and name.startswith(".fsprobe"):
            continue
        path = os.path.join(root, name)
        want[os.path.relpath(path, src)] = os.path.getsize(path)
missing = [dict(want) for _ in pids[1:]]
finished = [None] * len(missing)
def partial(root_dir):
    for root, dirs, files in os.walk(root_dir):
        dirs[:] = [d for d in dirs if not (root == root_dir and d == ".sync")]
        if any(n.endswith(".!sync") for n in files):
            return True
    return False
while True:
    now = time.time()
    for r, left in enumerate(missing):
        if finished[r] is not None:
            continue
        dest = os.path.join(work, "R%d" % (r + 1))
        for rel in list(left):
            try:
                if os.path.getsize(os.path.join(dest, rel)) == left[rel]:
                    del left[rel]
            except OSError:
                pass
        if not left and not partial(dest):
            finished[r] = now - start
    if all(f is not None for f in finished):
        print("%.3f" % max(finished), *["%.3f" % f for f in finished])
        print(*[status_kb(p, "VmHWM") for p in pids])
        sys.exit(0)
    for pid in pids:
        try:
            os.kill(pid, 0)
        except OSError:
            print("agent %d ended" % pid, file=sys.stderr)
            sys.exit(1)
    if now - start > 600:
        print("still missing after 600 s: %s" % [len(m) for m in missing], file=sys.stderr)
        sys.exit(1)
    time.sleep(0.05)
PY
    return 1
  fi
  local sent
  sent=$(nft list counter inet "$table" sent_by_s | sed -n 's/.*bytes \([0-9]*\).*/\1/p')
  nft delete table inet "$table"
  local times hwm
  times=$(sed -n 1p "$work/done.txt")
  hwm=$(sed -n 2p "$work/done.txt")
  stop_agents
  if [ -n "${FANOUT_KEEP_LOGS:-}" ]; then
    local kept="$FANOUT_KEEP_LOGS/$mode-$run-$(date +%H%M%S)"
    mkdir -p "$kept"
    for i in 0 1 2 3 4; do cp "$work/storage-$i/sync.log" "$kept/${names[$i]}-sync.log"; done
    echo "  logs kept in $kept"
  fi

  python3 - "$mode" "$run" "$sent" "$workload" "$times" "$hwm" "$work/result-$mode-$run" <<'PY'
import sys
mode, run, sent, workload = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
times = [float(x) for x in sys.argv[5].split()]
hwm = [int(x) * 1024 / 1e6 for x in sys.argv[6].split()]
ratio = sent / workload
print("  all equal after %.2f s; receivers finished at %s s" % (times[0], ", ".join("%.2f" % t for t in times[1:])))
print("  S sent %.0f MB = %.2f x the workload (%.0f MB)" % (sent / 1e6, ratio, workload / 1e6))
print("  peak RSS: S %.0f MB, receivers %s MB" % (hwm[0], ", ".join("%.0f" % h for h in hwm[1:])))
with open(sys.argv[7], "w") as out:
    out.write(" ".join(str(x) for x in times + [ratio] + hwm) + "\n")
PY

  echo "  comparing SHA-256 of every receiver's tree with S's (untimed) ..."
  sums "$work/S" >"$work/sums-S"
  for i in 1 2 3 4; do
    if ! cmp -s "$work/sums-S" <(sums "$work/${names[$i]}"); then
      echo "  ${names[$i]}'s contents differ" >&2
      return 1
    fi
  done
}

for m in "${mode_list[@]}"; do
  for r in $(seq 1 "$runs"); do run_fanout "$m" "$r"; done
done

echo "Fan-out medians ($runs runs each; goals: capped <= 35 s, uncapped <= 8 s, S's bytes <= 1.2 x, receivers <= 300 MB):"
python3 - "$work" "$runs" "${mode_list[@]}" <<'PY'
import os, statistics, sys
work, runs, modes = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
for mode in modes:
    rows = []
    for r in range(1, runs + 1):
        with open(os.path.join(work, "result-%s-%d" % (mode, r))) as f:
            rows.append([float(x) for x in f.read().split()])
    med = lambda k: statistics.median(row[k] for row in rows)
    walls = sorted(row[0] for row in rows)
    receivers = [x for row in rows for x in row[7:11]]
    print("  %-8s all equal %.1f s (%.1f-%.1f), each receiver %s s, S's bytes %.2f x, "
          "peak RSS S %.0f MB, receivers %.0f MB (%.0f-%.0f)" %
          (mode, med(0), walls[0], walls[-1], "/".join("%.1f" % med(k) for k in range(1, 5)), med(5), med(6),
           statistics.median(receivers), min(receivers), max(receivers)))
PY
