#!/usr/bin/env python3
"""Does vocrin share one model cache with the hub's own Python client
(huggingface_hub), both ways? A check a developer runs by hand: the project's
CI cannot install that client, so this is no CI test.

  bench/compat/hub_cache.py [--vocrin build/transcription/vocrin] [--hub V,V]
                            [--scratch DIR] [--rounds N] [--only 123] [--defaults] [--keep]

The client runs from a venv of its own for each pinned version (--hub; by
default the newest and the last before 1.0), made and filled under --scratch
(/work/scratch/hubcompat/venv-VERSION) when missing. Every run uses
openai/whisper-tiny in fresh temporary caches (HF_HOME), and passes the environment's HF_HUB_* variables on to every
process. It prints what it checked, PASS or FAIL for each, NOTE for what it
found that is no fault, and exits 1 on any failure.

  1  the client fills the cache (snapshot_download at main, and separately
     hf_hub_download file by file); vocrin, offline and with an unreachable
     HF_ENDPOINT, transcribes from it at main and at the commit it holds,
     and writes no byte; online it fetches nothing again; a cache whose main
     has moved past a pinned commit (the case of vocrin's pinned defaults)
  2  vocrin fills the cache; the client, offline, finds every file there
     with the content its blob is named after, scans it without a warning
     and deletes it, with vocrin's derived files beside the blobs
  3  both at once: each process waits on a lock the other holds; both
     fetching the same repository at once, --rounds times; one of them
     killed mid-download and the other finishing the job
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The newest client, and the last before 1.0 (what transformers 4.x installs),
# whose cache scan is stricter about the cache's top level.
HUB_VERSIONS = ("2.9.0", "0.36.2")
REPO = "openai/whisper-tiny"
REPO_FOLDER = "models--openai--whisper-tiny"
# What vocrin makes beside a blob of the weights.
DERIVED = (".silent-window", ".tokens-f16")
DEAD_ENDPOINT = "http://127.0.0.1:9"
RECORDING = "/usr/share/pocketsphinx/test/data/goforward.raw"
EXPECTED = "go forward ten meters"
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# What the client is asked to do, run with the venv's python:
#   helper.py OP JSON  -> one JSON line on stdout ({"error": ...} on failure)
HELPER = r'''
import json, sys, time, warnings
op, arg = sys.argv[1], json.loads(sys.argv[2])
def run():
    import huggingface_hub as hub
    if op == "version":
        return {"version": hub.__version__}
    if op == "snapshot":
        kw = {k: arg[k] for k in ("allow_patterns", "local_files_only") if k in arg}
        return {"path": hub.snapshot_download(arg["repo"], revision=arg.get("revision"), **kw)}
    if op == "download":
        kw = {"local_files_only": True} if arg.get("local_files_only") else {}
        return {"paths": {f: hub.hf_hub_download(arg["repo"], f, revision=arg.get("revision"), **kw)
                          for f in arg["files"]}}
    if op == "model_sha":
        return {"sha": hub.HfApi().model_info(arg["repo"]).sha}
    if op == "scan":
        info = hub.scan_cache_dir()
        return {"warnings": [repr(w) for w in info.warnings],
                "repos": [{"repo_id": r.repo_id, "size": r.size_on_disk, "nb_files": r.nb_files,
                           "revisions": [{"commit": v.commit_hash, "refs": sorted(v.refs),
                                          "nb_files": v.nb_files,
                                          "files": sorted(f.file_name for f in v.files)}
                                         for v in r.revisions]}
                          for r in info.repos]}
    if op == "delete":
        strategy = hub.scan_cache_dir().delete_revisions(*arg["commits"])
        out = {"freed": strategy.expected_freed_size,
               "repos": sorted(map(str, strategy.repos)), "snapshots": sorted(map(str, strategy.snapshots)),
               "blobs": sorted(map(str, strategy.blobs)), "refs": sorted(map(str, strategy.refs))}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            strategy.execute()
        out["warnings"] = [str(w.message) for w in caught]
        return out
    if op == "hold_lock":
        # The client's own lock library, as it takes a blob's lock.
        import filelock
        lock = filelock.FileLock(arg["path"])
        with lock:
            open(arg["signal"], "w").close()
            time.sleep(arg["seconds"])
        return {"held": arg["seconds"]}
    if op == "try_lock":
        import filelock
        taken = []
        for path in arg["paths"]:
            try:
                with filelock.FileLock(path, timeout=arg.get("timeout", 1)):
                    taken.append(path)
            except filelock.Timeout:
                pass
        return {"taken": taken}
    raise SystemExit("unknown op " + op)
try:
    print(json.dumps(run()))
except Exception as e:
    print(json.dumps({"error": type(e).__name__, "message": str(e)[:600]}))
'''

# A lock held the way vocrin takes it (flock on the blob's lock file).
FLOCK_HOLDER = r'''
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX)
open(sys.argv[2], "w").close()
time.sleep(float(sys.argv[3]))
'''


class Run:
    def __init__(self, args):
        self.args = args
        self.passed = 0
        self.failed = 0
        self.scratch = tempfile.mkdtemp(prefix="hub-cache-check-")
        self.helper = os.path.join(self.scratch, "helper.py")
        with open(self.helper, "w") as f:
            f.write(HELPER)
        self.commit = None
        self.blob_names = {}  # file -> blob name, as the client itself stores it

    # -- reporting --------------------------------------------------------

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        if ok and len(detail) > 160:
            detail = detail[:157] + "..."  # the whole of it only where it explains a failure
        print("%s  %s%s" % ("PASS" if ok else "FAIL", name, (": " + detail) if detail else ""), flush=True)
        return ok

    def note(self, text):
        print("NOTE  " + text, flush=True)

    def section(self, text):
        print("\n== " + text, flush=True)

    # -- environments -----------------------------------------------------

    def fresh_home(self, name):
        home = os.path.join(self.scratch, name)
        os.makedirs(home)
        return home

    def env(self, home, offline=False, endpoint=None, model=None, cache_dir=None):
        """The environment's own variables (its HF_HUB_* ones included),
        with the cache moved to the given HF_HOME (or HF_HUB_CACHE)."""
        e = dict(os.environ)
        for name in ("HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE", "HF_HUB_OFFLINE", "VOCRIN_MODEL"):
            e.pop(name, None)
        e["HF_HOME"] = home
        if cache_dir:
            e["HF_HUB_CACHE"] = cache_dir
        if offline:
            e["HF_HUB_OFFLINE"] = "1"
        if endpoint:
            e["HF_ENDPOINT"] = endpoint
        if model:
            e["VOCRIN_MODEL"] = model
        return e

    @staticmethod
    def cache(home):
        return os.path.join(home, "hub")

    def repo_dir(self, home):
        return os.path.join(self.cache(home), REPO_FOLDER)

    # -- the two programs -------------------------------------------------

    def py(self, op, arg, env, timeout=600, trace=None):
        cmd = [self.args.python, self.helper, op, json.dumps(arg)]
        if trace:
            cmd = ["strace", "-f", "-T", "-e", "trace=flock", "-o", trace] + cmd
        p = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)
        lines = [l for l in p.stdout.splitlines() if l.startswith("{")]
        if not lines:
            return {"error": "no answer", "message": (p.stderr or "")[-600:]}
        return json.loads(lines[-1])

    def py_start(self, op, arg, env, trace=None):
        cmd = [self.args.python, self.helper, op, json.dumps(arg)]
        if trace:
            cmd = ["strace", "-f", "-T", "-e", "trace=flock", "-o", trace] + cmd
        return subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    @staticmethod
    def py_finish(proc, timeout=600):
        out, err = proc.communicate(timeout=timeout)
        lines = [l for l in out.splitlines() if l.startswith("{")]
        if not lines:
            return {"error": "no answer (exit %s)" % proc.returncode, "message": err[-600:]}
        return json.loads(lines[-1])

    def vocrin_start(self, env, audio=None, trace=None):
        cmd = [self.args.vocrin]
        if trace:
            cmd = ["strace", "-f", "-T", "-e", "trace=flock", "-o", trace] + cmd
        stdin = open(audio or os.devnull, "rb")
        proc = subprocess.Popen(cmd, env=env, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        stdin.close()
        return proc

    @staticmethod
    def vocrin_finish(proc, timeout=600):
        out, err = proc.communicate(timeout=timeout)
        finals = []
        for line in out.decode(errors="replace").splitlines():
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("kind") == "final":
                finals.append(event.get("text", ""))
        last = [l for l in err.decode(errors="replace").splitlines() if l.strip()]
        return proc.returncode, finals, (last[-1] if last else "")

    def vocrin(self, env, audio=None, timeout=600):
        return self.vocrin_finish(self.vocrin_start(env, audio), timeout)

    # -- the cache --------------------------------------------------------

    @staticmethod
    def listing(cache):
        """Every entry under the cache, with what would change if it were
        written: type, size, mtime, inode, link target."""
        out = {}
        for top, dirs, files in os.walk(cache):
            for name in dirs + files:
                path = os.path.join(top, name)
                st = os.lstat(path)
                target = os.readlink(path) if os.path.islink(path) else None
                out[os.path.relpath(path, cache)] = (st.st_mode >> 12, st.st_size, st.st_mtime_ns,
                                                     st.st_ino, target)
        return out

    @staticmethod
    def changes(before, after):
        """What was added, removed or rewritten, apart from the folders'
        own times (a folder's mtime moves when anything is added) and the
        files vocrin makes beside a blob (DERIVED)."""
        changed = []
        for path in sorted(set(before) | set(after)):
            a, b = before.get(path), after.get(path)
            if path.endswith(DERIVED):
                continue
            if a is None:
                changed.append("+" + path)
            elif b is None:
                changed.append("-" + path)
            elif a[0] == 4 and b[0] == 4:
                continue
            elif a != b:
                changed.append("~" + path)
        return changed

    @staticmethod
    def blob_digest(path, name):
        if len(name) == 64:
            h = hashlib.sha256()
        else:
            h = hashlib.sha1()
            h.update(b"blob %d\0" % os.path.getsize(path))
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                h.update(chunk)
        return h.hexdigest()

    def integrity(self, home):
        """Problems of the repository's folder: a snapshot entry that is not
        a link into blobs/ or leads nowhere, a blob whose content is not
        the one its name promises, partial files left behind."""
        repo = self.repo_dir(home)
        problems, partials, derived = [], [], []
        blobs = os.path.join(repo, "blobs")
        for name in sorted(os.listdir(blobs)) if os.path.isdir(blobs) else []:
            path = os.path.join(blobs, name)
            if name.endswith(".incomplete"):
                partials.append(name)
            elif re.fullmatch(r"[0-9a-f]{40}|[0-9a-f]{64}", name):
                if self.blob_digest(path, name) != name:
                    problems.append("blob %s has other content" % name)
            else:
                derived.append(name)
        snaps = os.path.join(repo, "snapshots")
        for top, _, files in os.walk(snaps):
            for name in files:
                path = os.path.join(top, name)
                rel = os.path.relpath(path, snaps)
                if not os.path.islink(path):
                    problems.append("%s is no link" % rel)
                elif not os.path.isfile(path):
                    problems.append("%s leads nowhere" % rel)
                elif os.path.dirname(os.path.realpath(path)) != os.path.realpath(blobs):
                    problems.append("%s leads outside blobs/" % rel)
        return problems, partials, derived

    def snapshot_files(self, home, commit):
        snap = os.path.join(self.repo_dir(home), "snapshots", commit)
        out = {}
        for top, _, files in os.walk(snap):
            for name in files:
                path = os.path.join(top, name)
                out[os.path.relpath(path, snap)] = os.path.basename(os.readlink(path))
        return out

    @staticmethod
    def heard(finals):
        text = " ".join(finals).lower().replace("10", "ten")
        return EXPECTED in " ".join(re.sub(r"[^a-z ]", " ", text).split())

    def ref(self, home, name="main"):
        try:
            with open(os.path.join(self.repo_dir(home), "refs", name)) as f:
                return f.read()
        except OSError:
            return None


# -- the checks -------------------------------------------------------------

def vocrin_files():
    """The files the neural engine asks the hub for, from its source."""
    with open(os.path.join(ROOT, "platform/speech/whisper/WhisperModels.cpp")) as f:
        text = f.read()
    block = re.search(r"modelFiles\(\)\s*\{.*?files\{(.*?)\};", text, re.S).group(1)
    return re.findall(r'"([^"]+)"', block)


def pinned_defaults():
    with open(os.path.join(ROOT, "platform/speech/whisper/WhisperModels.cpp")) as f:
        text = f.read()
    consts = dict(re.findall(r'constexpr const char\* (\w+) = "([^"]+)";', text))
    out = []
    for kind in ("English", "Multilingual"):
        repo, rev = consts.get("k%sRepo" % kind), consts.get("k%sRevision" % kind)
        if repo and rev:
            out.append((repo, rev))
    return out


def transcribes_offline(run, label, home, model, files_before=None):
    """vocrin on the recording with the hub out of reach both ways."""
    cache = run.cache(home)
    for how, env in (("HF_HUB_OFFLINE=1", run.env(home, offline=True, model=model)),
                     ("HF_ENDPOINT=" + DEAD_ENDPOINT, run.env(home, endpoint=DEAD_ENDPOINT, model=model))):
        before = run.listing(cache)
        rc, finals, err = run.vocrin(env, RECORDING)
        changed = run.changes(before, run.listing(cache))
        ok = rc == 0 and run.heard(finals) and not changed
        detail = "exit %d, finals %s" % (rc, json.dumps(finals))
        if changed:
            detail += ", cache changed: %s" % changed[:8]
        if rc != 0:
            detail += ", " + err
        run.check("%s: VOCRIN_MODEL=%s, %s: transcribes, cache untouched" % (label, model, how), ok, detail)


def part1(run, files):
    run.section("1. the client fills the cache, vocrin reads it")
    home = run.fresh_home("py-snapshot")
    env = run.env(home)
    got = run.py("snapshot", {"repo": REPO, "revision": "main"}, env)
    if not run.check("1a snapshot_download(%s, revision=main)" % REPO, "path" in got, got.get("message", "")):
        return None
    run.commit = os.path.basename(got["path"])
    snap = run.snapshot_files(home, run.commit)
    run.blob_names = {f: snap[f] for f in files if f in snap}
    run.note("main is %s; the snapshot has %d files: %s" % (run.commit, len(snap), ", ".join(sorted(snap))))
    missing = [f for f in files if f not in snap]
    run.check("1a the snapshot holds every file vocrin reads (%s)" % ", ".join(files), not missing,
              "missing %s" % missing if missing else "")
    for model in (REPO, "%s@%s" % (REPO, run.commit)):
        transcribes_offline(run, "1a", home, model)

    before = run.listing(run.cache(home))
    rc, finals, err = run.vocrin(run.env(home, model=REPO), RECORDING)
    changed = [c for c in run.changes(before, run.listing(run.cache(home))) if "/blobs/" in c]
    run.check("1a online (the hub reachable): VOCRIN_MODEL=%s transcribes and writes no blob again" % REPO,
              rc == 0 and run.heard(finals) and not changed,
              "exit %d, finals %s%s" % (rc, json.dumps(finals), ", blobs changed %s" % changed if changed else ""))

    home_b = run.fresh_home("py-files")
    got = run.py("download", {"repo": REPO, "files": files}, run.env(home_b))
    if run.check("1b hf_hub_download of each file vocrin reads, one by one", "paths" in got,
                 got.get("message", "")):
        for model in (REPO, "%s@%s" % (REPO, run.commit)):
            transcribes_offline(run, "1b", home_b, model)

    # HF_HUB_CACHE names the cache itself, wherever HF_HOME is.
    home_c = run.fresh_home("py-hub-cache")
    elsewhere = os.path.join(run.scratch, "elsewhere-cache")
    env_c = run.env(home_c, cache_dir=elsewhere)
    got = run.py("download", {"repo": REPO, "files": files}, env_c)
    before = run.listing(elsewhere)
    rc, finals, err = run.vocrin(dict(env_c, HF_HUB_OFFLINE="1", VOCRIN_MODEL=REPO), RECORDING)
    changed = run.changes(before, run.listing(elsewhere))
    run.check("1d HF_HUB_CACHE=<a folder outside HF_HOME>: the client fills it, vocrin offline transcribes "
              "from it, HF_HOME stays empty",
              "paths" in got and rc == 0 and run.heard(finals) and not changed and not os.listdir(home_c),
              "client %s, vocrin exit %d %s %s, HF_HOME has %s" %
              (got.get("message", "ok"), rc, json.dumps(finals), err if rc else "", os.listdir(home_c)))

    pinned_moved(run, home)
    if run.args.defaults:
        real_defaults(run, files)
    return home


def real_defaults(run, files):
    """vocrin with no VOCRIN_MODEL, offline, on a cache the client filled
    at main: it works while the hub's main is the commit vocrin pins."""
    run.section("1e. vocrin's own default model, from the client's cache at main")
    repo, pin = pinned_defaults()[0]
    home = run.fresh_home("py-default")
    got = run.py("snapshot", {"repo": repo, "revision": "main", "allow_patterns": files}, run.env(home))
    if not run.check("1e snapshot_download(%s, revision=main, allow_patterns=vocrin's files)" % repo,
                     "path" in got, got.get("message", "")):
        return
    main = os.path.basename(got["path"])
    env = run.env(home, offline=True)
    before = run.listing(run.cache(home))
    rc, finals, err = run.vocrin(env, RECORDING)
    changed = run.changes(before, run.listing(run.cache(home)))
    if main == pin:
        run.check("1e main is vocrin's pin (%s): vocrin, no VOCRIN_MODEL, HF_HUB_OFFLINE=1, transcribes, "
                  "cache untouched" % pin[:12], rc == 0 and run.heard(finals) and not changed,
                  "exit %d %s %s %s" % (rc, json.dumps(finals), changed[:5], err if rc else ""))
    else:
        run.note("1e main is %s, vocrin pins %s: offline it says: %s" % (main, pin, err[:300]))
        run.check("1e ... offline, refuses cleanly and writes nothing", rc > 0 and not changed)


def pinned_moved(run, home):
    """The user's cache has main at one commit; vocrin asks for another
    (its defaults are pinned commits). Made here by moving the snapshot the
    client fetched to a commit of its own name, as if the hub's main had
    moved on with the same files."""
    run.section("1c. the user's main is at another commit than the one vocrin asks for")
    for repo, pin in pinned_defaults():
        got = run.py("model_sha", {"repo": repo}, run.env(home))
        if "sha" in got:
            run.note("vocrin's default %s is pinned at %s; the hub's main is %s now (%s)" %
                     (repo, pin, got["sha"], "the same" if got["sha"] == pin else "DIFFERENT"))
        else:
            run.note("vocrin's default %s is pinned at %s; the hub's main could not be read: %s" %
                     (repo, pin, got.get("message", "")[:120]))
    repo_dir = run.repo_dir(home)
    moved = hashlib.sha1(b"main moved on").hexdigest()
    os.rename(os.path.join(repo_dir, "snapshots", run.commit), os.path.join(repo_dir, "snapshots", moved))
    with open(os.path.join(repo_dir, "refs", "main"), "w") as f:
        f.write(moved)
    pinned = "%s@%s" % (REPO, run.commit)
    run.note("the cache now has main at %s (same blobs), nothing at %s" % (moved, run.commit))
    for how, env in (("HF_HUB_OFFLINE=1", run.env(home, offline=True, model=pinned)),
                     ("HF_ENDPOINT=" + DEAD_ENDPOINT, run.env(home, endpoint=DEAD_ENDPOINT, model=pinned))):
        before = run.listing(run.cache(home))
        rc, finals, err = run.vocrin(env, RECORDING)
        changed = run.changes(before, run.listing(run.cache(home)))
        run.note("1c VOCRIN_MODEL=%s, %s: exit %d, finals %s; says: %s" %
                 (pinned, how, rc, json.dumps(finals), err))
        run.check("1c ... %s: refuses cleanly (exit non-zero, names the model), writes nothing" % how,
                  rc not in (0, None) and rc > 0 and REPO in err and not changed,
                  "exit %d, cache changed %s" % (rc, changed[:5]) if changed or rc <= 0 else "")
    before = run.listing(run.cache(home))
    rc, finals, err = run.vocrin(run.env(home, model=pinned), RECORDING)
    changed = run.changes(before, run.listing(run.cache(home)))
    blobs_changed = [c for c in changed if "/blobs/" in c]
    linked = run.snapshot_files(home, run.commit) if os.path.isdir(
        os.path.join(repo_dir, "snapshots", run.commit)) else {}
    same = all(linked.get(f) == b for f, b in run.blob_names.items())
    run.check("1c ... online: transcribes, links the pinned snapshot to the blobs already there, "
              "fetches no blob, leaves main alone",
              rc == 0 and run.heard(finals) and not blobs_changed and same and run.ref(home) == moved,
              "exit %d, finals %s, blobs changed %s, refs/main %s" %
              (rc, json.dumps(finals), blobs_changed, run.ref(home)))


def part2(run, files):
    run.section("2. vocrin fills the cache, the client reads it")
    home = run.fresh_home("vocrin-fills")
    rc, _, err = run.vocrin(run.env(home, model=REPO))
    if not run.check("2 VOCRIN_MODEL=%s vocrin < /dev/null" % REPO, rc == 0, err):
        return
    rc, finals, err = run.vocrin(run.env(home, offline=True, model=REPO), RECORDING)
    problems, partials, derived = run.integrity(home)
    commit = run.ref(home)
    run.check("2 refs/main names a commit (%s), every blob has the content its name promises "
              "(sha256 for the weights, git's blob id for the small files), no partial left" % commit,
              bool(commit and re.fullmatch(r"[0-9a-f]{40}", commit)) and not problems and not partials,
              "; ".join(problems + partials))
    if run.blob_names:
        snap = run.snapshot_files(home, commit) if commit else {}
        diff = {f: (snap.get(f), b) for f, b in run.blob_names.items() if snap.get(f) != b}
        run.check("2 the blobs have the names the client gave them in 1a", not diff, str(diff))
    # The engine may write files of its own beside a blob; make the two it
    # writes or will, whether or not this build did, so the client meets them.
    blob_dir = os.path.join(run.repo_dir(home), "blobs")
    weights = os.path.basename(os.path.realpath(os.path.join(run.repo_dir(home), "snapshots", commit,
                                                             "model.safetensors")))
    made = []
    for suffix in DERIVED:
        path = os.path.join(blob_dir, weights + suffix)
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(os.urandom(4096))
        made.append(os.path.basename(path))
    derived = sorted(set(derived) | set(made))
    run.note("derived files beside the weights' blob: %s" % ", ".join(derived))

    offline = run.env(home, offline=True)
    got = run.py("download", {"repo": REPO, "files": files}, offline)
    ok = "paths" in got
    detail = got.get("message", "")
    if ok:
        for f, path in got["paths"].items():
            want = os.path.join(run.repo_dir(home), "snapshots", commit, f)
            blob = os.path.basename(os.path.realpath(path))
            if path != want or run.blob_digest(os.path.realpath(path), blob) != blob:
                ok, detail = False, "%s -> %s" % (f, path)
    run.check("2 HF_HUB_OFFLINE=1 hf_hub_download of each file: the snapshot's path, the right content",
              ok, detail)
    for label, arg in (("snapshot_download(local_files_only=True)", {"local_files_only": True}),
                       ("snapshot_download() with HF_HUB_OFFLINE=1", {})):
        arg.update({"repo": REPO})
        got = run.py("snapshot", arg, offline)
        want = os.path.join(run.repo_dir(home), "snapshots", commit)
        run.check("2 " + label, got.get("path") == want, got.get("message", got.get("path", "")))
    got = run.py("scan", {}, offline)
    repos = [r for r in got.get("repos", []) if r["repo_id"] == REPO]
    rev = repos[0]["revisions"] if repos else []
    expected_size = sum(os.path.getsize(os.path.join(blob_dir, b)) for b in os.listdir(blob_dir)
                        if re.fullmatch(r"[0-9a-f]{40}|[0-9a-f]{64}", b))
    run.check("2 scan_cache_dir(): the repository, one revision at main with %d files, no warning" % len(files),
              not got.get("warnings") and len(rev) == 1 and rev[0]["refs"] == ["main"] and
              rev[0]["nb_files"] == len(files),
              json.dumps(got)[:600])
    if repos:
        run.note("scan_cache_dir() sizes the repository at %d bytes: the blobs are %d, the derived files "
                 "(%d bytes) are not counted" % (repos[0]["size"], expected_size,
                                                 sum(os.path.getsize(os.path.join(blob_dir, d)) for d in derived)))
    got = run.py("delete", {"commits": [commit]}, offline)
    left = sorted(os.path.relpath(os.path.join(t, n), run.cache(home))
                  for t, ds, fs in os.walk(run.cache(home)) for n in fs + ds)
    in_repo = [p for p in left if p.startswith(REPO_FOLDER)]
    run.check("2 delete_revisions(%s).execute() removes the repository's folder, derived files too" % commit[:12],
              "error" not in got and not in_repo and not got.get("warnings"),
              json.dumps(got)[:300] + (", left: %s" % in_repo if in_repo else ""))
    run.note("left in the cache after the delete: %s" % ", ".join(left))
    orphaned_derived(run, offline, home)
    by_commit(run, files)


def by_commit(run, files):
    """vocrin asked for a commit (as its pinned defaults are) writes what the
    client writes for the same request: the snapshot, no branch."""
    if not run.commit:
        return
    layouts = {}
    for who in ("vocrin", "client"):
        home = run.fresh_home("by-commit-" + who)
        if who == "vocrin":
            rc, _, err = run.vocrin(run.env(home, model="%s@%s" % (REPO, run.commit)))
            ok, detail = rc == 0, err
        else:
            got = run.py("download", {"repo": REPO, "files": files, "revision": run.commit}, run.env(home))
            ok, detail = "paths" in got, got.get("message", "")
        if not run.check("2b %s fetches %s at revision %s" % (who, REPO, run.commit[:12]), ok, detail):
            return
        repo_dir = run.repo_dir(home)
        layouts[who] = sorted(os.path.relpath(os.path.join(t, n), repo_dir)
                              for t, ds, fs in os.walk(repo_dir) for n in fs + ds
                              if not os.path.relpath(t, repo_dir).startswith("trees") and n != "trees"
                              and n != "CACHEDIR.TAG" and not n.endswith(DERIVED))
        offline = run.env(home, offline=True)
        at_commit = run.py("download", {"repo": REPO, "files": files, "revision": run.commit}, offline)
        at_main = run.py("download", {"repo": REPO, "files": files[:1]}, offline)
        run.note("2b after %s's fetch by commit, the client offline: at the commit %s, at main %s" %
                 (who, "finds every file" if "paths" in at_commit else at_commit.get("error"),
                  "finds it" if "paths" in at_main else at_main.get("error")))
        if who == "vocrin":
            run.check("2b ... the client offline at revision=%s finds every file" % run.commit[:12],
                      "paths" in at_commit, at_commit.get("message", ""))
    run.check("2b vocrin's layout is the client's own (files and folders in the repository's folder; "
              "the client's trees/ listing, vocrin's CACHEDIR.TAG and derived files aside)", layouts["vocrin"] == layouts["client"],
              "vocrin only %s, the client only %s" % (sorted(set(layouts["vocrin"]) - set(layouts["client"])),
                                                      sorted(set(layouts["client"]) - set(layouts["vocrin"]))))


def orphaned_derived(run, offline_env, home):
    """When a revision goes but the repository stays, the client removes
    the blobs only that revision used; a derived file beside one has no
    snapshot pointing at it. Made here with a revision of its own weights."""
    rc, _, err = run.vocrin(run.env(home, model=REPO))
    if rc != 0:
        return
    repo_dir = run.repo_dir(home)
    commit = run.ref(home)
    other = hashlib.sha1(b"an older revision").hexdigest()
    old_weights = os.urandom(1 << 16)
    blob = hashlib.sha256(old_weights).hexdigest()
    with open(os.path.join(repo_dir, "blobs", blob), "wb") as f:
        f.write(old_weights)
    with open(os.path.join(repo_dir, "blobs", blob + ".silent-window"), "wb") as f:
        f.write(os.urandom(4096))
    os.makedirs(os.path.join(repo_dir, "snapshots", other))
    os.symlink("../../blobs/" + blob, os.path.join(repo_dir, "snapshots", other, "model.safetensors"))
    got = run.py("delete", {"commits": [other]}, offline_env)
    left = sorted(os.listdir(os.path.join(repo_dir, "blobs")))
    orphans = [n for n in left if n.startswith(blob)]
    run.note("2 deleting one revision (%s) of two removes its own blob; left beside the blobs: %s%s" %
             (other[:12], ", ".join(orphans) or "nothing of it",
              " (the client neither counts nor removes a derived file)" if orphans else ""))
    # vocrin takes such an orphan away when it next makes a file of its kind.
    for name in os.listdir(os.path.join(repo_dir, "blobs")):
        if name.endswith(".silent-window") and not name.startswith(blob):
            os.remove(os.path.join(repo_dir, "blobs", name))
    rc, _, err = run.vocrin(run.env(home, model=REPO))
    left = [n for n in os.listdir(os.path.join(repo_dir, "blobs")) if n.startswith(blob)]
    run.check("2 vocrin, making its file beside the weights again, removes the orphan", rc == 0 and not left,
              "exit %d, left %s %s" % (rc, left, err if rc else ""))
    scan = run.py("scan", {}, offline_env)
    run.check("2 scan_cache_dir() after that: no warning, main still whole",
              not scan.get("warnings") and commit in
              [v["commit"] for r in scan.get("repos", []) for v in r["revisions"]],
              json.dumps(scan)[:300])


def lock_waits(trace, blocking):
    """Lock waits in an strace log: refused non-blocking tries (the client
    polls) or blocking calls that took over 50 ms (vocrin waits)."""
    if not trace or not os.path.exists(trace):
        return None
    waits = 0
    with open(trace) as f:
        for line in f:
            if "flock(" not in line and "flock resumed" not in line:
                continue
            if not blocking and "LOCK_NB" in line and "EAGAIN" in line:
                waits += 1
            m = re.search(r"<(\d+\.\d+)>\s*$", line)
            if blocking and m and float(m.group(1)) > 0.05 and "LOCK_UN" not in line:
                waits += 1
    return waits


def whole(run, home, label, files, expect_files=None):
    problems, partials, _ = run.integrity(home)
    commit = run.ref(home)
    snap = run.snapshot_files(home, commit) if commit else {}
    missing = [f for f in (expect_files or files) if f not in snap]
    offline = run.env(home, offline=True)
    got = run.py("download", {"repo": REPO, "files": files}, offline)
    scan = run.py("scan", {}, offline)
    rc, finals, err = run.vocrin(run.env(home, offline=True, model=REPO), RECORDING)
    ok = (not problems and not partials and not missing and commit == run.commit and "paths" in got and
          not scan.get("warnings") and rc == 0 and run.heard(finals))
    detail = "; ".join(problems + ["partial " + p for p in partials] + ["missing " + m for m in missing])
    if commit != run.commit:
        detail += " refs/main %s" % commit
    if "paths" not in got:
        detail += " client: %s" % got.get("message", "")
    if scan.get("warnings"):
        detail += " scan: %s" % scan["warnings"]
    if rc != 0 or not run.heard(finals):
        detail += " vocrin: exit %d %s %s" % (rc, json.dumps(finals), err)
    return run.check(label + ": whole cache (blobs match their names, links whole, refs/main, no partial, "
                     "the client offline and scan without warning, vocrin offline transcribes)", ok, detail)


def client_holds_lock(run, home, blob, seconds, tag):
    """The client takes a blob's lock in home's cache and keeps it for
    seconds; returns once it holds it, with its process."""
    lock = os.path.join(run.cache(home), ".locks", REPO_FOLDER, blob + ".lock")
    os.makedirs(os.path.dirname(lock))
    signal_file = os.path.join(run.scratch, tag)
    holder = run.py_start("hold_lock", {"path": lock, "seconds": seconds, "signal": signal_file}, run.env(home))
    while not os.path.exists(signal_file) and holder.poll() is None:
        time.sleep(0.05)
    return holder


def part3(run, files):
    run.section("3. both at once")
    weights_blob = run.blob_names.get("model.safetensors")
    if not weights_blob:
        run.check("3 the weights' blob name is known from 1a", False)
        return
    tracing = shutil.which("strace") is not None
    if not tracing:
        run.note("strace is not installed: lock waits are not counted")

    # 3a: a lock held by one side stops the other until it is let go.
    home = run.fresh_home("lock-held-by-client")
    holder = client_holds_lock(run, home, weights_blob, 4, "held-1")
    started = time.monotonic()
    proc = run.vocrin_start(run.env(home, model=REPO))
    time.sleep(3)
    blobs = os.path.join(run.repo_dir(home), "blobs")
    during = [n for n in os.listdir(blobs) if n.startswith(weights_blob)] if os.path.isdir(blobs) else []
    waiting = proc.poll() is None
    rc, _, err = run.vocrin_finish(proc)
    took = time.monotonic() - started
    run.py_finish(holder)
    run.check("3a the client holds the weights' lock (filelock, as it downloads): vocrin waits, "
              "writes nothing of that blob meanwhile, then finishes",
              waiting and not during and rc == 0 and took >= 3.5,
              "waiting %s, written meanwhile %s, exit %d after %.1f s %s" % (waiting, during, rc, took, err))
    whole(run, home, "3a", files)

    home = run.fresh_home("lock-held-by-vocrin-way")
    lock = os.path.join(run.cache(home), ".locks", REPO_FOLDER, weights_blob + ".lock")
    os.makedirs(os.path.dirname(lock))
    signal_file = os.path.join(run.scratch, "held-2")
    holder = subprocess.Popen([sys.executable, "-c", FLOCK_HOLDER, lock, signal_file, "4"])
    while not os.path.exists(signal_file) and holder.poll() is None:
        time.sleep(0.05)
    started = time.monotonic()
    client = run.py_start("download", {"repo": REPO, "files": files}, run.env(home))
    time.sleep(3)
    blobs = os.path.join(run.repo_dir(home), "blobs")
    during = [n for n in os.listdir(blobs) if n.startswith(weights_blob)] if os.path.isdir(blobs) else []
    waiting = client.poll() is None
    got = run.py_finish(client)
    took = time.monotonic() - started
    holder.wait()
    run.check("3a a flock held on the weights' lock file (as vocrin holds it): hf_hub_download waits, "
              "writes nothing of that blob meanwhile, then finishes",
              waiting and not during and "paths" in got and took >= 3.5,
              "waiting %s, written meanwhile %s, %s after %.1f s" % (waiting, during,
                                                                    got.get("message", "done"), took))
    whole(run, home, "3a", files)

    # 3b: both fetching the same repository at the same time.
    for i in range(run.args.rounds):
        home = run.fresh_home("race-%d" % i)
        py_first = i % 2 == 1
        how = "snapshot" if i % 3 != 2 else "download"
        arg = {"repo": REPO, "revision": "main"} if how == "snapshot" else {"repo": REPO, "files": files}
        ptrace = os.path.join(run.scratch, "race-%d-client.strace" % i) if tracing else None
        vtrace = os.path.join(run.scratch, "race-%d-vocrin.strace" % i) if tracing else None
        if py_first:
            client = run.py_start(how, arg, run.env(home), trace=ptrace)
            time.sleep(0.3)
            proc = run.vocrin_start(run.env(home, model=REPO), trace=vtrace)
        else:
            proc = run.vocrin_start(run.env(home, model=REPO), trace=vtrace)
            client = run.py_start(how, arg, run.env(home), trace=ptrace)
        rc, _, err = run.vocrin_finish(proc)
        got = run.py_finish(client)
        waits = (lock_waits(ptrace, False), lock_waits(vtrace, True))
        label = "3b round %d (%s first, the client's %s_download)" % (
            i + 1, "the client" if py_first else "vocrin", "snapshot" if how == "snapshot" else "hf_hub")
        run.check(label + ": both end well", rc == 0 and "error" not in got,
                  "vocrin exit %d %s; client %s" % (rc, err, got.get("message", "ok")))
        if tracing:
            run.note("%s: lock waits: the client %s refused tries, vocrin %s waits over 50 ms" %
                     (label, waits[0], waits[1]))
        whole(run, home, label, files, expect_files=files)
        locks = sorted(os.path.join(run.cache(home), ".locks", REPO_FOLDER, n)
                       for n in os.listdir(os.path.join(run.cache(home), ".locks", REPO_FOLDER)))
        taken = run.py("try_lock", {"paths": locks}, run.env(home)).get("taken", [])
        odd = [l for l in locks if os.path.getsize(l) != 0 or not os.path.isfile(l)]
        run.check(label + ": every lock file is a free, empty file after both (%d)" % len(locks),
                  len(taken) == len(locks) and not odd, "not free %s, odd %s" %
                  (sorted(set(locks) - set(taken)), odd))

    # 3c: one killed mid-download, the other finishing the job. First
    # vocrin killed before any file is whole: it waits on the first file's
    # lock, which the client holds.
    home = run.fresh_home("killed-at-the-first-file")
    holder = client_holds_lock(run, home, run.blob_names.get(files[0]), 3, "held-3")
    proc = run.vocrin_start(run.env(home, model=REPO))
    time.sleep(1.5)
    proc.send_signal(signal.SIGKILL)
    proc.communicate()
    run.py_finish(holder)
    scan = run.py("scan", {}, run.env(home, offline=True))
    run.check("3c vocrin killed before its first file (%s) was whole: scan_cache_dir() lists the repository, "
              "no warning" % files[0], not scan.get("warnings") and REPO in
              [r["repo_id"] for r in scan.get("repos", [])], json.dumps(scan)[:300])
    for first in ("vocrin", "the client"):
        home = run.fresh_home("killed-" + first.replace(" ", "-"))
        env = run.env(home, model=REPO)
        proc = (run.vocrin_start(env) if first == "vocrin" else
                run.py_start("download", {"repo": REPO, "files": ["model.safetensors"]}, run.env(home)))
        blobs = os.path.join(run.repo_dir(home), "blobs")
        deadline = time.monotonic() + 60
        partial = []
        while time.monotonic() < deadline and proc.poll() is None:
            partial = [n for n in os.listdir(blobs) if n.startswith(weights_blob) and n.endswith(
                ".incomplete") and os.path.getsize(os.path.join(blobs, n)) > 0] if os.path.isdir(blobs) else []
            if partial:
                break
            time.sleep(0.005)
        proc.send_signal(signal.SIGKILL)
        proc.communicate()
        if not partial:
            run.note("3c %s finished before it could be killed mid-download; skipped" % first)
            continue
        sizes = {n: os.path.getsize(os.path.join(blobs, n)) for n in os.listdir(blobs) if n.endswith(".incomplete")}
        scan = run.py("scan", {}, run.env(home, offline=True))
        listed = [r["repo_id"] for r in scan.get("repos", [])]
        run.check("3c %s killed mid-download (partial %s): scan_cache_dir() lists the repository, no warning" %
                  (first, sizes), not scan.get("warnings") and REPO in listed, json.dumps(scan)[:300])
        if first == "vocrin":
            got = run.py("download", {"repo": REPO, "files": files}, run.env(home))
            ok, detail = "paths" in got, got.get("message", "")
        else:
            rc, _, err = run.vocrin(env)
            ok, detail = rc == 0, err
        other = "the client" if first == "vocrin" else "vocrin"
        run.check("3c then %s fetches the set" % other, ok, detail)
        problems, partials, _ = run.integrity(home)
        if partials:
            run.note("3c %s leaves the partial file %s of the killed %s in blobs/" %
                     (other, ", ".join(partials), first))
        else:
            run.note("3c no partial file is left after %s finished" % other)
        whole_ok = not problems
        run.check("3c every blob is whole and matches its name", whole_ok, "; ".join(problems))


def ensure_venv(venv, version):
    pin = "huggingface_hub==" + version
    py = os.path.join(venv, "bin", "python")
    stamp = os.path.join(venv, "hubcompat-pin.txt")
    if os.path.exists(stamp) and open(stamp).read().strip() == pin:
        return py
    if not os.path.exists(py):
        subprocess.run([sys.executable, "-m", "venv", venv], check=True)
    print("-- installing %s into %s" % (pin, venv), flush=True)
    subprocess.run([py, "-m", "pip", "install", "-q", pin], check=True)
    with open(stamp, "w") as f:
        f.write(pin + "\n")
    return py


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--vocrin", default=os.path.join(ROOT, "build/transcription/vocrin"))
    ap.add_argument("--hub", default=",".join(HUB_VERSIONS),
                    help="the client's versions, each run in turn (default %(default)s)")
    ap.add_argument("--scratch", default="/work/scratch/hubcompat",
                    help="where the venvs go, one per version (venv-VERSION)")
    ap.add_argument("--rounds", type=int, default=3, help="concurrent downloads (3b)")
    ap.add_argument("--defaults", action="store_true",
                    help="also vocrin's own default English model from the client's cache (about 290 MB)")
    ap.add_argument("--only", default="123", help="the parts to run, e.g. 2 or 13 (3 runs 1 too)")
    ap.add_argument("--keep", action="store_true", help="keep the temporary caches")
    args = ap.parse_args()
    if not os.access(args.vocrin, os.X_OK):
        sys.exit("no vocrin at %s: build it (cmake --build build --target vocrin) or give --vocrin" % args.vocrin)
    if not os.path.exists(RECORDING):
        sys.exit("no %s: install Debian's pocketsphinx-testdata" % RECORDING)
    files = vocrin_files()
    hub_vars = sorted(k for k in os.environ if k.startswith("HF_HUB_"))
    print("vocrin %s, model %s, passed on: %s\nvocrin reads: %s" %
          (args.vocrin, REPO, " ".join(hub_vars) or "no HF_HUB_* variable", ", ".join(files)))
    totals = {}
    for version in [v.strip() for v in args.hub.split(",") if v.strip()]:
        args.python = ensure_venv(os.path.join(args.scratch, "venv-" + version), version)
        run = Run(args)
        try:
            got = run.py("version", {}, dict(os.environ)).get("version")
            print("\n######## huggingface_hub %s (scratch %s)" % (got, run.scratch), flush=True)
            if "1" in args.only or "3" in args.only:
                part1(run, files)  # 3 needs the blob names it finds
            if "2" in args.only:
                part2(run, files)
            if "3" in args.only:
                part3(run, files)
        finally:
            if args.keep:
                print("\nthe caches are kept in %s" % run.scratch)
            else:
                shutil.rmtree(run.scratch, ignore_errors=True)
        totals[version] = (run.passed, run.failed)
    print()
    for version, (passed, failed) in totals.items():
        print("huggingface_hub %s: %d passed, %d failed" % (version, passed, failed))
    passed, failed = (sum(t[i] for t in totals.values()) for i in (0, 1))
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
