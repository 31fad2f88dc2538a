#!/usr/bin/env python3
"""A stand-in for the Hugging Face Hub's download API, on the loopback only.

It answers what the Hub answers (routes, headers and error codes as the
huggingface_hub client reads them):
  GET  /api/models/{repo}/revision/{rev}            JSON with sha, gated, siblings
  GET  /api/models/{repo}/tree/{rev}?recursive=true paginated through Link: <...>; rel="next"
  HEAD/GET /{repo}/resolve/{rev}/{path}             X-Repo-Commit, ETag, Content-Length; files
       stored with LFS answer 302 to a storage host (another address) with X-Linked-Etag and
       X-Linked-Size, as the Hub does for its CDN
  Range requests (one range, open or closed) are answered with 206 and Content-Range.
  Errors carry X-Error-Code (RepoNotFound, RevisionNotFound, EntryNotFound, GatedRepo) and
  X-Error-Message.

Repositories are folders ROOT/owner/name; a file "ROOT/owner/name.json" may say
{"gated": "manual", "allowed": ["token"]}. Every file larger than 64 bytes is
served as an LFS file. The control file (--control, JSON, read on every
request) injects faults: {"tokens": [...valid tokens...], "page_size": N,
"cut_once": {"path": bytes}, "corrupt": ["path"], "rate": {"path": bytes a second},
"down": true}; an answer paced by "rate" reads it again as it goes (a new rate, none,
or "down", which cuts it).
Each request is logged as one JSON line to --log.

Usage: hub_standin.py --root DIR --control FILE --log FILE --ports FILE
Writes "HUB_PORT CDN_PORT" to --ports once both listen. Stops on SIGTERM.
"""
import argparse
import hashlib
import json
import os
import signal
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HUB_HOST = "127.0.0.1"
CDN_HOST = "127.0.0.2"
LFS_THRESHOLD = 64

args = None
log_lock = threading.Lock()
cut_done = set()
cut_lock = threading.Lock()


def control():
    try:
        with open(args.control) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def repo_dir(repo):
    path = os.path.realpath(os.path.join(args.root, repo))
    if not path.startswith(os.path.realpath(args.root) + os.sep) or not os.path.isdir(path):
        return None
    return path


def repo_meta(repo):
    try:
        with open(os.path.join(args.root, repo + ".json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def commit_of(repo):
    return hashlib.sha1(("commit:" + repo).encode()).hexdigest()


def files_of(path):
    out = []
    for base, _dirs, names in os.walk(path):
        for name in names:
            full = os.path.join(base, name)
            out.append(os.path.relpath(full, path).replace(os.sep, "/"))
    return sorted(out)


digest_cache = {}
digest_lock = threading.Lock()


def digests(full):
    """(size, git blob sha1, sha256) of a file, computed once per version."""
    st = os.stat(full)
    key = (full, st.st_size, st.st_mtime_ns)
    with digest_lock:
        if key in digest_cache:
            return digest_cache[key]
    blob = hashlib.sha1(b"blob %d\0" % st.st_size)
    sha = hashlib.sha256()
    with open(full, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 22), b""):
            blob.update(chunk)
            sha.update(chunk)
    value = (st.st_size, blob.hexdigest(), sha.hexdigest())
    with digest_lock:
        digest_cache[key] = value
    return value


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def record(self, status):
        entry = {
            "method": self.command,
            "path": self.path,
            "host": self.server.server_address[0],
            "range": self.headers.get("Range"),
            "authorization": self.headers.get("Authorization"),
            "status": status,
        }
        with log_lock, open(args.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def reply(self, status, headers=None, body=b"", send_body=True):
        self.record(status)
        self.send_response(status)
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if send_body and self.command != "HEAD":
            self.wfile.write(body)

    def error(self, status, code, message):
        headers = {"X-Error-Message": message, "Content-Type": "application/json"}
        if code:
            headers["X-Error-Code"] = code
        self.reply(status, headers, json.dumps({"error": message}).encode())

    def token(self):
        auth = self.headers.get("Authorization", "")
        return auth[len("Bearer "):] if auth.startswith("Bearer ") else None

    def do_HEAD(self):
        self.handle_any()

    def do_GET(self):
        self.handle_any()

    def handle_any(self):
        ctl = control()
        if ctl.get("down"):
            self.close_connection = True
            self.record("dropped")
            return
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        if self.server.server_address[0] == CDN_HOST:
            return self.serve_cdn(path, ctl)
        token = self.token()
        if token is not None and token not in ctl.get("tokens", []):
            return self.error(401, None, "Invalid credentials in Authorization header")
        if path.startswith("/api/models/"):
            return self.serve_api(path[len("/api/models/"):], url.query, ctl, token)
        parts = path.lstrip("/").split("/resolve/", 1)
        if len(parts) == 2:
            return self.serve_resolve(parts[0], parts[1], ctl, token)
        self.error(404, None, "Sorry, we can't find the page you are looking for.")

    def find_repo(self, rest, marker):
        # owner/name/marker/rev...; rev itself may hold encoded slashes
        head, sep, tail = rest.partition("/" + marker + "/")
        if not sep:
            return None, None, None
        return head, repo_dir(head), tail

    def repo_missing(self, token):
        self.error(401 if token is None else 404, "RepoNotFound", "Repository not found")

    def check_revision(self, repo, rev):
        return rev in ("main", commit_of(repo))

    def serve_api(self, rest, query, ctl, token):
        for marker in ("revision", "tree"):
            repo, folder, tail = self.find_repo(rest, marker)
            if repo is not None:
                break
        if repo is None or folder is None:
            return self.repo_missing(token)
        rev = tail
        if not self.check_revision(repo, rev):
            return self.error(404, "RevisionNotFound", "Invalid rev id: " + rev)
        meta = repo_meta(repo)
        names = files_of(folder)
        if marker == "revision":
            body = {"_id": commit_of(repo)[:24], "id": repo, "modelId": repo, "sha": commit_of(repo),
                    "private": False, "gated": meta.get("gated", False), "disabled": False,
                    "siblings": [{"rfilename": n} for n in names]}
            return self.reply(200, {"Content-Type": "application/json"}, json.dumps(body).encode())
        entries = []
        for n in names:
            size, blob, sha = digests(os.path.join(folder, n))
            entry = {"type": "file", "oid": blob, "size": size, "path": n}
            if size > LFS_THRESHOLD:
                entry["lfs"] = {"oid": sha, "size": size, "pointerSize": 134}
            entries.append(entry)
        params = urllib.parse.parse_qs(query)
        size = int(ctl.get("page_size", 1000))
        start = int(params.get("cursor", ["0"])[0])
        page = entries[start:start + size]
        headers = {"Content-Type": "application/json"}
        if start + size < len(entries):
            nxt = "http://%s:%d/api/models/%s/tree/%s?recursive=true&expand=false&cursor=%d" % (
                HUB_HOST, self.server.server_address[1], repo, urllib.parse.quote(rev, safe=""), start + size)
            headers["Link"] = '<%s>; rel="next"' % nxt
        self.reply(200, headers, json.dumps(page).encode())

    def serve_resolve(self, repo, tail, ctl, token):
        folder = repo_dir(repo)
        if folder is None:
            return self.repo_missing(token)
        rev, _, file_path = tail.partition("/")
        if not self.check_revision(repo, rev):
            return self.error(404, "RevisionNotFound", "Invalid rev id: " + rev)
        meta = repo_meta(repo)
        if meta.get("gated"):
            if token is None:
                return self.error(401, "GatedRepo", "Access to model %s is restricted. You must have access to it "
                                  "and be authenticated to access it. Please log in." % repo)
            if token not in meta.get("allowed", []):
                return self.error(403, "GatedRepo", "Access to model %s is restricted and you are not in the "
                                  "authorized list. Visit https://huggingface.co/%s to ask for access." % (repo, repo))
        full = os.path.realpath(os.path.join(folder, file_path))
        if not full.startswith(folder + os.sep) or not os.path.isfile(full):
            return self.error(404, "EntryNotFound", "%s does not exist on \"%s\"" % (file_path, rev))
        size, blob, sha = digests(full)
        common = {"X-Repo-Commit": commit_of(repo), "Accept-Ranges": "bytes"}
        if size > LFS_THRESHOLD:
            cdn_port = self.server.cdn_port
            location = "http://%s:%d/repos/%s/%s?file=%s&X-Amz-Signature=standin" % (
                CDN_HOST, cdn_port, repo, sha, urllib.parse.quote(file_path, safe=""))
            headers = dict(common, **{"Location": location, "X-Linked-Etag": '"%s"' % sha,
                                      "X-Linked-Size": str(size), "ETag": '"%s"' % blob})
            return self.reply(302, headers)
        headers = dict(common, **{"ETag": '"%s"' % blob})
        self.send_data(file_path, full, headers, ctl)

    def serve_cdn(self, path, ctl):
        # /repos/{owner}/{name}/{sha256}?file=...
        parts = path.strip("/").split("/")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        file_path = query.get("file", [""])[0]
        if len(parts) < 3 or parts[0] != "repos":
            return self.reply(403, {}, b"<Error><Code>AccessDenied</Code></Error>")
        repo = "/".join(parts[1:-1])
        folder = repo_dir(repo)
        full = os.path.realpath(os.path.join(folder or "/nonexistent", file_path))
        if folder is None or not full.startswith(folder + os.sep) or not os.path.isfile(full):
            return self.reply(404, {}, b"<Error><Code>NoSuchKey</Code></Error>")
        if digests(full)[2] != parts[-1]:
            return self.reply(404, {}, b"<Error><Code>NoSuchKey</Code></Error>")
        self.send_data(file_path, full, {"ETag": '"%s"' % parts[-1], "Accept-Ranges": "bytes"}, ctl)

    def send_data(self, file_path, full, headers, ctl):
        total = os.stat(full).st_size
        start, end, status = 0, total, 200
        wanted = self.headers.get("Range")
        # One range, "bytes=START-" or "bytes=START-LAST" (LAST past the end
        # means the end), as the Hub's storage answers it.
        if wanted and wanted.startswith("bytes=") and "," not in wanted and "-" in wanted:
            first, _, last = wanted[len("bytes="):].partition("-")
            try:
                start = int(first)
                end = total if last == "" else min(total, int(last) + 1)
            except ValueError:
                start = -1
            if start < 0 or start >= total or end <= start:
                self.record(416)
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % total)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
            headers = dict(headers, **{"Content-Range": "bytes %d-%d/%d" % (start, end - 1, total)})
        self.record(status)
        self.send_response(status)
        for key, value in headers.items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(end - start))
        self.end_headers()
        if self.command == "HEAD":
            return
        cut = ctl.get("cut_once", {}).get(file_path)
        rate = ctl.get("rate", {}).get(file_path)
        if cut is None and rate is None and file_path not in ctl.get("corrupt", []):
            # The plain case at full speed: the kernel copies the file.
            self.wfile.flush()
            with open(full, "rb") as f:
                self.connection.sendfile(f, start, end - start)
            return
        with open(full, "rb") as f:
            f.seek(start)
            body = f.read(end - start)
        if file_path in ctl.get("corrupt", []) and start == 0:
            body = bytes([body[0] ^ 0xFF]) + body[1:]
        if cut is not None and self.command == "GET":
            with cut_lock:
                first = file_path not in cut_done
                cut_done.add(file_path)
            if first:
                keep = max(0, int(cut) - start)
                self.wfile.write(body[:keep])
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(2)
                return
        view = memoryview(body)
        offset = 0
        while offset < len(body):
            chunk = 1 << 20 if rate is None else max(1, int(rate) // 10)
            self.wfile.write(view[offset:offset + chunk])
            offset += chunk
            if rate is None:
                continue
            self.wfile.flush()
            time.sleep(0.1)
            # A paced answer follows the control file while it is sent: its
            # rate may change or go, and "down" cuts it as an outage would.
            ctl = control()
            if ctl.get("down"):
                self.close_connection = True
                self.connection.shutdown(2)
                return
            rate = ctl.get("rate", {}).get(file_path)


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ports", required=True)
    args = parser.parse_args()
    args.root = os.path.realpath(args.root)
    hub = ThreadingHTTPServer((HUB_HOST, 0), Handler)
    cdn = ThreadingHTTPServer((CDN_HOST, 0), Handler)
    hub.daemon_threads = cdn.daemon_threads = True
    hub.cdn_port = cdn.cdn_port = cdn.server_address[1]
    for server in (hub, cdn):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(args.ports + ".tmp", "w") as f:
        f.write("%d %d\n" % (hub.server_address[1], cdn.server_address[1]))
    os.rename(args.ports + ".tmp", args.ports)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    signal.signal(signal.SIGINT, lambda *a: stop.set())
    stop.wait()
    hub.shutdown()
    cdn.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
