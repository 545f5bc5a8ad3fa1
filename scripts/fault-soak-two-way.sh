#!/usr/bin/env bash
# Two-way fault soak: two agents (or up to five, -n) on loopback share one
# folder read-write, each knowing all the others. Each round every user
# changes the folder (new files, edits, deletions, a file deleted and made
# again with other bytes, renames of files and folders) while one agent or
# another, now and then several or all, is killed with SIGKILL at random
# moments and started again; users also change their side while its agent
# is down. Then the agents run undisturbed until idle and the round is judged:
#   - every agent holds the same tree (names, kinds, bytes), no partial
#     download, no name spelled two ways (composed, decomposed) on a disk;
#   - below from-a/, from-b/, ... only that side's user writes: the live
#     tree there is exactly what that user left (nothing lost, nothing back
#     from the dead, no stale bytes);
#   - below both/ the users write the same paths at about the same time:
#     whatever each user wrote last at a path must survive, as the live file
#     or as a version in any side's archive (.sync/Archive), where the
#     agent keeps a replaced or deleted version.
# Sizes always change with an edit, so that a change never hides behind an
# unchanged size and modification second. Everything lives in one
# `mktemp -d` folder, removed on exit; with -s the logs, the users' journal
# and the verdict of each faulty or slow round are copied below SAVE. Not part of the
# tests.
# With -x, harsher: the users of the agents still running keep working while
# others are down; a user renames a folder below both/ while another writes
# into it; a user writes a large file there and another writes it again a
# moment later, while the agents may be downloading it; users swap two files
# through a third name, save as editors that keep a backup do, and replace a
# file by a folder of the same name or a folder by a file, change a file's
# mode, make links beside their files (or to names nothing holds), and give
# names an accented letter in either Unicode form, renaming them now and then
# into the other form (peers hold such a name composed; the writer's disk keeps
# the user's spelling, and modes must match everywhere), append to a file
# as a log is written and make empty folders; users writing one path below
# both/ spell it as their disk holds it; and now and then one of a stopped
# agent's own files (a database, its journal, the state or settings file, the
# peer id) is emptied, truncated or overwritten in part before it starts
# again. SOAK_NO_DAMAGE=1 in the environment leaves the agents' files alone,
# SOAK_NO_CHMOD=1 the modes, to look at the other faults apart.
# SOAK_READ_ONLY=C (one or more agent names) gives those agents the folder's
# read-only secret, SOAK_READ_ONLY_OVERWRITE=D the same with overwrite_changes
# on. Such an agent only receives: its user writes nothing below from-*/ or
# both/ with the others, but now and then edits, appends to, deletes or
# renames a file it holds, or makes a new one. The read-write agents are
# judged as above among themselves; a read-only agent must hold their tree,
# except at the paths its user changed: there the plain kind keeps the user's
# change (or, for a file the others then removed or replaced, its archive
# does), the overwriting kind puts the folder's version back and keeps only
# the user's new files. A folder the others removed that the plain kind keeps
# for its user's files is marked changed there and left as it is: what the
# others put below it later does not come (its log names the folder). Nothing
# its user wrote may reach a read-write agent.
# SOAK_FULL=C (one or more agent names, by spaces or commas) puts that agent's
# folder, its home and storage folder on a small tmpfs of its own (grown with the
# tree at each round's start: only a filler fills it). Now and then in a round a
# program beside the folder takes that volume's free bytes (all, or all but a
# few), while the agent runs, while it is down, or just as it is killed; the
# filler gives some or all of it back later, always before the round's quiet
# phase. The users go on meanwhile: a write that does not fit leaves what fitted
# of it (the journal and models hold that), a whole copy made outside and renamed
# in that does not fit changes nothing. The verdict is the same.
# SOAK_TRANSPORT=LIST (transports by commas or semicolons: tcp, utp, ...) sets
# "tunnel_protocols" to it for every agent, so that the agents reach each other
# over those alone (on loopback they take TCP otherwise), uTP as behind a NAT.
# Usage: fault-soak-two-way.sh [-n AGENTS] [-r ROUNDS] [-t MINUTES] [-s SAVE] [-x] [AGENT]
#   AGENTS 2 to 5, default 2; ROUNDS default 10 (with -t: as many as fit);
#   AGENT default build/src/shell/quorbel-agent
set -euo pipefail
rounds=10 minutes=0 save="" count=2 harsh=0
while getopts "n:r:t:s:x" opt; do
  case "$opt" in
    n) count=$OPTARG ;;
    r) rounds=$OPTARG ;;
    t) minutes=$OPTARG ;;
    s) save=$OPTARG ;;
    x) harsh=1 ;;
    *) echo "usage: $0 [-n AGENTS] [-r ROUNDS] [-t MINUTES] [-s SAVE] [-x] [AGENT]" >&2; exit 2 ;;
  esac
done
case "$count" in [2-5]) ;; *) echo "-n takes 2 to 5 agents" >&2; exit 2 ;; esac
names=(A B C D E); names=("${names[@]:0:count}")
# The read-only agents (with their overwrite mode, "c0 d1") and the read-write ones, whose users write.
ro="" rw_names=()
for n in "${names[@]}"; do
  case " ${SOAK_READ_ONLY:-} " in *" $n "*) ro+="${ro:+ }${n,,}0"; continue ;; esac
  case " ${SOAK_READ_ONLY_OVERWRITE:-} " in *" $n "*) ro+="${ro:+ }${n,,}1"; continue ;; esac
  rw_names+=("$n")
done
[ "${#rw_names[@]}" -ge 2 ] || { echo "at least two agents must be read-write" >&2; exit 2; }
# The agents whose folder and storage folder share a small volume of their own, which fills now and then.
full=""
full_list=${SOAK_FULL:-}
for n in ${full_list//,/ }; do
  case " ${names[*]} " in *" $n "*) full+=" $n" ;; *) echo "SOAK_FULL names no agent $n" >&2; exit 2 ;; esac
done
sides=$(echo "${rw_names[*]}" | tr -d ' ' | tr 'A-Z' 'a-z')
shift $((OPTIND - 1))
agent=$(realpath "${1:-build/src/shell/quorbel-agent}")
[ -x "$agent" ] || { echo "no agent binary at $agent" >&2; exit 1; }
[ "$minutes" -gt 0 ] && rounds=1000000
# After the last restart of a round, both sides must be idle within this.
idle_deadline=300
# Idle: the same tree on both sides, unchanged for this many seconds.
idle_hold=10
# A round converged later than this many seconds after the last restart is slow.
slow_converge=20

work=$(mktemp -d /tmp/fault-soak-2w-XXXXXX)
declare -A pid=()
mounted=()
cleanup() {
  for p in "${pid[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${pid[@]}"; do wait "$p" 2>/dev/null || true; done
  for m in "${mounted[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cat >"$work/soak.py" <<'PY'
import errno, glob, hashlib, json, os, random, re, shutil, socket, stat, sys, time, unicodedata

# Two spellings of one letter: composed and decomposed.
E_FORMS = ("\u00e9", "e\u0301")
MODES = (0o600, 0o640, 0o644, 0o755, 0o700, 0o444, 0o400)

# A write refused for want of room; what fitted of it stays.
NO_ROOM = (errno.ENOSPC, errno.EDQUOT)
# What a write returns when it left the path as it was; no digest.
UNCHANGED = "unchanged"

def no_room(e):
    return isinstance(e, OSError) and e.errno in NO_ROOM

def append(path, data):
    """Appends data to path; False when the volume took only part of it."""
    try:
        with open(path, "ab") as f:
            f.write(data)
    except OSError as e:
        if not no_room(e):
            raise
        return False
    return True

def nfc(p):
    return unicodedata.normalize("NFC", p)

def walk(root, skip_sync=True):
    """path -> ("d", None) or ("f", stat) below root, .sync left out."""
    out = {}
    for folder, dirs, names in os.walk(root):
        if skip_sync and folder == root and ".sync" in dirs:
            dirs.remove(".sync")
        for d in list(dirs):
            p = os.path.join(folder, d)
            if os.path.islink(p):
                dirs.remove(d)
                out[os.path.relpath(p, root)] = ("l", os.lstat(p))
            else:
                out[os.path.relpath(p, root)] = ("d", None)
        for n in names:
            p = os.path.join(folder, n)
            st = os.lstat(p)
            out[os.path.relpath(p, root)] = ("l" if stat.S_ISLNK(st.st_mode) else "f", st)
    return out

def twins(tree):
    """Names spelled two ways on one disk (one name once composed): the peers sync only one."""
    seen = {}
    for p in tree:
        seen.setdefault(nfc(p), set()).add(p)
    return sorted(n for n, spellings in seen.items() if len(spellings) > 1)

def digest(path):
    if os.path.islink(path):
        return "L:" + os.readlink(path)
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()[:20]

def contents(root):
    """Files and links below root (no .sync): path -> digest (a link: "L:" and its target)."""
    return {p: digest(os.path.join(root, p)) for p, (k, _) in walk(root).items() if k in ("f", "l")}

def modes(root):
    """Files below root: path -> permission bits."""
    return {p: stat.S_IMODE(s.st_mode) for p, (k, s) in walk(root).items() if k == "f"}

def archived(root):
    arch = os.path.join(root, ".sync", "Archive")
    out = set()
    if os.path.isdir(arch):
        for p, (k, _) in walk(arch, False).items():
            if k == "f":
                out.add(digest(os.path.join(arch, p)))
    return out

def load(path, default):
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        return default

def store(path, value):
    with open(path + ".new", "w") as f:
        json.dump(value, f)
    os.replace(path + ".new", path)

class User:
    """One user's changes to a side of the folder, written in the journal."""
    def __init__(self, root, side, staging, journal, rnd, tag):
        self.root, self.side, self.rnd, self.tag = root, side, rnd, tag
        # A rename from outside comes from the same volume as the side's folder.
        self.staging = os.path.join(staging, side)
        self.journal = open(journal, "a")
        self.seq = 0

    def log(self, *words):
        print("%.3f %s %s" % (time.time(), self.side, " ".join(words)), file=self.journal, flush=True)

    def size(self, old=None):
        r = self.rnd.random()
        if r < 0.03: n = 0
        elif r < 0.40: n = self.rnd.randint(1, 4096)
        elif r < 0.70: n = self.rnd.randint(4097, 65536)
        elif r < 0.90: n = self.rnd.randint(65537, 1 << 20)
        elif r < 0.97: n = self.rnd.randint((1 << 20) + 1, 4 << 20)
        else: n = self.rnd.randint(8 << 20, 24 << 20)
        if old is not None and n == old:
            n += 1
        return n

    def bytes_of(self, n):
        self.seq += 1
        head = ("%s %s %d\n" % (self.side, self.tag, self.seq)).encode()
        if n == 0:
            return b""
        return (head + os.urandom(max(0, n - len(head))))[:n] if n > len(head) else head[:n]

    def delete(self, model, rel):
        try:
            os.unlink(os.path.join(self.root, rel))
        except FileNotFoundError:
            pass
        del model[rel]
        self.log("delete", rel)

    def write(self, rel, data, how=None):
        """Writes data at rel: in place, or whole through a rename from outside. Returns the digest of what rel
        holds then: on a full volume the bytes that fitted in place, or UNCHANGED when the whole copy did not
        fit outside."""
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        how = how or self.rnd.choice(["inplace", "inplace", "replace"])
        try:
            if how == "replace":
                tmp = os.path.join(self.staging, "w-%s-%d" % (self.side, self.seq))
                try:
                    with open(tmp, "wb") as f:
                        f.write(data)
                except OSError as e:
                    if no_room(e):
                        os.unlink(tmp)
                        self.log("no-room", how, rel, str(len(data)))
                        return UNCHANGED
                    raise
                os.rename(tmp, path)
            else:
                with open(path, "wb") as f:
                    f.write(data)
        except OSError as e:
            if not no_room(e):
                raise
            d = digest(path)
            self.log("write", how, rel, str(os.path.getsize(path)), d, "no-room", str(len(data)))
            return d
        d = hashlib.sha256(data).hexdigest()[:20]
        self.log("write", how, rel, str(len(data)), d)
        return d

def dirs_below(root, ns):
    base = os.path.join(root, ns)
    out = [ns]
    if os.path.isdir(base):
        for folder, dirs, _ in os.walk(base):
            for d in dirs:
                # A link to a folder is no folder of the tree: users write below real ones.
                if not os.path.islink(os.path.join(folder, d)):
                    out.append(os.path.relpath(os.path.join(folder, d), root))
    return out

def own(root, side, model_path, staging, journal, seed, count, tag, harsh=False):
    """count changes below from-SIDE/, the model of what its user left kept in model_path (and the files'
    modes beside it); harsh: also two items swapped through a third name, items replaced by one of the
    other kind under the same name, modes changed, links, and names in two Unicode spellings."""
    rnd = random.Random(seed)
    u = User(root, side, staging, journal, rnd, tag)
    ns = "from-" + side
    model = load(model_path, {})
    modes_path = model_path.replace("model-", "modes-")
    mode = load(modes_path, {})
    def track(rel):
        mode[rel] = stat.S_IMODE(os.lstat(os.path.join(root, rel)).st_mode)
    def put(rel, d):
        """What a write left at rel, in the model."""
        if d != UNCHANGED:
            model[rel] = d
            track(rel)
    def moved(src, dst):
        for p in [p for p in mode if p == src or p.startswith(src + "/")]:
            mode[dst + p[len(src):]] = mode.pop(p)
    def dropped(src):
        for p in [p for p in mode if p == src or p.startswith(src + "/")]:
            del mode[p]
    def word():
        return "caf" + rnd.choice(E_FORMS) if harsh and rnd.random() < 0.2 else ""
    for _ in range(count):
        items = sorted(model)
        files = [p for p in items if not model[p].startswith("L:")]
        big = len(files) > 120
        ops = [("create", 30), ("edit", 25), ("delete", 25 if big else 10), ("recreate", 10),
               ("rename", 10), ("rename-dir", 6), ("delete-dir", 6 if big else 2)]
        if harsh:
            ops += [("swap", 4), ("file-to-dir", 3), ("dir-to-file", 3), ("editor-save", 5), ("link", 3),
                    ("respell", 4), ("stream", 3), ("mkdir", 3)]
            if os.environ.get("SOAK_NO_CHMOD") != "1":
                ops.append(("chmod", 6))
        if not files:
            ops = [("create", 1)]
        op = rnd.choices([o for o, _ in ops], [w for _, w in ops])[0]
        # An agent that put back something of the other kind where its user left a file or a folder
        # shows in the verdict; the user goes on.
        try:
            if op == "create":
                dirs = dirs_below(root, ns)
                parent = rnd.choice(dirs)
                if rnd.random() < 0.15 and parent.count("/") < 3:
                    u.seq += 1
                    parent = os.path.join(parent, "d%s%s%d" % (word(), tag, u.seq))
                u.seq += 1
                rel = os.path.join(parent, "n%s%s-%d.bin" % (word(), tag, u.seq))
                put(rel, u.write(rel, u.bytes_of(u.size())))
            elif op == "edit":
                rel = rnd.choice(files)
                path = os.path.join(root, rel)
                old = os.path.getsize(path) if os.path.exists(path) else None
                if old is not None and rnd.random() < 0.3:
                    extra = u.bytes_of(rnd.randint(1, 20000))
                    whole = append(path, extra)
                    model[rel] = digest(path)
                    u.log("append", rel, str(len(extra)), model[rel], *([] if whole else ["no-room"]))
                    track(rel)
                else:
                    put(rel, u.write(rel, u.bytes_of(u.size(old))))
            elif op == "delete":
                rel = rnd.choice(items)
                u.delete(model, rel)
                dropped(rel)
            elif op == "recreate":
                rel = rnd.choice(files)
                path = os.path.join(root, rel)
                old = os.path.getsize(path) if os.path.exists(path) else None
                try:
                    os.unlink(path)
                except FileNotFoundError:
                    pass
                u.log("delete", rel)
                time.sleep(rnd.choice([0, 0.2, 1.2]))
                put(rel, u.write(rel, u.bytes_of(u.size(old)), "inplace"))
            elif op == "rename":
                rel = rnd.choice(items)
                parent = rnd.choice(dirs_below(root, ns)) if rnd.random() < 0.5 else os.path.dirname(rel)
                u.seq += 1
                dst = os.path.join(parent, "m%s%s-%d.bin" % (word(), tag, u.seq))
                try:
                    os.rename(os.path.join(root, rel), os.path.join(root, dst))
                except FileNotFoundError:
                    continue
                model[dst] = model.pop(rel)
                moved(rel, dst)
                u.log("rename", rel, dst)
            elif op == "respell":
                # A name renamed into the other spelling of its accented letter, a file's or a folder's.
                cands = [p for p in items + dirs_below(root, ns) if any(e in os.path.basename(p) for e in E_FORMS)]
                if not cands:
                    continue
                rel = rnd.choice(cands)
                base = os.path.basename(rel)
                have = E_FORMS[0] if E_FORMS[0] in base else E_FORMS[1]
                dst = os.path.join(os.path.dirname(rel), base.replace(have, E_FORMS[1 - E_FORMS.index(have)]))
                try:
                    os.rename(os.path.join(root, rel), os.path.join(root, dst))
                except FileNotFoundError:
                    continue
                for p in [p for p in model if p == rel or p.startswith(rel + "/")]:
                    model[dst + p[len(rel):]] = model.pop(p)
                moved(rel, dst)
                u.log("rename", rel, dst)
            elif op == "stream":
                # As a log is written: small appends over a second or two.
                rel = rnd.choice(files)
                path = os.path.join(root, rel)
                if not os.path.isfile(path):
                    continue
                whole = True
                for _ in range(rnd.randint(5, 20)):
                    whole = append(path, u.bytes_of(rnd.randint(1, 3000)))
                    if not whole:
                        break
                    time.sleep(rnd.uniform(0.02, 0.2))
                model[rel] = digest(path)
                track(rel)
                u.log("stream", rel, model[rel], *([] if whole else ["no-room"]))
            elif op == "mkdir":
                # An empty folder; the verdict compares folders by kind on every side.
                u.seq += 1
                parent = rnd.choice(dirs_below(root, ns))
                rel = os.path.join(parent, "e%s%s-%d" % (word(), tag, u.seq))
                os.makedirs(os.path.join(root, rel), exist_ok=True)
                u.log("mkdir", rel)
            elif op == "chmod":
                rel = rnd.choice(files)
                m = rnd.choice([m for m in MODES if m != mode.get(rel)])
                try:
                    os.chmod(os.path.join(root, rel), m)
                except FileNotFoundError:
                    continue
                mode[rel] = m
                u.log("chmod", rel, oct(m))
            elif op == "link":
                # A link beside a file, to it or to a name nothing holds.
                near = rnd.choice(files)
                u.seq += 1
                rel = os.path.join(os.path.dirname(near), "l%s-%d" % (tag, u.seq))
                target = os.path.basename(near) if rnd.random() < 0.7 else "nothing-%d" % u.seq
                os.symlink(target, os.path.join(root, rel))
                model[rel] = "L:" + target
                u.log("link", rel, target)
            elif op == "swap":
                a, b = rnd.sample(files, 2) if len(files) >= 2 else (None, None)
                if a is None or a.startswith(b + "/") or b.startswith(a + "/"):
                    continue
                u.seq += 1
                tmp = os.path.join(os.path.dirname(a), "t%s-%d.bin" % (tag, u.seq))
                try:
                    os.rename(os.path.join(root, a), os.path.join(root, tmp))
                    os.rename(os.path.join(root, b), os.path.join(root, a))
                    os.rename(os.path.join(root, tmp), os.path.join(root, b))
                except FileNotFoundError:
                    continue
                model[a], model[b] = model[b], model[a]
                mode[a], mode[b] = mode.get(b), mode.get(a)
                u.log("swap", a, b)
            elif op == "editor-save":
                # As editors that keep a backup save: the old file renamed aside, the new one written, the backup gone.
                rel = rnd.choice(files)
                path = os.path.join(root, rel)
                try:
                    old = os.path.getsize(path)
                    os.rename(path, path + "~")
                except FileNotFoundError:
                    continue
                put(rel, u.write(rel, u.bytes_of(u.size(old)), "inplace"))
                time.sleep(rnd.choice([0, 0, 0.05]))
                os.unlink(path + "~")
                u.log("editor-save", rel)
            elif op == "file-to-dir":
                rel = rnd.choice(files)
                u.delete(model, rel)
                dropped(rel)
                time.sleep(rnd.choice([0, 0.2, 1.2]))
                u.seq += 1
                inner = os.path.join(rel, "k%s-%d.bin" % (tag, u.seq))
                put(inner, u.write(inner, u.bytes_of(u.size()), "inplace"))
            elif op == "dir-to-file":
                dirs = [d for d in dirs_below(root, ns) if d != ns]
                src = rnd.choice(dirs) if dirs else None
                inside = [p for p in model if src and p.startswith(src + "/")]
                if src is None or len(inside) > 12:
                    continue
                shutil.rmtree(os.path.join(root, src), ignore_errors=True)
                for p in inside:
                    del model[p]
                dropped(src)
                u.log("delete-dir", src, str(len(inside)))
                time.sleep(rnd.choice([0, 0.2, 1.2]))
                put(src, u.write(src, u.bytes_of(u.size()), "inplace"))
            elif op in ("rename-dir", "delete-dir"):
                dirs = [d for d in dirs_below(root, ns) if d != ns]
                if not dirs:
                    continue
                src = rnd.choice(dirs)
                inside = [p for p in model if p.startswith(src + "/")]
                if op == "delete-dir":
                    if len(inside) > 12:
                        continue
                    shutil.rmtree(os.path.join(root, src), ignore_errors=True)
                    for p in inside:
                        del model[p]
                    dropped(src)
                    u.log("delete-dir", src, str(len(inside)))
                else:
                    parents = [d for d in dirs_below(root, ns) if d != src and not d.startswith(src + "/")]
                    u.seq += 1
                    dst = os.path.join(rnd.choice(parents), "r%s%s%d" % (word(), tag, u.seq))
                    os.rename(os.path.join(root, src), os.path.join(root, dst))
                    for p in inside:
                        model[dst + p[len(src):]] = model.pop(p)
                    moved(src, dst)
                    u.log("rename-dir", src, dst, str(len(inside)))
        except (IsADirectoryError, NotADirectoryError) as e:
            u.log("failed", op, str(e.filename))
    store(model_path, model)
    store(modes_path, {p: m for p, m in mode.items() if p in model and m is not None})

def spelled(root, rel, rnd):
    """rel as a user below root writes it: each name as that disk spells it where it holds one in either
    Unicode form (users open what they see), else in a form drawn at random."""
    out, cur = [], root
    for part in rel.split("/"):
        try:
            name = next((n for n in os.listdir(cur) if nfc(n) == nfc(part)), None)
        except (FileNotFoundError, NotADirectoryError):
            name = None
        if name is None:
            name = rnd.choice([nfc(part), unicodedata.normalize("NFD", part)])
        out.append(name)
        cur = os.path.join(cur, name)
    return "/".join(out)

def root_of(work, side):
    return os.path.join(work, side.upper())

def shared(work, staging, journal, seed, count, tag, written_path, sides, harsh=False):
    """count paths below both/ that the users of sides write at about the same time; harsh: also folders
    renamed while other users write into them, and files written again while other agents download them."""
    rnd = random.Random(seed)
    users = {s: User(root_of(work, s), s, staging, journal, rnd, tag) for s in sides}
    written = load(written_path, {})   # "path side" -> digest of that user's last write, or None
    existing = sorted(p for p, (k, _) in walk(users[sides[0]].root).items() if k == "f" and p.startswith("both/"))
    if harsh:
        renamed_dirs(users, written, rnd, tag)
        if len(sides) >= 2:
            written_while_downloading(users, written, rnd, tag)
    # Names with an accented letter, which each user may spell in another Unicode form.
    word = lambda: "caf\u00e9" if harsh and rnd.random() < 0.2 else ""
    for i in range(count):
        if existing and rnd.random() < 0.4:
            name = rnd.choice(existing)
        elif harsh and rnd.random() < 0.4:
            name = "both/d%s%s-%d/s%s-%d.bin" % (word(), tag, rnd.randint(0, 1), tag, i)
        else:
            name = "both/s%s%s-%d.bin" % (word(), tag, i)
        order = list(sides)
        rnd.shuffle(order)
        deleter = rnd.choice(order) if len(order) >= 2 and rnd.random() < 0.15 else None
        for side in order:
            u = users[side]
            rel = spelled(u.root, name, rnd)
            path = os.path.join(u.root, rel)
            # What the user replaces or deletes here is no longer to be kept when it is the user's own
            # last write, at this path or at one a folder's rename took it from.
            before = dict(written)
            superseded(written, side, path)
            if side == deleter and os.path.exists(path):
                os.unlink(path)
                u.log("delete", rel)
                written[rel + " " + side] = None
            else:
                old = os.path.getsize(path) if os.path.exists(path) else None
                n = u.size(old)
                d = u.write(rel, u.bytes_of(max(n, 64)))
                if d == UNCHANGED:
                    written.clear()
                    written.update(before)
                else:
                    written[rel + " " + side] = d
    store(written_path, written)

def superseded(written, side, path):
    """Forgets side's earlier writes whose bytes path holds now: its user writes over them."""
    try:
        now = digest(path) if os.path.isfile(path) else None
    except OSError:
        now = None
    if now is None:
        return
    for key, d in list(written.items()):
        if d == now and key.endswith(" " + side):
            written[key] = None

def renamed_dirs(users, written, rnd, tag):
    """A user renames a folder below both/ with its files, while another user writes a file into it."""
    sides = list(users)
    renamer = rnd.choice(sides)
    root = users[renamer].root
    dirs = [d for d in dirs_below(root, "both") if d != "both" and os.path.isdir(os.path.join(root, d))]
    if not dirs:
        return
    src = rnd.choice(dirs)
    dst = os.path.join("both", "r%s-%d" % (tag, rnd.randint(0, 1 << 30)))
    try:
        os.rename(os.path.join(root, src), os.path.join(root, dst))
    except OSError:
        return
    users[renamer].log("rename-dir", src, dst)
    writers = [s for s in sides if s != renamer] or [renamer]
    w = rnd.choice(writers)
    rel = spelled(users[w].root, os.path.join(src, "w%s-%d.bin" % (tag, rnd.randint(0, 1 << 30))), rnd)
    d = users[w].write(rel, users[w].bytes_of(rnd.randint(64, 200000)))
    if d != UNCHANGED:
        written[rel + " " + w] = d

def written_while_downloading(users, written, rnd, tag):
    """A user writes a large file; a moment later, while the other agents may be downloading it,
    another user writes that path again (whole, or an append to what the agent left there)."""
    first, second = rnd.sample(list(users), 2)
    rel = "both/b%s%s-%d.bin" % ("caf\u00e9" if rnd.random() < 0.2 else "", tag, rnd.randint(0, 1 << 30))
    rel = spelled(users[first].root, rel, rnd)
    d = users[first].write(rel, users[first].bytes_of(rnd.randint(2 << 20, 16 << 20)))
    if d != UNCHANGED:
        written[rel + " " + first] = d
    time.sleep(rnd.uniform(0.3, 3.0))
    u = users[second]
    rel = spelled(u.root, rel, rnd)
    path = os.path.join(u.root, rel)
    before = dict(written)
    superseded(written, second, path)
    if os.path.exists(path) and rnd.random() < 0.5:
        extra = u.bytes_of(rnd.randint(1, 100000))
        whole = append(path, extra)
        written[rel + " " + second] = digest(path)
        u.log("append", rel, str(len(extra)), written[rel + " " + second], *([] if whole else ["no-room"]))
    else:
        d = u.write(rel, u.bytes_of(rnd.randint(64, 4 << 20)))
        if d == UNCHANGED:
            written.clear()
            written.update(before)
        else:
            written[rel + " " + second] = d

def read_only_secret(secret):
    """The read-only text of a read-write secret "A" + 32 Base32 characters: "B" and the SHA-1 of the public key
    of the folder's key pair, whose seed is the secret's bytes zero-extended to 32."""
    import base64
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    seed = base64.b32decode(secret[1:]).ljust(32, b"\0")
    public = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes_raw()
    return "B" + base64.b32encode(hashlib.sha1(public).digest()).decode()

def ronly(root, side, state_path, staging, journal, seed, count, tag):
    """count changes of a read-only agent's user to what it holds: edits, appends, deletions and renames of its
    files, new files (named RO-...). The state keeps, by composed path, the user's last change there (its digest,
    or None for a removal), the paths of its new files (those it still has, and every one it made) and every digest
    it wrote."""
    rnd = random.Random(seed)
    u = User(root, side, staging, journal, rnd, tag)
    st = load(state_path, {"last": {}, "created": [], "made": [], "digests": []})
    created, made, digests = set(st["created"]), set(st["made"]), set(st["digests"])
    for _ in range(count):
        files = sorted(p for p, (k, _) in walk(root).items() if k == "f" and ".!sync" not in p)
        op = rnd.choices(["create", "edit", "append", "delete", "rename"], [30, 25, 10, 20, 15])[0] if files else "create"
        try:
            if op == "create":
                dirs = [d for d in dirs_below(root, "") if ".sync" not in d.split("/") and ".!sync" not in d] or [""]
                parent = rnd.choice(dirs)
                u.seq += 1
                if rnd.random() < 0.15:
                    parent = os.path.join(parent, "RO-%s-%s-%d" % (side, tag, u.seq))
                rel = os.path.normpath(os.path.join(parent, "RO-%s-%s-%d.bin" % (side, tag, u.seq)))
                d = u.write(rel, u.bytes_of(u.size()))
                if d == UNCHANGED:
                    continue
                st["last"][nfc(rel)] = d
                created.add(nfc(rel))
                made.add(nfc(rel))
                digests.add(d)
            elif op in ("edit", "append"):
                rel = rnd.choice(files)
                path = os.path.join(root, rel)
                if op == "append":
                    whole = append(path, u.bytes_of(rnd.randint(1, 20000)))
                    d = digest(path)
                    u.log("ro-append", rel, d, *([] if whole else ["no-room"]))
                else:
                    d = u.write(rel, u.bytes_of(u.size(os.path.getsize(path))))
                    if d == UNCHANGED:
                        continue
                st["last"][nfc(rel)] = d
                digests.add(d)
            elif op == "delete":
                rel = rnd.choice(files)
                os.unlink(os.path.join(root, rel))
                st["last"][nfc(rel)] = None
                created.discard(nfc(rel))
                u.log("ro-delete", rel)
            else:
                rel = rnd.choice(files)
                u.seq += 1
                dst = os.path.join(os.path.dirname(rel), "RO-%s-%s-%d.bin" % (side, tag, u.seq))
                d = digest(os.path.join(root, rel))
                os.rename(os.path.join(root, rel), os.path.join(root, dst))
                st["last"][nfc(rel)] = None
                created.discard(nfc(rel))
                st["last"][nfc(dst)] = d
                created.add(nfc(dst))
                made.add(nfc(dst))
                u.log("ro-rename", rel, dst)
        except (FileNotFoundError, IsADirectoryError, NotADirectoryError) as e:
            # The agent moved the file meanwhile; the user goes on.
            u.log("failed", op, str(e.filename))
    st["created"], st["made"], st["digests"] = sorted(created), sorted(made), sorted(digests)
    store(state_path, st)

def held_apart(work, side):
    """The folders a read-only agent's log last marked invalidated: its user's files kept them when the others
    removed them, and such a folder stays as its user left it, whatever the others put there later, until the
    folder itself goes (its user's files going from it leave the mark)."""
    root, state = root_of(work, side), {}
    # The agent names its folder as its settings do: on a volume of its own, by the path the link leads to.
    marker = re.compile(r'\(R/O\): Set invalidate to ([01]) for entry "(?:%s|%s)/([^"]*)"' % (
        re.escape(root), re.escape(os.path.realpath(root))))
    logs = glob.glob(os.path.join(work, "home-" + side.upper(), "storage", "sync.log*"))
    for log in sorted(logs, key=os.path.getmtime):
        with open(log, errors="replace") as f:
            for line in f:
                m = marker.search(line)
                if m:
                    state[nfc(m.group(2))] = m.group(1) == "1"
    return {p for p, on in state.items() if on and os.path.isdir(os.path.join(root, p))}

def read_only_faults(work, sides, ro):
    """What a read-only agent's tree breaks of its rules against the read-write sides' tree, as lines; ro maps a
    read-only side to its overwrite mode."""
    out = []
    if not ro:
        return out
    first = root_of(work, sides[0])
    tree = {nfc(p): k for p, (k, _) in walk(first).items()}
    cont = {nfc(p): d for p, d in contents(first).items()}
    perm = {nfc(p): m for p, m in modes(first).items()}
    rw_live = set().union(*(set(contents(root_of(work, s)).values()) for s in sides))
    rw_arch = set().union(*(archived(root_of(work, s)) for s in sides))
    rw_names = set().union(*({nfc(p) for p in walk(root_of(work, s))} for s in sides))
    for side, mode in ro.items():
        root = root_of(work, side)
        st = load(os.path.join(work, "ro-%s.json" % side), {"last": {}, "created": [], "made": [], "digests": []})
        last, created = st["last"], set(st["created"])
        # An empty file's digest is anyone's: a read-write user's empty file is not the read-only user's.
        sent = (set(st["digests"]) - {hashlib.sha256(b"").hexdigest()[:20]}) & (rw_live | rw_arch)
        out += ["sent: %s wrote %s, which a read-write agent holds" % (side, d) for d in sorted(sent)]
        out += ["sent: %s made %s, which a read-write agent holds" % (side, p) for p in sorted(set(st["made"]) & rw_names)]
        mine = {nfc(p): k for p, (k, _) in walk(root).items()}
        mcont = {nfc(p): d for p, d in contents(root).items()}
        mperm = {nfc(p): m for p, m in modes(root).items()}
        march = archived(root)
        # The user's files keep the folders they lie in.
        kept = {p for p, d in last.items() if d is not None}
        holders = {"/".join(p.split("/")[:i]) for p in kept for i in range(1, p.count("/") + 1)}
        apart = held_apart(work, side) if mode == 0 else set()
        def theirs(p):
            return (tree.get(p), cont.get(p), perm.get(p))
        def ours(p):
            return (mine.get(p), mcont.get(p), mperm.get(p) if p in tree else None)
        for p in sorted(set(tree) | set(mine)):
            if ".!sync" in p:
                out.append("partial: %s %s" % (side, p))
            elif p in last:
                d = last[p]
                if p in created:
                    if mcont.get(p) != d:
                        out.append("own-lost: %s %s (has %s, user made %s)" % (side, p, mcont.get(p), d))
                elif d is None or mode != 0:
                    # Removed by the user (or changed where the folder's version wins): the folder's version, or
                    # nothing where the others removed it too.
                    if ours(p)[:2] != theirs(p)[:2] and not (mode == 0 and p not in mine) and \
                            not (p not in tree and mcont.get(p) == d):
                        out.append("not-restored: %s %s (has %s, folder %s; user left %s)" % (
                            side, p, mcont.get(p), cont.get(p), d))
                elif mcont.get(p) != d and d not in march:
                    out.append("change-lost: %s %s (has %s, user left %s, folder %s)" % (
                        side, p, mcont.get(p), d, cont.get(p)))
            elif p in holders and mine.get(p) == "d":
                continue
            elif mine.get(p) == "d" and p not in tree and os.path.basename(p).startswith("RO-%s-" % side):
                # A folder the user made for a new file stays the user's when the file goes.
                continue
            elif p in apart or any(p.startswith(h + "/") for h in apart):
                # Emptied of its user's files while the agent was down, such a folder stays, the agent's own.
                continue
            elif ours(p) != theirs(p):
                out.append("differ: %s %s (has %s, folder %s)" % (side, p, ours(p), theirs(p)))
    return out

def damage(storage, seed):
    """Truncates or corrupts one of a stopped agent's own files; prints what it did."""
    rnd = random.Random(seed)
    names = sorted(n for n in os.listdir(storage) if os.path.isfile(os.path.join(storage, n)) and
                   (n.endswith((".db", ".db-wal", ".db-applied")) or n.startswith(("sync.dat", "settings.dat")) or
                    n == "sync.peerid"))
    if not names:
        return
    name = rnd.choice(names)
    path = os.path.join(storage, name)
    size = os.path.getsize(path)
    how = rnd.choice(["emptied", "truncated", "corrupted"])
    if how == "emptied":
        os.truncate(path, 0)
    elif how == "truncated":
        os.truncate(path, rnd.randint(0, max(0, size - 1)))
    else:
        with open(path, "r+b") as f:
            n = min(size, rnd.choice([16, 512, 4096]))
            f.seek(rnd.randint(0, max(0, size - n)))
            f.write(os.urandom(n))
    print("%s %s (%d bytes)" % (how, name, size))

def fill(volume, leave):
    """A program beside the folders takes the volume's free bytes but about leave of them (all when leave is 0);
    prints how large its file is then."""
    path = os.path.join(volume, "filler")
    st = os.statvfs(volume)
    want = max(0, st.f_bavail * st.f_frsize - leave)
    chunk = b"f" * (1 << 20)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        size = len(chunk)
        while size and (want > 0 or leave == 0):
            try:
                while want > 0 or leave == 0:
                    want -= os.write(fd, chunk[:min(size, want) if want > 0 else size])
            except OSError as e:
                if not no_room(e):
                    raise
                size //= 2
    finally:
        os.close(fd)
    print(os.path.getsize(path))

def read_only_sides(text):
    """"c0 d1" -> {"c": 0, "d": 1}: the read-only sides and their overwrite modes."""
    return {w[0]: int(w[1:]) for w in text.split()}

def settled(work, sides, ro_text=""):
    """Prints a fingerprint when every read-write side shows the same names, kinds and sizes, no partial, and the
    read-only sides break none of their rules."""
    ro = read_only_sides(ro_text)
    try:
        if read_only_faults(work, sides, ro):
            sys.exit(1)
    except OSError:
        # A file the agent moved while it was read: not settled yet.
        sys.exit(1)
    trees = {side: walk(root_of(work, side)) for side in sides}
    # Peers hold an accented name composed whatever spelling its user gave it.
    def shape(t):
        return {nfc(p): (k, s.st_size if s else 0, s.st_mode if s else 0) for p, (k, s) in t.items()}
    first = shape(trees[sides[0]])
    if any(".!sync" in p for t in trees.values() for p in t) or any(shape(t) != first for t in trees.values()):
        sys.exit(1)
    if any(twins(t) for t in trees.values()):
        sys.exit(1)
    fp = hashlib.sha256(json.dumps([sorted(
        [p, k, s.st_size if s else 0, s.st_mtime_ns if s else 0, side] for p, (k, s) in trees[side].items())
        for side in sides]).encode())
    print(fp.hexdigest() + "".join(str(len(walk(root_of(work, side)))) for side in ro))

def gone_paths(journal, gone_path):
    """Paths a user deleted or renamed away, in this round's journal or an earlier one's, composed:
    a name the user spelled decomposed comes back from a peer composed."""
    gone = set(load(gone_path, []))
    with open(journal) as f:
        for line in f:
            w = line.split()
            if len(w) >= 4 and w[2] in ("delete", "rename", "delete-dir", "rename-dir"):
                gone.add(nfc(w[3]))
    store(gone_path, sorted(gone))
    return gone

def check(work, sides, written_path, journal, gone_path, ro_text=""):
    """The verdict: counts on stdout, the details on stderr; the models are reset to what is live."""
    ro = read_only_sides(ro_text)
    roots = {side: root_of(work, side) for side in sides}
    # A file the agent moves while it is read (its archive's upkeep, a late step): read all again.
    for attempt in range(10):
        try:
            ro_faults = read_only_faults(work, sides, ro)
            trees = {side: walk(root) for side, root in roots.items()}
            conts = {side: contents(root) for side, root in roots.items()}
            perms = {side: modes(root) for side, root in roots.items()}
            arch = set().union(*(archived(root) for root in roots.values()))
            break
        except OSError:
            if attempt == 9:
                raise
            time.sleep(1)
    # Where the folder's version wins, what the user changed in the folder's files is undone now.
    for side, mode in ro.items():
        st_path = os.path.join(work, "ro-%s.json" % side)
        st = load(st_path, None)
        if st and mode != 0 and not ro_faults:
            st["last"] = {p: d for p, d in st["last"].items() if p in st["created"]}
            store(st_path, st)
    # Across sides names compare composed: peers hold an accented name composed.
    kinds = {side: {nfc(p): k for p, (k, _) in t.items()} for side, t in trees.items()}
    nconts = {side: {nfc(p): d for p, d in c.items()} for side, c in conts.items()}
    nperms = {side: {nfc(p): m for p, m in c.items()} for side, c in perms.items()}
    paths = set().union(*kinds.values())
    first = sides[0]
    differ = sorted(p for p in paths if any(kinds[s].get(p) != kinds[first].get(p) or
                                            nconts[s].get(p) != nconts[first].get(p) or
                                            nperms[s].get(p) != nperms[first].get(p) for s in sides))
    # Two spellings of one name on a disk hide each other in the composed maps above.
    differ += ["%s (spelled two ways on %s's disk)" % (p, side.upper()) for side, t in trees.items() for p in twins(t)]
    partial = sorted(p for p in paths if ".!sync" in p)
    live = set().union(*(set(c.values()) for c in conts.values()))
    lost, wrong, extra, back = [], [], [], []
    gone = gone_paths(journal, gone_path)
    def was_gone(p):
        parts = nfc(p).split("/")
        return any("/".join(parts[:i]) in gone for i in range(1, len(parts) + 1))
    for side in sides:
        ns, ours = "from-%s/" % side, conts[side]
        model_path = os.path.join(work, "model-%s.json" % side)
        model = load(model_path, {})
        modes_path = os.path.join(work, "modes-%s.json" % side)
        mode = load(modes_path, {})
        for p, d in sorted(model.items()):
            if p not in ours:
                lost.append("%s (missing; %s)" % (p, "archived" if d in arch else "nowhere"))
            elif ours[p] != d:
                wrong.append("%s (has %s, user left %s; %s)" % (p, ours[p], d, "archived" if d in arch else
                                                               "kept elsewhere" if d in live else "nowhere"))
            elif p in mode and perms[side].get(p) != mode[p]:
                wrong.append("%s (mode %s, user left %s)" % (p, oct(perms[side].get(p) or 0), oct(mode[p])))
        for p in sorted(p for p in ours if p.startswith(ns) and p not in model):
            (back if was_gone(p) else extra).append(p)
        store(model_path, {p: d for p, d in ours.items() if p.startswith(ns)})
        store(modes_path, {p: m for p, m in perms[side].items() if p.startswith(ns)})
    written = load(written_path, {})
    shared_kept = 0
    # An empty version holds no bytes to lose: a direct placement of a peer's version deletes it unarchived.
    empty = hashlib.sha256(b"").hexdigest()[:20]
    for key, d in sorted(written.items()):
        if d is None:
            continue
        if d in live or d in arch or d == empty:
            shared_kept += 1
        else:
            lost.append("%s (last write of %s, %s, is nowhere)" % (key.split(" ")[0], key.split(" ")[1], d))
    store(written_path, {})
    print(len(differ), len(partial), len(lost), len(wrong), len(extra), len(back), shared_kept, len(ro_faults))
    for name, items in (("differ", differ), ("partial", partial), ("lost", lost), ("wrong", wrong), ("extra", extra),
                        ("resurrected", back), ("read-only", ro_faults)):
        for p in items[:20]:
            print("  %s: %s" % (name, p), file=sys.stderr)

cmd = sys.argv[1]
if cmd == "ports":        # ports COUNT
    held = []
    for _ in range(int(sys.argv[2])):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        held.append(s)
    print(" ".join(str(s.getsockname()[1]) for s in held))
elif cmd == "own":        # own ROOT SIDE MODEL STAGING JOURNAL SEED COUNT TAG [HARSH]
    own(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], int(sys.argv[7]), int(sys.argv[8]), sys.argv[9],
        len(sys.argv) > 10 and sys.argv[10] == "1")
elif cmd == "shared":     # shared WORK STAGING JOURNAL SEED COUNT TAG WRITTEN SIDES [HARSH]
    shared(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]), sys.argv[7], sys.argv[8],
           sys.argv[9], len(sys.argv) > 10 and sys.argv[10] == "1")
elif cmd == "damage":     # damage STORAGE SEED
    damage(sys.argv[2], int(sys.argv[3]))
elif cmd == "ronly":      # ronly ROOT SIDE STATE STAGING JOURNAL SEED COUNT TAG
    ronly(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], int(sys.argv[7]), int(sys.argv[8]),
          sys.argv[9])
elif cmd == "fill":       # fill VOLUME LEAVE
    fill(sys.argv[2], int(sys.argv[3]))
elif cmd == "ro-secret":  # ro-secret SECRET
    print(read_only_secret(sys.argv[2]))
elif cmd == "ro-config":  # ro-config CONFIG SECRET OVERWRITE: the shared folder made read-only
    with open(sys.argv[2]) as f:
        config = json.load(f)
    folder = config["shared_folders"][0]
    folder["secret"] = sys.argv[3]
    if sys.argv[4] != "0":
        folder["overwrite_changes"] = int(sys.argv[4])
    with open(sys.argv[2], "w") as f:
        json.dump(config, f, indent=1)
elif cmd == "settled":    # settled WORK SIDES [READ_ONLY]
    settled(*sys.argv[2:5])
elif cmd == "check":      # check WORK SIDES WRITTEN JOURNAL GONE [READ_ONLY]
    check(*sys.argv[2:8])
elif cmd == "summary":    # summary SECONDS... : the times to converge of the rounds that did
    t = sorted(float(x) for x in sys.argv[2:])
    if t:
        q = lambda f: t[min(len(t) - 1, int(f * len(t)))]
        print("converged in: median %ds, 90%% %ds, max %ds; within 20 s %d of %d (%d%%)" % (
            q(0.5), q(0.9), t[-1], sum(1 for x in t if x <= 20), len(t), 100 * sum(1 for x in t if x <= 20) // len(t)))
PY
soak() { python3 "$work/soak.py" "$@"; }

. "$(dirname "$0")/loopback-agent-config.sh"
read -r -a ports < <(soak ports "$count")
secret="A$(LC_ALL=C tr -dc 'A-Z2-7' </dev/urandom 2>/dev/null | head -c 32 || true)"
mkdir -p "$work/staging"
# A full agent's volume holds its folder, its home with the storage folder, its
# user's staging folder and, now and then, a filler; the usual paths lead there.
# It starts with room for the first rounds and grows with the tree.
vol_start=$((384 << 20))
declare -A dir=() home=() filled=()
for n in "${names[@]}"; do
  dir[$n]="$work/$n" home[$n]="$work/home-$n"
  case " $full " in
    *" $n "*)
      mkdir "$work/vol-$n"
      mount -t tmpfs -o "size=$vol_start,mode=0755" "soak-full-$n" "$work/vol-$n"
      mounted+=("$work/vol-$n")
      dir[$n]="$work/vol-$n/$n" home[$n]="$work/vol-$n/home-$n"
      mkdir -p "${dir[$n]}" "${home[$n]}" "$work/vol-$n/staging"
      ln -s "vol-$n/$n" "$work/$n"
      ln -s "vol-$n/home-$n" "$work/home-$n"
      ln -s "../vol-$n/staging" "$work/staging/${n,,}"
      ;;
    *) mkdir -p "$work/staging/${n,,}" ;;
  esac
done
# The agents tell each other their state every two seconds instead of ten:
# shorter rounds, the same code.
extra='"state_notify_interval": 2,'
if [ -n "${SOAK_TRANSPORT:-}" ]; then
  transports=${SOAK_TRANSPORT//,/;}
  case "$transports" in *[!a-z0-9_\;]*) echo "SOAK_TRANSPORT lists transports by name: $SOAK_TRANSPORT" >&2; exit 2 ;; esac
  extra+=" \"tunnel_protocols\": \"$transports\","
fi
declare -A port=()
for i in "${!names[@]}"; do port[${names[$i]}]=${ports[$i]}; done
for n in "${names[@]}"; do
  mkdir -p "$work/$n" "$work/home-$n/storage"
  others=""
  for m in "${names[@]}"; do [ "$m" = "$n" ] || others+=" ${port[$m]}"; done
  write_loopback_config "$work/agent-$n.json" "soak-$n" "${home[$n]}/storage" "${port[$n]}" "$others" "$secret" \
    "${dir[$n]}" "$extra"
  for r in $ro; do
    [ "${r:0:1}" = "${n,,}" ] && soak ro-config "$work/agent-$n.json" "$(soak ro-secret "$secret")" "${r:1}"
  done
done
journal="$work/journal.log"

# ended_at_start NAME: says why, and with -s keeps its output, its storage
# folder and the users' journal (the work folder goes at exit).
ended_at_start() {
  echo "agent $1 ended at start:" >&2
  tail -n 5 "$work/agent-$1.out" | sed 's/^/  /' >&2
  if [ -n "$save" ]; then
    local dest="$save/ended-$1"
    mkdir -p "$dest"
    cp -r "$work/agent-$1.out" "$work/home-$1/storage" "$dest/" 2>/dev/null || true
    cp "$journal" "$dest/" 2>/dev/null || true
    echo "  saved in $dest" >&2
  fi
}

# start NAME: starts the agent and waits until it has taken its storage folder.
start() {
  local name=$1 p
  HOME="${home[$name]}" setsid "$agent" --config "$work/agent-$name.json" >>"$work/agent-$name.out" 2>&1 &
  p=$!
  pid[$name]=$p
  for _ in $(seq 1 600); do
    kill -0 "$p" 2>/dev/null || { ended_at_start "$name"; exit 1; }
    [ "$(cat "$work/home-$name/storage/sync.pid" 2>/dev/null)" = "$p" ] && { echo "$(date +%s.%N) start $name $p" >>"$journal"; return 0; }
    sleep 0.05
  done
  echo "agent $name did not start" >&2
  exit 1
}
# kill9 NAME
kill9() {
  local p=${pid[$1]}
  unset "pid[$1]"
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  echo "$(date +%s.%N) kill $1 $p" >>"$journal"
}
# own SIDE COUNT: that side's user makes COUNT changes below from-SIDE/.
own() { soak own "$work/${1^^}" "$1" "$work/model-$1.json" "$work/staging" "$journal" "$RANDOM$RANDOM" "$2" "$tag" "$harsh"; }
# shared COUNT SIDES: the users of SIDES write the same paths below both/.
shared() { soak shared "$work" "$work/staging" "$journal" "$RANDOM$RANDOM" "$1" "$tag" "$work/written.json" "$2" "$harsh"; }
# ronly SIDE COUNT: a read-only side's user makes COUNT changes to what it holds.
ronly() { soak ronly "$work/${1^^}" "$1" "$work/ro-$1.json" "$work/staging" "$journal" "$RANDOM$RANDOM" "$2" "$tag"; }
is_ro() { case " $ro " in *" $1"[0-9]" "*) return 0 ;; esac; return 1; }
pause() { sleep "$(printf '%d.%03d' $((RANDOM % $1)) $((RANDOM % 1000)))"; }
is_full() { case " $full " in *" $1 "*) return 0 ;; esac; return 1; }
# grow NAME: at a round's start, room on NAME's volume for what the agent holds and
# the round's files, with some to spare: only a filler fills it.
grow() {
  local vol="$work/vol-$1" blocks free bsize used want
  read -r blocks free bsize < <(stat -f -c '%b %f %S' "$vol")
  used=$(((blocks - free) * bsize)) want=$(((blocks - free) * bsize * 3 / 2 + vol_start))
  if [ "$want" -gt $((blocks * bsize)) ]; then
    mount -o "remount,size=$want" "$vol"
    echo "$(date +%s.%N) grow $1 used $used size $want" >>"$journal"
  fi
}
# fill NAME WHEN: a program beside NAME's folder takes its volume's free bytes,
# now and then all but a few of them.
fill() {
  local leave=0 got
  [ $((RANDOM % 3)) -eq 0 ] && leave=$((RANDOM * 64))
  got=$(soak fill "$work/vol-$1" "$leave")
  filled[$1]=1
  fills+=" $1:$2"
  echo "$(date +%s.%N) fill $1 $2 filler $got leave $leave" >>"$journal"
}
# unfill NAME [part]: the filler goes, or gives back half of its bytes.
unfill() {
  local f="$work/vol-$1/filler"
  if [ "${2:-}" = part ]; then
    truncate -s $(($(stat -c %s "$f") / 2)) "$f"
    fills+=" $1:half"
  else
    rm -f "$f"
    unset "filled[$1]"
    fills+=" $1:freed"
  fi
  echo "$(date +%s.%N) unfill $1 ${2:-all}" >>"$journal"
}

for n in "${names[@]}"; do start "$n"; done
began_all=$SECONDS
converge_times="" total_back=0 back_rounds=0
total_ro=0 total_kills=0 bad_rounds=0 done_rounds=0 total_lost=0 total_wrong=0 total_extra=0 total_differ=0 total_shared=0 slow_rounds=0
for round in $(seq 1 "$rounds"); do
  if [ "$minutes" -gt 0 ] && [ $((SECONDS - began_all)) -ge $((minutes * 60)) ]; then break; fi
  echo "$(date +%s.%N) round $round" >>"$journal"
  kills="" fills=""
  for f in $full; do grow "$f"; done
  for step in $(seq 1 $((3 + RANDOM % 4))); do
    tag="r${round}s${step}"
    # Now and then a full agent's volume fills while it runs, or the filler gives
    # some or all of its room back before the round's end.
    for f in $full; do
      if [ -n "${filled[$f]:-}" ]; then
        case $((RANDOM % 6)) in 0) unfill "$f" ;; 1) unfill "$f" part ;; esac
      elif [ $((RANDOM % 5)) -eq 0 ]; then
        fill "$f" running
      fi
    done
    for side in $(echo "$sides" | fold -w1); do own "$side" $((RANDOM % 7)); done
    for r in $ro; do [ $((RANDOM % 3)) -eq 0 ] && ronly "${r:0:1}" $((1 + RANDOM % 3)); done
    [ $((RANDOM % 2)) -eq 0 ] && shared $((1 + RANDOM % 3)) "$sides"
    pause 4
    [ $((RANDOM % 10)) -lt 3 ] && continue
    # Now and then all at once, else one agent, or with more than two
    # agents sometimes two of them.
    victims=""
    case $((RANDOM % 10)) in
      0) victims="${names[*]}" ;;
      1) [ "$count" -gt 2 ] && victims="${names[RANDOM % count]} ${names[RANDOM % count]}" ;;
    esac
    [ -n "$victims" ] || victims=${names[RANDOM % count]}
    victims=$(echo "$victims" | tr ' ' '\n' | sort -u | tr '\n' ' ')
    for v in $victims; do
      # The volume filling as the agent is killed, amid its own writes.
      is_full "$v" && [ -z "${filled[$v]:-}" ] && [ $((RANDOM % 4)) -eq 0 ] && fill "$v" killed
      kill9 "$v"; kills+=" $v"; total_kills=$((total_kills + 1))
    done
    # While its agent is down, a user may change its side too.
    for v in $victims; do
      side=${v,,}
      tag="r${round}s${step}d"
      if is_full "$v"; then
        if [ -z "${filled[$v]:-}" ]; then
          [ $((RANDOM % 3)) -eq 0 ] && fill "$v" down
        elif [ $((RANDOM % 4)) -eq 0 ]; then
          unfill "$v"
        fi
      fi
      if is_ro "$side"; then
        [ $((RANDOM % 2)) -eq 0 ] && ronly "$side" $((1 + RANDOM % 3))
      else
        [ $((RANDOM % 2)) -eq 0 ] && own "$side" $((1 + RANDOM % 4))
        [ $((RANDOM % 3)) -eq 0 ] && shared $((1 + RANDOM % 2)) "$side"
      fi
      if [ "$harsh" = 1 ] && [ "${SOAK_NO_DAMAGE:-0}" != 1 ] && [ $((RANDOM % 3)) -eq 0 ]; then
        harm=$(soak damage "$work/home-$v/storage" "$RANDOM$RANDOM")
        echo "$(date +%s.%N) damage $v $harm" >>"$journal"
        kills+=" ($v: $harm)"
      fi
    done
    if [ "$harsh" = 1 ]; then
      tag="r${round}s${step}u"
      up=""
      for n in "${rw_names[@]}"; do case " $victims " in *" $n "*) ;; *) up+=${n,,} ;; esac; done
      for side in $(echo "$up" | fold -w1); do own "$side" $((RANDOM % 4)); done
      [ ${#up} -ge 2 ] && [ $((RANDOM % 2)) -eq 0 ] && shared 1 "$up"
    fi
    pause 2
    for v in $victims; do start "$v"; done
  done
  # Room again for the quiet phase.
  for f in $full; do [ -n "${filled[$f]:-}" ] && unfill "$f"; done
  # Undisturbed until idle.
  settle_began=$SECONDS last_fp="" same_since=0 idle=0
  while [ $((SECONDS - settle_began)) -lt "$idle_deadline" ]; do
    if fp=$(soak settled "$work" "$sides" "$ro"); then
      if [ "$fp" = "$last_fp" ]; then
        [ $((SECONDS - same_since)) -ge "$idle_hold" ] && { idle=1; break; }
      else
        last_fp=$fp same_since=$SECONDS
      fi
    else
      last_fp=""
    fi
    sleep 1
  done
  settle=$((SECONDS - settle_began))
  # Converged: the moment both sides last became equal and then held still.
  converge=$((same_since - settle_began))
  [ "$converge" -lt 0 ] && converge=0
  # A judge that fails says so with the round's logs kept, instead of ending the soak without a word.
  judge=0
  verdict=$(soak check "$work" "$sides" "$work/written.json" "$journal" "$work/gone.json" "$ro" 2>"$work/details") ||
    { judge=1 verdict="0 0 0 0 0 0 0 0"; echo "  judge failed (above)" >>"$work/details"; }
  read -r differ partial lost wrong extra back kept rofaults <<<"$verdict"
  # An agent that ended on its own after its start (it refused its damaged
  # files, or crashed) makes the round faulty under its own name.
  ended=0
  for n in "${names[@]}"; do
    if ! kill -0 "${pid[$n]}" 2>/dev/null; then
      ended=$((ended + 1))
      echo "  ended: agent $n ($(tail -n 1 "$work/agent-$n.out" 2>/dev/null))" >>"$work/details"
    fi
  done
  first=${rw_names[0]}
  files=$(find -H "$work/$first" -path "$work/$first/.sync" -prune -o -type f -print | wc -l)
  printf 'round %d: kills%s; %s after %ds; %d files; differ %d, partial %d, lost %d, wrong %d, resurrected %d, extra %d; both/ versions kept %d%s%s\n' \
    "$round" "${kills:- none}" "$([ $idle = 1 ] && echo "converged in ${converge}s" || echo 'NOT converged')" "$settle" \
    "$files" "$differ" "$partial" "$lost" "$wrong" "$back" "$extra" "$kept" "${ro:+; read-only faults $rofaults}" \
    "${full:+; volumes filled${fills:- never}}"
  [ $idle = 1 ] && converge_times+=" $converge"
  done_rounds=$round
  total_differ=$((total_differ + differ)) total_lost=$((total_lost + lost)) total_wrong=$((total_wrong + wrong))
  total_extra=$((total_extra + extra)) total_shared=$((total_shared + kept)) total_back=$((total_back + back))
  [ "$back" -gt 0 ] && back_rounds=$((back_rounds + 1))
  [ $idle = 1 ] || slow_rounds=$((slow_rounds + 1))
  faulty=0
  total_ro=$((total_ro + rofaults))
  if [ $idle = 0 ] || [ $((differ + partial + lost + wrong + extra + back + ended + rofaults + judge)) -ne 0 ]; then
    faulty=1
    bad_rounds=$((bad_rounds + 1))
    sed 's/^/ /' "$work/details"
  fi
  # A slow round's logs are kept too: they show what it waited for.
  if [ $faulty = 1 ] || [ "$converge" -gt "$slow_converge" ]; then
    if [ -n "$save" ]; then
      dest="$save/round-$round"
      mkdir -p "$dest"
      cp "$work/details" "$journal" "$dest/"
      cp "$work"/ro-*.json "$dest/" 2>/dev/null || true
      for s in "${names[@]}"; do
        mkdir -p "$dest/$s"
        cp "$work/home-$s/storage/"sync.log* "$dest/$s/" 2>/dev/null || true
        (cd "$work/$s" && find . -printf '%y %s %p\n' | sort -k3) >"$dest/$s/tree.txt"
      done
      echo "  saved in $dest"
    fi
  fi
  : >"$journal"
done
echo "rounds $done_rounds, kills $total_kills; rounds with a fault $bad_rounds (not converged $slow_rounds," \
  "with a resurrected file $back_rounds); differ $total_differ, lost $total_lost, wrong $total_wrong," \
  "resurrected $total_back, extra $total_extra; both/ versions kept $total_shared${ro:+; read-only faults $total_ro}"
# shellcheck disable=SC2086
soak summary $converge_times
[ "$bad_rounds" -eq 0 ]
