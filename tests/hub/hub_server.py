#!/usr/bin/env python3
"""A scripted model hub for the download's failure paths.

    hub_server.py <root> <scenario.json> <log.jsonl>

Serves the files under <root>/<org>/<name>/ at /<org>/<name>/resolve/<rev>/<path>
as the hub does: HEAD and GET, ranges, the commit and ETag headers, and for
files listed as "lfs" a 302 to another host name (localhost instead of
127.0.0.1) where the content is. Prints its port on the first line of
standard output. Each request is appended to the log as one JSON line
(method, path, range, authorization).

The scenario (JSON object, every key optional):
  commit      the commit that "main" resolves to (40 hex digits)
  lfs         files answered by a redirect, with the sha256 as ETag
  private     repositories that need "Authorization: Bearer <token>"
  token       that token
  renamed     {"old/name": "org/name"}: a relative redirect to the new id
  files       {"<path>": behaviour} with behaviour keys:
    status        answer this status to HEAD and GET
    head_stall    HEAD answers nothing for a minute
    wrong_etag    announce the checksum of other content
    stall_after   GET sends this many bytes, then nothing for a minute
    truncate_after  GET sends this many bytes, then closes the connection
    cut_once_after  as truncate_after, for the first GET only
    slow_ms       GET sends the body in 8 parts with this pause between
    ignore_range  GET answers the whole file, whatever range is asked
"""
import hashlib
import http.server
import json
import os
import socket
import sys
import threading
import time
import urllib.parse

root, scenario_path, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
with open(scenario_path) as f:
    scenario = json.load(f)
commit = scenario.get("commit", "c0ffee" + "0" * 34)
lfs = set(scenario.get("lfs", []))
private = set(scenario.get("private", []))
token = scenario.get("token", "")
renamed = scenario.get("renamed", {})
behaviours = scenario.get("files", {})
log_lock = threading.Lock()
gets_seen = {}


def log(entry):
    with log_lock, open(log_path, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.answer(head=True)

    def do_GET(self):
        self.answer(head=False)

    def plain(self, status, headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def answer(self, head):
        path = urllib.parse.unquote(self.path)
        log({"method": self.command, "path": path, "range": self.headers.get("Range"),
             "authorization": self.headers.get("Authorization")})
        if path.startswith("/cdn/"):
            return self.serve_cdn(path[len("/cdn/"):], head)
        parts = path.lstrip("/").split("/", 4)
        if len(parts) < 5 or parts[2] != "resolve":
            return self.plain(404)
        repo, revision, file = parts[0] + "/" + parts[1], parts[3], parts[4]
        if repo in renamed:
            new = renamed[repo]
            return self.plain(307, {"Location": "/%s/resolve/%s/%s" % (new, revision, file)})
        if repo in private and self.headers.get("Authorization") != "Bearer " + token:
            return self.plain(401, {"X-Error-Code": "GatedRepo"})
        repo_dir = os.path.join(root, repo)
        if not os.path.isdir(repo_dir):
            # The real hub answers 401 unless a token is sent.
            status = 404 if self.headers.get("Authorization") else 401
            return self.plain(status, {"X-Error-Code": "RepoNotFound"})
        if revision not in ("main", commit):
            return self.plain(404, {"X-Error-Code": "RevisionNotFound"})
        behaviour = behaviours.get(file, {})
        if head and behaviour.get("head_stall"):
            time.sleep(60)
            return
        if "status" in behaviour:
            return self.plain(behaviour["status"])
        full = os.path.join(repo_dir, file)
        if not os.path.isfile(full):
            return self.plain(404, {"X-Error-Code": "EntryNotFound", "X-Repo-Commit": commit})
        with open(full, "rb") as f:
            content = f.read()
        claimed = b"other content" if behaviour.get("wrong_etag") else content
        if file in lfs:
            sha = hashlib.sha256(claimed).hexdigest()
            host = "localhost:%d" % self.server.server_address[1]
            return self.plain(302, {
                "Location": "http://%s/cdn/%s?file=%s" % (host, sha, urllib.parse.quote(repo + "/" + file)),
                "X-Repo-Commit": commit, "X-Linked-Etag": '"%s"' % sha, "X-Linked-Size": str(len(content)),
                "ETag": '"%s"' % hashlib.sha1(b"pointer").hexdigest()})
        blob = hashlib.sha1(b"blob %d\0" % len(claimed) + claimed).hexdigest()
        self.send_body(content, {"ETag": 'W/"%s"' % blob, "X-Repo-Commit": commit}, head, behaviour, file)

    def serve_cdn(self, rest, head):
        query = urllib.parse.parse_qs(urllib.parse.urlparse("/" + rest).query)
        name = query.get("file", [""])[0]
        file = name.split("/", 2)[2] if name.count("/") >= 2 else ""
        full = os.path.join(root, name)
        if not name or ".." in name or not os.path.isfile(full):
            return self.plain(404)
        with open(full, "rb") as f:
            content = f.read()
        self.send_body(content, {}, head, behaviours.get(file, {}), file)

    def send_body(self, content, headers, head, behaviour, file):
        start = 0
        ranged = self.headers.get("Range")
        status = 200
        if behaviour.get("ignore_range"):
            ranged = None
        if ranged and ranged.startswith("bytes=") and ranged.endswith("-"):
            start = int(ranged[len("bytes="):-1])
            if start >= len(content):
                return self.plain(416)
            status = 206
            headers["Content-Range"] = "bytes %d-%d/%d" % (start, len(content) - 1, len(content))
        body = content[start:]
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if head:
            return
        with log_lock:
            seen = gets_seen.get(file, 0)
            gets_seen[file] = seen + 1
        cut = behaviour.get("truncate_after")
        if cut is None and seen == 0:
            cut = behaviour.get("cut_once_after")
        stall = behaviour.get("stall_after")
        if stall is not None:
            self.wfile.write(body[:stall])
            self.wfile.flush()
            time.sleep(60)
            return
        if cut is not None:
            self.wfile.write(body[:cut])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        pause = behaviour.get("slow_ms")
        if pause:
            step = max(1, len(body) // 8)
            for i in range(0, len(body), step):
                self.wfile.write(body[i:i + step])
                self.wfile.flush()
                time.sleep(pause / 1000.0)
            return
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
