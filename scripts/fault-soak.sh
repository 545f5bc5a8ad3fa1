#!/usr/bin/env bash
# Fault soak: two agents on loopback, A holding a tree of files, B syncing it
# afresh each round while it is killed with SIGKILL at random moments (and,
# now and then, A too), restarted each time. After the last kill of a round B
# runs until it holds A's tree; then the round reports what differed: files
# whose bytes differ between A and B, files of A replaced (new inode, time or
# bytes) or moved into A's archive, B's claims of newer local versions, and
# how many folder databases B's storage folder holds. A lives through all
# rounds: none of its files may ever be replaced. Everything lives in one
# `mktemp -d` folder, removed on exit. Not part of the tests.
# Usage: fault-soak.sh [-r ROUNDS] [-f FILES] [-k KILLS] [AGENT]
#   ROUNDS default 10; FILES default 300 (0 B to 4 MiB, and one of 32 MiB);
#   KILLS: the most kills per round (default 3); AGENT default
#   build/src/shell/quorbel-agent
set -euo pipefail
rounds=10 files=300 max_kills=3
while getopts "r:f:k:" opt; do
  case "$opt" in
    r) rounds=$OPTARG ;;
    f) files=$OPTARG ;;
    k) max_kills=$OPTARG ;;
    *) echo "usage: $0 [-r ROUNDS] [-f FILES] [-k KILLS] [AGENT]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
agent=$(realpath "${1:-build/src/shell/quorbel-agent}")
[ -x "$agent" ] || { echo "no agent binary at $agent" >&2; exit 1; }
# A round's sync, kills aside, must end within this many seconds.
sync_deadline=180

work=$(mktemp -d /tmp/fault-soak-XXXXXX)
pid_a="" pid_b=""
cleanup() {
  for pid in $pid_a $pid_b; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in $pid_a $pid_b; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# tree.py COMMAND ...: the tree helpers, in one place.
cat >"$work/tree.py" <<'PY'
import hashlib, json, os, random, socket, sys

def walk(root):
    """Files below root without the .sync folder: path -> stat result."""
    out = {}
    for folder, dirs, names in os.walk(root):
        if folder == root and ".sync" in dirs:
            dirs.remove(".sync")
        for name in names:
            path = os.path.join(folder, name)
            out[os.path.relpath(path, root)] = os.lstat(path)
    return out

def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()

def snapshot(root):
    return {p: [st.st_size, st.st_ino, st.st_mtime_ns, digest(os.path.join(root, p))]
            for p, st in walk(root).items()}

cmd = sys.argv[1]
if cmd == "make":            # make ROOT COUNT
    root, count = sys.argv[2], int(sys.argv[3])
    r = random.Random(140)
    sizes = [0, 1, 4095, 32768, 32769, 100000, 700000, 1 << 20, 3 << 20, 4 << 20]
    for i in range(count):
        folder = os.path.join(root, "d%02d" % (i % 16))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%04d.bin" % i), "wb") as f:
            f.write(os.urandom(r.choice(sizes)))
    with open(os.path.join(root, "large.bin"), "wb") as f:
        for _ in range(32):
            f.write(os.urandom(1 << 20))
elif cmd == "ports":         # two free loopback ports
    held = []
    for _ in range(2):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        held.append(s)
    print(" ".join(str(s.getsockname()[1]) for s in held))
elif cmd == "snapshot":      # snapshot ROOT OUT
    with open(sys.argv[3], "w") as f:
        json.dump(snapshot(sys.argv[2]), f)
elif cmd == "same-names":    # same-names ROOT_A ROOT_B: names and sizes agree, no partial left
    a, b = walk(sys.argv[2]), walk(sys.argv[3])
    partial = any(".!sync" in p for p in b)
    same = not partial and {p: s.st_size for p, s in a.items()} == {p: s.st_size for p, s in b.items()}
    sys.exit(0 if same else 1)
elif cmd == "report":        # report SNAPSHOT_A ROOT_A ROOT_B: "differ replaced archived"
    before = json.load(open(sys.argv[2]))
    root_a, root_b = sys.argv[3], sys.argv[4]
    now_a = snapshot(root_a)
    b = walk(root_b)
    differ = [p for p in set(now_a) | set(b)
              if p not in now_a or p not in b or now_a[p][3] != digest(os.path.join(root_b, p))]
    replaced = [p for p, v in before.items() if now_a.get(p) != v]
    archive = os.path.join(root_a, ".sync", "Archive")
    archived = len(walk(archive)) if os.path.isdir(archive) else 0
    print(len(differ), len(replaced), archived)
    for p in sorted(differ)[:5]:
        print("  differ:", p, file=sys.stderr)
    for p in sorted(replaced)[:5]:
        print("  replaced in A:", p, file=sys.stderr)
PY
tree() { python3 "$work/tree.py" "$@"; }

. "$(dirname "$0")/loopback-agent-config.sh"
read -r port_a port_b < <(tree ports)
secret="A$(LC_ALL=C tr -dc 'A-Z2-7' </dev/urandom 2>/dev/null | head -c 32 || true)"
mkdir -p "$work/A" "$work/home-A/storage" "$work/home-B"
echo "Making $files files (and one of 32 MiB) in $work/A ..."
tree make "$work/A" "$files"
write_loopback_config "$work/agent-A.json" soak-A "$work/home-A/storage" "$port_a" "$port_b" "$secret" "$work/A"
write_loopback_config "$work/agent-B.json" soak-B "$work/home-B/storage" "$port_b" "$port_a" "$secret" "$work/B"
tree snapshot "$work/A" "$work/snapshot-A.json"

# start NAME: starts the agent and waits until it has taken its storage folder.
start() {
  local name=$1 pid
  HOME="$work/home-$name" setsid "$agent" --config "$work/agent-$name.json" >>"$work/agent-$name.out" 2>&1 &
  pid=$!
  if [ "$name" = A ]; then pid_a=$pid; else pid_b=$pid; fi
  for _ in $(seq 1 600); do
    kill -0 "$pid" 2>/dev/null || { echo "agent $name ended at start, see $work/agent-$name.out" >&2; exit 1; }
    [ "$(cat "$work/home-$name/storage/sync.pid" 2>/dev/null)" = "$pid" ] && return 0
    sleep 0.05
  done
  echo "agent $name did not start" >&2
  exit 1
}
# stop NAME SIGNAL
stop() {
  local pid
  if [ "$1" = A ]; then pid=$pid_a; pid_a=""; else pid=$pid_b; pid_b=""; fi
  kill "-$2" "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

start A
total_differ=0 total_replaced=0 total_archived=0 total_claims=0 bad_rounds=0 total_kills=0
for round in $(seq 1 "$rounds"); do
  # A fresh B each round: a whole sync to interrupt.
  rm -rf "$work/B" "$work/home-B/storage"
  mkdir -p "$work/home-B/storage"
  kills=""
  for _ in $(seq 1 $((1 + RANDOM % max_kills))); do
    start B
    # A moment between 0.2 s and 6 s into the run.
    sleep "$(printf '%d.%03d' $((RANDOM % 6)) $((200 + RANDOM % 800)))"
    stop B KILL
    kills+=" B"
    if [ $((RANDOM % 4)) -eq 0 ]; then
      stop A KILL
      start A
      kills+=" A"
    fi
    total_kills=$((total_kills + 1))
  done
  log_at=$(stat -c %s "$work/home-B/storage/sync.log" 2>/dev/null || echo 0)
  start B
  began=$SECONDS
  until tree same-names "$work/A" "$work/B"; do
    if [ $((SECONDS - began)) -gt "$sync_deadline" ]; then
      echo "round $round: B did not catch up within ${sync_deadline}s (logs in $work/home-*/storage)" >&2
      trap - EXIT
      for pid in $pid_a $pid_b; do kill -KILL "$pid" 2>/dev/null || true; done
      exit 1
    fi
    sleep 0.5
  done
  synced=$((SECONDS - began))
  # B meets A once more before the tally (after a merge when their trees
  # differ): a claim of newer versions would come then.
  met=$SECONDS
  # Not a pipe: with pipefail, tail ended by grep's early exit would fail the test.
  until grep -Eq 'SF\[.*\]: (connected|State sync finished)$' < <(tail -c +$((log_at + 1)) "$work/home-B/storage/sync.log"); do
    [ $((SECONDS - met)) -gt 30 ] && { echo "round $round: B did not meet A within 30s" >&2; break; }
    sleep 0.2
  done
  read -r differ replaced archived < <(tree report "$work/snapshot-A.json" "$work/A" "$work/B")
  claims=$(grep -c "is newer than remote" "$work/home-B/storage/sync.log" || true)
  dbs=$(find "$work/home-B/storage" -maxdepth 1 -regextype posix-extended -regex '.*/[0-9A-F]{40}\.[0-9]+\.db' | wc -l)
  stop B TERM
  printf 'round %d: kills%s; synced %ds after the last start; differ %d, A replaced %d, A archived %d, B claims %d, B databases %d\n' \
    "$round" "$kills" "$synced" "$differ" "$replaced" "$archived" "$claims" "$dbs"
  total_differ=$((total_differ + differ))
  total_claims=$((total_claims + claims))
  # Replacements and the archive are A's, kept over all rounds: counted once.
  total_replaced=$replaced total_archived=$archived
  if [ "$differ" -ne 0 ] || [ "$claims" -ne 0 ] || [ "$dbs" -ne 1 ]; then bad_rounds=$((bad_rounds + 1)); fi
done
echo "rounds $rounds, files $((files + 1)), kills $total_kills; rounds with a fault $bad_rounds;" \
  "files differing $total_differ, B claims $total_claims; A files replaced $total_replaced, archived $total_archived"
[ "$bad_rounds" -eq 0 ] && [ "$total_replaced" -eq 0 ] && [ "$total_archived" -eq 0 ]
