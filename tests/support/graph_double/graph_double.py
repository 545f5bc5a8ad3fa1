#!/usr/bin/env python3
"""A stand-in for the identity platform's token endpoint and Microsoft Graph
v1.0 (sites, drives, drive items with their content) on loopback, for the
OneDrive tests.

  POST /<tenant>/oauth2/v2.0/token   client-credentials grant: the form is
                                     decoded and checked (client id, secret,
                                     scope, grant type); a token follows
  GET  /v1.0/sites[?$top=N]          the sites, site_page a page, paged by
                                     "@odata.nextLink" ($skiptoken)
  GET  /v1.0/sites/<site>/drives     the site's drives
Drive items, under /v1.0/sites/<site>/drives/<drive>/ or /v1.0/drives/<drive>/,
addressed as "root", "root/<action>", "root:/<path>" or
"root:/<path>:/<action>" (the path percent-encoded whole):
  GET    <item>                      the item; "$select" keeps only its members
  GET    <item>/children             the folder's children; $top (1..5000,
                                     default 200), $skiptoken, $select
  POST   <item>/children             {"name", "folder"|"file",
                                     "fileSystemInfo"}: 201; a name taken by
                                     a folder, or by a file when a folder is
                                     asked for, 409; a missing parent 404
  PUT    <item>/content              the bytes: 201 new, 200 replaced; the
                                     folders above are made
  GET    <item>/content              302 to a download address
  POST   <item>/createUploadSession  an upload session: "uploadUrl"
  POST   <item>/copy                 {"parentReference": {"driveId", "path"},
                                     "name"}: 202 with "Location", a copy
                                     monitor address
  PATCH  <item>                      {"name", "parentReference"} moves or
                                     renames (409 when the name is taken, 404
                                     without the new parent);
                                     {"fileSystemInfo"} sets the times
  DELETE <item>                      the item and what it holds: 204
A "parentReference" path is the parent inside the drive ("", "/", "a/b") or
Graph's "/drive/root:/a/b" form.
Graph requests need "Authorization: Bearer <issued token>" (the scheme word
in any case): a missing, unknown or stale one gets 401.

Addresses Graph hands out authorise by themselves (upload and download
addresses through their "tempauth" parameter, 401 without the one handed
out); one that comes with an "Authorization" header is answered 401, as the
service may:
  PUT    /__upload/<id>              "Content-Range: bytes a-b/total", the
                                     bytes a..b; a must be the next expected
                                     byte (else 416); every range but the last
                                     a multiple of fragment_multiple bytes and
                                     at most 62,914,560 (else 400); 202 with
                                     "nextExpectedRanges" ["b+1-"], the last
                                     201 new or 200 replaced with the item
  GET    /__upload/<id>              "nextExpectedRanges", "expirationDateTime"
  DELETE /__upload/<id>              the session is cancelled: 204
  GET    /__download/<id>            the item's bytes; "Range: bytes=a-b" or
                                     "bytes=a-" gives 206 (a past the end
                                     416); ignore_range answers 200 whole
  GET    /__monitor/<id>             the copy's state: the steps of
                                     copy_script, each a status text or
                                     {"status", "percentageComplete"} (202),
                                     then "completed" (200) once the copy is
                                     made; a "failed" or "cancelled" step ends
                                     it without a copy
Unknown session, download or monitor ids answer 404.

Control (query parameter "json", a JSON object):
  POST /__graph/config?json=...  merged into the configuration:
      clients   {tenant: {"id": client id, "secret": secret}}
      ttl       seconds of a token (3600); null leaves "expires_in" out
      sites     [{"name", "displayName", "id"}]
      site_page sites a page (2)
      drives    {site id: [{"name", "id"}]}
      folders   {"<drive id>:<path>": {"children": [child...],
                 "generate": N}}; a generated child is a file "f<5 digits>";
                 a folder here is listed from here, not from the store
      items     {"<drive id>:<path>": {"folder": true} or {"content": text}
                 or {"fill": N bytes}, with "mtime", "ctime" texts and
                 "no_fs_info": true}: put into the store, folders above made
      skip_prefix  text in front of the index of every skip token handed out
                 (a skip token that comes back otherwise answers 400)
      fragment_multiple  upload ranges but the last are multiples of it (327680)
      copy_script  the monitor steps of the next copies ([])
      ignore_range downloads answer 200 whole whatever their "Range" (false)
      log_headers  names whose values end each logged line: " Name=value",
                 " Name=-" when absent ([])
      log_bodies   JSON request bodies end each logged line: " body=<text>"
      latency_ms  every Graph request waits this long before its reply
  POST /__graph/fault?json=...   {"match": text in the request line,
                                  "status": 429, "count": 1, "after": 0,
                                  "retry_after": "1", "body": raw body,
                                  "headers": {name: value},
                                  "cut": bytes promised beyond the body
                                  (the connection closes short),
                                  "delay": seconds before the reply}; the
                                  first "after" matching requests pass
  POST /__graph/stale            every token issued so far is stale
  POST /__graph/expire_downloads every download address so far answers 401
  POST /__graph/forget_sessions  every upload session so far is gone (404)
  POST /__graph/clear            back to the start, log emptied
  POST /__graph/log              one line per request:
                                 "POST /t/oauth2/v2.0/token 200 client_id=c"
                                 "GET <path and query> 200"
  POST /__graph/item?json={"drive", "path"}  the file's bytes; 404 none, 409 folder
  POST /__graph/items?json={"drive"}  one line per item below the root in
                                 path order: "<path>/" for a folder,
                                 "<path> <size> <sha-256 hex>" for a file
  POST /__graph/sessions         one line per open session:
                                 "<drive>:<path> <next byte> <total or ->"

The port is printed on the first line: "Graph double listening on 127.0.0.1:N".
Standard library only.
"""

import argparse
import hashlib
import itertools
import json
import re
import secrets
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCOPE = "https://graph.microsoft.com/.default"
SELECT = "eTag,name,size,fileSystemInfo,folder,file"
MAX_FRAGMENT = 62914560
PREAUTH = ("/__upload/", "/__download/", "/__monitor/")
CONTENT_RANGE = re.compile(r"^bytes (\d+)-(\d+)/(\d+)$")
RANGE = re.compile(r"^bytes=(\d+)-(\d*)$")


def defaults():
    return {
        "clients": {},
        "ttl": 3600,
        "sites": [],
        "site_page": 2,
        "drives": {},
        "folders": {},
        "skip_prefix": "",
        "fragment_multiple": 327680,
        "copy_script": [],
        "ignore_range": False,
        "log_headers": [],
        "log_bodies": False,
        "latency_ms": 0,
    }


def now_text(offset=0):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + offset))


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.config = defaults()
        self.log = []
        self.faults = []
        self.tokens = set()
        self.stale = set()
        self.count = 0
        # drive id -> {item path: item}; "" is the root.
        self.drives = {}
        self.sessions = {}
        self.downloads = {}
        self.monitors = {}
        self.ids = itertools.count(1)


STATE = State()


def graph_error(code, message):
    return json.dumps({"error": {"code": code, "message": message}})


def children_of(folder):
    children = list(folder.get("children", []))
    for i in range(int(folder.get("generate", 0))):
        children.append({
            "name": "f%05d" % i,
            "eTag": '"e%d"' % i,
            "size": i,
            "file": {},
            "fileSystemInfo": {
                "createdDateTime": "2021-01-01T00:00:00Z",
                "lastModifiedDateTime": "2021-06-01T12:00:00Z",
            },
        })
    return children


# The store; every function here runs under STATE.lock.

def parent_of(path):
    return path.rsplit("/", 1)[0] if "/" in path else ""


def name_of(path):
    return path.rsplit("/", 1)[-1]


def new_item(folder, content=b"", ctime=None, mtime=None):
    stamp = now_text()
    return {"id": "item-%d" % next(STATE.ids), "folder": folder, "content": b"" if folder else content,
            "ctime": ctime or stamp, "mtime": mtime or stamp, "version": 1, "no_fs_info": False}


def drive_items(drive):
    items = STATE.drives.get(drive)
    if items is None:
        items = STATE.drives[drive] = {"": new_item(True)}
    return items


def below(items, path):
    prefix = path + "/" if path else ""
    return sorted(p for p in items if p and p.startswith(prefix))


def make_folders(items, path):
    """The folders down to path; False when a file is in the way."""
    if path == "":
        return True
    parts = path.split("/")
    for i in range(1, len(parts) + 1):
        level = "/".join(parts[:i])
        item = items.get(level)
        if item is None:
            items[level] = new_item(True)
        elif not item["folder"]:
            return False
    return True


def touch(item, content=None):
    if content is not None:
        item["content"] = content
        item["mtime"] = now_text()
    item["version"] += 1


def item_json(drive, items, path, select=None):
    item = items[path]
    document = {
        "id": item["id"],
        "name": name_of(path) if path else "root",
        "eTag": '"{%s},%d"' % (item["id"], item["version"]),
        "cTag": '"c:{%s},%d"' % (item["id"], item["version"]),
        "createdDateTime": item["ctime"],
        "lastModifiedDateTime": item["mtime"],
        "parentReference": {"driveId": drive, "path": "/drives/%s/root:/%s" % (drive, parent_of(path))},
    }
    if item["folder"]:
        document["size"] = sum(len(items[p]["content"]) for p in below(items, path))
        document["folder"] = {"childCount": len(children_paths(items, path))}
    else:
        document["size"] = len(item["content"])
        document["file"] = {"mimeType": "application/octet-stream"}
    if not item["no_fs_info"]:
        document["fileSystemInfo"] = {"createdDateTime": item["ctime"], "lastModifiedDateTime": item["mtime"]}
    if select is not None:
        wanted = set(select.split(","))
        document = {key: value for key, value in document.items() if key in wanted}
    return document


def children_paths(items, path):
    return [p for p in below(items, path) if parent_of(p) == path]


def seed(key, spec):
    drive, _, path = key.partition(":")
    path = path.strip("/")
    items = drive_items(drive)
    if not make_folders(items, parent_of(path)):
        raise ValueError("a file is in the way of " + key)
    if spec.get("folder"):
        content = None
    elif "fill" in spec:
        content = bytes(i % 251 for i in range(int(spec["fill"])))
    else:
        content = spec.get("content", "").encode()
    item = new_item(content is None, content or b"", spec.get("ctime"), spec.get("mtime"))
    item["no_fs_info"] = bool(spec.get("no_fs_info"))
    items[path] = item


def move_tree(items, source, target):
    for path in [source] + below(items, source):
        items[target + path[len(source):]] = items.pop(path)


def copy_tree(items, source, target):
    for path in [source] + below(items, source):
        original = items[path]
        copied = new_item(original["folder"], original["content"], original["ctime"], original["mtime"])
        items[target + path[len(source):]] = copied


def remove_tree(items, path):
    for inner in below(items, path) + [path]:
        del items[inner]


def reference_path(drive, reference):
    """The parent inside the drive that a "parentReference" path names."""
    path = reference.get("path", "")
    if not isinstance(path, str):
        return None
    for prefix in ("/drive/root:", "/drives/%s/root:" % drive):
        if path.startswith(prefix):
            path = path[len(prefix):]
    return path.strip("/")


def item_address(rest):
    """(item path, action) of what follows the drive id, or None."""
    if rest == "root":
        return "", ""
    if rest.startswith("root/"):
        return "", rest[len("root/"):]
    if not rest.startswith("root:/"):
        return None
    inner = rest[len("root:/"):]
    if ":/" in inner:
        path, action = inner.split(":/", 1)
    else:
        path, action = inner.rstrip(":"), ""
    return urllib.parse.unquote(path).strip("/"), action


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # A reply goes out as headers, then body: with Nagle's algorithm the body
    # waits for the client's delayed acknowledgement (40 ms), as no service's does.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body="", content_type="application/json", headers=None, cut=0):
        if isinstance(body, str):
            body = body.encode()
        elif isinstance(body, dict):
            body = json.dumps(body).encode()
        self.send_response(status)
        if len(body) or cut or status not in (204, 302):
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body) + cut))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)
        if cut:
            self.close_connection = True

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def record(self, line):
        with STATE.lock:
            STATE.log.append(line)

    # The request line as logged, with the headers and body the test asked for.
    def logged(self, line, status, body):
        with STATE.lock:
            names = list(STATE.config["log_headers"])
            bodies = STATE.config["log_bodies"]
        text = "%s %s" % (line, status)
        for name in names:
            value = self.headers.get(name)
            text += " %s=%s" % (name, "-" if value is None else value)
        if bodies and body and (self.headers.get("Content-Type") or "").startswith("application/json"):
            text += " body=" + body.decode("utf-8", "replace")
        return text

    # A scripted fault for this request line, if one is due.
    def fault(self, line):
        with STATE.lock:
            for fault in STATE.faults:
                if fault["count"] > 0 and fault["match"] in line:
                    if fault.get("after", 0) > 0:
                        fault["after"] -= 1
                        continue
                    fault["count"] -= 1
                    return dict(fault)
        return None

    def serve_fault(self, fault):
        if fault.get("delay"):
            time.sleep(float(fault["delay"]))
        headers = dict(fault.get("headers") or {})
        if fault.get("retry_after"):
            headers["Retry-After"] = str(fault["retry_after"])
        body = fault.get("body")
        if body is None:
            body = graph_error("injected", "Injected by the test.")
        self.reply(int(fault.get("status", 500)), body, headers=headers, cut=int(fault.get("cut", 0)))

    def control(self, path, query):
        params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        document = json.loads(params["json"]) if "json" in params else {}
        with STATE.lock:
            if path == "/__graph/config":
                for key, value in document.items():
                    if key == "items":
                        try:
                            for item, spec in value.items():
                                seed(item, spec)
                        except ValueError as error:
                            return 400, str(error)
                        continue
                    if key not in STATE.config:
                        return 400, "unknown key " + key
                    if isinstance(value, dict) and isinstance(STATE.config[key], dict):
                        STATE.config[key].update(value)
                    else:
                        STATE.config[key] = value
            elif path == "/__graph/fault":
                document.setdefault("count", 1)
                STATE.faults.append(document)
            elif path == "/__graph/stale":
                STATE.stale |= STATE.tokens
            elif path == "/__graph/expire_downloads":
                for download in STATE.downloads.values():
                    download["expired"] = True
            elif path == "/__graph/forget_sessions":
                STATE.sessions.clear()
            elif path == "/__graph/clear":
                STATE.reset()
            elif path == "/__graph/log":
                return 200, "".join(line + "\n" for line in STATE.log)
            elif path == "/__graph/item":
                item = STATE.drives.get(document.get("drive"), {}).get(document.get("path", "").strip("/"))
                if item is None:
                    return 404, b""
                return (409, b"") if item["folder"] else (200, item["content"])
            elif path == "/__graph/items":
                items = STATE.drives.get(document.get("drive"), {})
                lines = []
                for inner in below(items, ""):
                    item = items[inner]
                    if item["folder"]:
                        lines.append(inner + "/")
                    else:
                        lines.append("%s %d %s" % (inner, len(item["content"]),
                                                   hashlib.sha256(item["content"]).hexdigest()))
                return 200, "".join(line + "\n" for line in lines)
            elif path == "/__graph/sessions":
                lines = ["%s:%s %d %s" % (s["drive"], s["path"], s["next"], "-" if s["total"] is None else s["total"])
                         for s in STATE.sessions.values()]
                return 200, "".join(line + "\n" for line in sorted(lines))
            else:
                return 404, ""
        return 200, ""

    def token(self, url, body):
        parts = url.path.split("/")
        if len(parts) != 5 or parts[2:] != ["oauth2", "v2.0", "token"]:
            self.record("POST %s 404" % self.path)
            self.reply(404, graph_error("notFound", "no such path"))
            return
        tenant = urllib.parse.unquote(parts[1])
        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
        field = lambda name: form.get(name, [""])[0]
        line = "POST %s" % url.path
        fault = self.fault(line)
        if fault:
            self.record("%s %s client_id=%s" % (line, fault["status"], field("client_id")))
            self.serve_fault(fault)
            return
        with STATE.lock:
            client = STATE.config["clients"].get(tenant)
            ttl = STATE.config["ttl"]
        good = (client is not None and self.headers.get("Content-Type") == "application/x-www-form-urlencoded"
                and field("client_id") == client["id"] and field("client_secret") == client["secret"]
                and field("scope") == SCOPE and field("grant_type") == "client_credentials"
                and all(len(v) == 1 for v in form.values()))
        status = 200 if good else 401
        self.record("%s %d client_id=%s" % (line, status, field("client_id")))
        if not good:
            self.reply(401, json.dumps({"error": "invalid_client", "error_description": "The client is not known."}))
            return
        with STATE.lock:
            STATE.count += 1
            token = "graph-token-%d" % STATE.count
            STATE.tokens.add(token)
        reply = {"token_type": "Bearer", "access_token": token}
        if ttl is not None:
            reply["expires_in"] = ttl
        self.reply(200, json.dumps(reply))

    def handle_method(self, method):
        body = self.read_body()
        url = urllib.parse.urlsplit(self.path)
        if method == "POST" and url.path.startswith("/__graph/"):
            status, text = self.control(url.path, url.query)
            self.reply(status, text, "text/plain" if isinstance(text, str) else "application/octet-stream")
            return
        if method == "POST" and not url.path.startswith("/v1.0/") and not url.path.startswith(PREAUTH):
            self.token(url, body)
            return
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        line = "%s %s" % (method, self.path)
        auth = self.headers.get("Authorization")
        if url.path.startswith(PREAUTH):
            if auth is not None:
                self.record(self.logged(line, 401, body))
                self.reply(401, graph_error("unauthenticated", "This address authorises by itself."))
                return
        else:
            scheme, _, token = (auth or "").partition(" ")
            with STATE.lock:
                known = scheme.lower() == "bearer" and token in STATE.tokens and token not in STATE.stale
            if not known:
                self.record(self.logged(line, 401, body))
                self.reply(401, graph_error("InvalidAuthenticationToken", "Access token is empty or stale."))
                return
        with STATE.lock:
            latency = float(STATE.config["latency_ms"]) / 1000.0
        if latency > 0:
            time.sleep(latency)
        fault = self.fault(line)
        if fault:
            self.record(self.logged(line, fault["status"], body))
            self.serve_fault(fault)
            return
        try:
            document = json.loads(body) if body and self.headers.get("Content-Type", "").startswith(
                "application/json") else None
        except ValueError:
            document = None
            answer = (400, graph_error("invalidRequest", "the body is not JSON"), {})
        else:
            answer = self.route(method, url.path, query, body, document)
        status, payload, headers = answer
        self.record(self.logged(line, status, body))
        content_type = "application/octet-stream" if isinstance(payload, (bytes, bytearray, memoryview)) \
            else "application/json"
        self.reply(status, payload, content_type, headers)

    def do_GET(self):
        self.handle_method("GET")

    def do_POST(self):
        self.handle_method("POST")

    def do_PUT(self):
        self.handle_method("PUT")

    def do_PATCH(self):
        self.handle_method("PATCH")

    def do_DELETE(self):
        self.handle_method("DELETE")

    def base(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def next_link(self, path, query, skip):
        query = dict(query)
        with STATE.lock:
            query["$skiptoken"] = STATE.config["skip_prefix"] + str(skip)
        return "%s%s?%s" % (self.base(), path, urllib.parse.urlencode(query, safe="$,"))

    def route(self, method, path, query, body, document):
        for prefix, handler in (("/__upload/", self.upload), ("/__download/", self.download),
                                ("/__monitor/", self.monitor)):
            if path.startswith(prefix):
                return handler(method, path[len(prefix):], query, body)
        status, reply = None, None
        raw = path.split("/")
        if raw[:3] == ["", "v1.0", "drives"] and len(raw) >= 5:
            drive, rest = urllib.parse.unquote(raw[3]), "/".join(raw[4:])
        elif raw[:3] == ["", "v1.0", "sites"] and len(raw) >= 7 and raw[4] == "drives":
            drive, rest = urllib.parse.unquote(raw[5]), "/".join(raw[6:])
        elif method == "GET":
            status, reply = self.sites(path, query)
            return status, reply, {}
        else:
            return 404, graph_error("itemNotFound", "no such path"), {}
        address = item_address(rest)
        if address is None:
            return 400, graph_error("invalidRequest", "bad item path"), {}
        return self.drive_item(method, drive, address[0], address[1], query, body, document)

    def sites(self, path, query):
        with STATE.lock:
            config = json.loads(json.dumps(STATE.config))
        segments = [urllib.parse.unquote(s) for s in path.split("/")]
        if segments[:3] != ["", "v1.0", "sites"]:
            return 404, graph_error("itemNotFound", "no such path")
        rest = segments[3:]
        skip = int(query.get("$skiptoken", "0") or 0)
        if not rest:
            page = int(query.get("$top", config["site_page"]))
            sites = config["sites"]
            document = {"value": sites[skip:skip + page]}
            if skip + page < len(sites):
                document["@odata.nextLink"] = self.next_link(path, query, skip + page)
            return 200, document
        site = rest[0]
        if len(rest) == 2 and rest[1] == "drives":
            if site not in config["drives"]:
                return 404, graph_error("itemNotFound", "no such site")
            return 200, {"value": config["drives"][site]}
        return 404, graph_error("itemNotFound", "no such path")

    def drive_item(self, method, drive, path, action, query, body, document):
        def error(status, code, message):
            return status, graph_error(code, message), {}

        if method == "GET" and action == "children":
            return self.children(drive, path, query)
        if action not in ("", "children", "content", "copy", "createUploadSession"):
            return error(400, "invalidRequest", "unknown action " + action)
        with STATE.lock:
            items = drive_items(drive)
            item = items.get(path)
            if method == "PUT" and action == "content":
                if item is not None and item["folder"]:
                    return error(409, "nameAlreadyExists", "a folder has this name")
                if not make_folders(items, parent_of(path)):
                    return error(409, "nameAlreadyExists", "a file is in the way")
                if item is None:
                    items[path] = new_item(False, body)
                    return 201, item_json(drive, items, path), {}
                touch(item, body)
                return 200, item_json(drive, items, path), {}
            if method == "POST" and action == "createUploadSession":
                if item is not None and item["folder"]:
                    return error(409, "nameAlreadyExists", "a folder has this name")
                key = "u%d" % next(STATE.ids)
                auth = secrets.token_hex(8)
                STATE.sessions[key] = {"drive": drive, "path": path, "next": 0, "total": None, "data": bytearray(),
                                       "auth": auth}
                return 200, {"uploadUrl": "%s/__upload/%s?tempauth=%s" % (self.base(), key, auth),
                             "expirationDateTime": now_text(86400), "nextExpectedRanges": ["0-"]}, {}
            if item is None:
                return error(404, "itemNotFound", "The resource could not be found.")
            if method == "GET" and action == "":
                return 200, item_json(drive, items, path, query.get("$select")), {}
            if method == "GET" and action == "content":
                if item["folder"]:
                    return error(400, "invalidRequest", "a folder has no content")
                key = "d%d" % next(STATE.ids)
                auth = secrets.token_hex(8)
                STATE.downloads[key] = {"drive": drive, "path": path, "expired": False, "auth": auth}
                return 302, "", {"Location": "%s/__download/%s?tempauth=%s" % (self.base(), key, auth)}
            if method == "POST" and action == "children":
                return self.create(drive, items, path, item, query, document)
            if method == "POST" and action == "copy":
                return self.copy(drive, items, path, document)
            if method == "PATCH" and action == "":
                return self.patch(drive, items, path, item, document)
            if method == "DELETE" and action == "":
                if path == "":
                    return error(403, "accessDenied", "the root stays")
                remove_tree(items, path)
                return 204, "", {}
        return error(405, "invalidRequest", "%s is not allowed here" % method)

    def children(self, drive, path, query):
        if query.get("$select") != SELECT:
            return 400, graph_error("invalidRequest", "unexpected $select"), {}
        top = int(query.get("$top", "200"))
        if top < 1 or top > 5000:
            return 400, graph_error("invalidRequest", "bad $top"), {}
        with STATE.lock:
            prefix = STATE.config["skip_prefix"]
            folder = STATE.config["folders"].get("%s:%s" % (drive, path))
            if folder is not None:
                children = children_of(json.loads(json.dumps(folder)))
            else:
                items = drive_items(drive)
                item = items.get(path)
                if item is None or not item["folder"]:
                    return 404, graph_error("itemNotFound", "no such folder"), {}
                children = [item_json(drive, items, child, SELECT) for child in children_paths(items, path)]
        token = query.get("$skiptoken")
        skip = 0
        if token is not None:
            if not token.startswith(prefix) or not token[len(prefix):].isdigit():
                return 400, graph_error("invalidRequest", "bad $skiptoken " + token), {}
            skip = int(token[len(prefix):])
        document = {"value": children[skip:skip + top]}
        if skip + top < len(children):
            document["@odata.nextLink"] = self.next_link(self.path.split("?")[0], query, skip + top)
        return 200, document, {}

    def create(self, drive, items, path, parent, query, document):
        if not parent["folder"]:
            return 400, graph_error("invalidRequest", "the parent is a file"), {}
        if not isinstance(document, dict) or not isinstance(document.get("name"), str) \
                or document["name"] in ("", ".", "..") or "/" in document["name"]:
            return 400, graph_error("invalidRequest", "a name is needed"), {}
        folder = "folder" in document
        if folder == ("file" in document):
            return 400, graph_error("invalidRequest", "one of folder and file is needed"), {}
        target = (path + "/" if path else "") + document["name"]
        existing = items.get(target)
        if existing is not None:
            if folder or existing["folder"] or query.get("@microsoft.graph.conflictBehavior") != "replace":
                return 409, graph_error("nameAlreadyExists", "The specified item name already exists."), {}
            remove_tree(items, target)
        info = document.get("fileSystemInfo") if isinstance(document.get("fileSystemInfo"), dict) else {}
        items[target] = new_item(folder, b"", info.get("createdDateTime"), info.get("lastModifiedDateTime"))
        return 201, item_json(drive, items, target), {}

    def copy(self, drive, items, path, document):
        reference = document.get("parentReference") if isinstance(document, dict) else None
        if not isinstance(reference, dict) or reference.get("driveId", drive) != drive:
            return 400, graph_error("invalidRequest", "parentReference of this drive needed"), {}
        parent = reference_path(drive, reference)
        if parent is None or parent not in items or not items[parent]["folder"]:
            return 404, graph_error("itemNotFound", "no such destination folder"), {}
        name = document.get("name") or name_of(path)
        target = (parent + "/" if parent else "") + name
        if path == "" or target == path or target.startswith(path + "/"):
            return 400, graph_error("invalidRequest", "cannot copy onto itself"), {}
        key = "m%d" % next(STATE.ids)
        STATE.monitors[key] = {"drive": drive, "source": path, "target": target,
                               "script": list(STATE.config["copy_script"]), "done": None}
        return 202, "", {"Location": "%s/__monitor/%s" % (self.base(), key)}

    def patch(self, drive, items, path, item, document):
        if not isinstance(document, dict):
            return 400, graph_error("invalidRequest", "a JSON object is needed"), {}
        target = path
        if "name" in document or "parentReference" in document:
            if path == "":
                return 400, graph_error("invalidRequest", "the root stays"), {}
            parent = parent_of(path)
            if "parentReference" in document:
                reference = document["parentReference"]
                if not isinstance(reference, dict) or reference.get("driveId", drive) != drive:
                    return 400, graph_error("invalidRequest", "parentReference of this drive needed"), {}
                parent = reference_path(drive, reference)
            name = document.get("name", name_of(path))
            if not isinstance(name, str) or name == "" or "/" in name or parent is None:
                return 400, graph_error("invalidRequest", "bad name or parent"), {}
            if parent not in items or not items[parent]["folder"]:
                return 404, graph_error("itemNotFound", "no such destination folder"), {}
            target = (parent + "/" if parent else "") + name
            if target.startswith(path + "/"):
                return 400, graph_error("invalidRequest", "cannot move into itself"), {}
            if target != path:
                if target in items:
                    return 409, graph_error("nameAlreadyExists", "The specified item name already exists."), {}
                move_tree(items, path, target)
        info = document.get("fileSystemInfo")
        if isinstance(info, dict):
            moved = items[target]
            moved["ctime"] = info.get("createdDateTime", moved["ctime"])
            moved["mtime"] = info.get("lastModifiedDateTime", moved["mtime"])
        touch(items[target])
        return 200, item_json(drive, items, target), {}

    def upload(self, method, key, query, body):
        def error(status, code, message):
            return status, graph_error(code, message), {}

        with STATE.lock:
            session = STATE.sessions.get(key)
            if session is None:
                return error(404, "itemNotFound", "The upload session was not found.")
            if query.get("tempauth") != session["auth"]:
                return error(401, "unauthenticated", "The address is not the one handed out.")
            if method == "DELETE":
                del STATE.sessions[key]
                return 204, "", {}
            if method == "GET":
                return 200, {"expirationDateTime": now_text(86400),
                             "nextExpectedRanges": ["%d-" % session["next"]]}, {}
            if method != "PUT":
                return error(405, "invalidRequest", "PUT, GET or DELETE")
            multiple = int(STATE.config["fragment_multiple"])
            match = CONTENT_RANGE.match(self.headers.get("Content-Range") or "")
            if match is None:
                return error(400, "invalidRange", "Content-Range: bytes a-b/total needed")
            first, last, total = (int(g) for g in match.groups())
            if last < first or last >= total or len(body) != last - first + 1:
                return error(400, "invalidRange", "the range does not match the bytes")
            if session["total"] is not None and session["total"] != total:
                return error(400, "invalidRange", "the total changed")
            if first != session["next"]:
                return error(416, "invalidRange", "expected %d-" % session["next"])
            final = last + 1 == total
            if len(body) > MAX_FRAGMENT or (not final and len(body) % multiple != 0):
                return error(400, "invalidRange", "a range is a multiple of %d up to %d bytes" % (multiple,
                                                                                                 MAX_FRAGMENT))
            session["total"] = total
            session["data"] += body
            session["next"] = last + 1
            if not final:
                return 202, {"expirationDateTime": now_text(86400),
                             "nextExpectedRanges": ["%d-" % session["next"]]}, {}
            del STATE.sessions[key]
            items = drive_items(session["drive"])
            path = session["path"]
            existing = items.get(path)
            if existing is not None and existing["folder"]:
                return error(409, "nameAlreadyExists", "a folder has this name")
            if not make_folders(items, parent_of(path)):
                return error(409, "nameAlreadyExists", "a file is in the way")
            if existing is None:
                items[path] = new_item(False, session["data"])
                return 201, item_json(session["drive"], items, path), {}
            touch(existing, session["data"])
            return 200, item_json(session["drive"], items, path), {}

    def download(self, method, key, query, body):
        with STATE.lock:
            download = STATE.downloads.get(key)
            if method != "GET" or download is None:
                return 404, graph_error("itemNotFound", "no such download"), {}
            if query.get("tempauth") != download["auth"]:
                return 401, graph_error("unauthenticated", "The address is not the one handed out."), {}
            if download["expired"]:
                return 401, graph_error("unauthenticated", "The download address has expired."), {}
            item = STATE.drives.get(download["drive"], {}).get(download["path"])
            if item is None:
                return 404, graph_error("itemNotFound", "The resource could not be found."), {}
            content = memoryview(item["content"])
            ignore = STATE.config["ignore_range"]
        wanted = self.headers.get("Range")
        if wanted is None or ignore:
            return 200, content, {}
        match = RANGE.match(wanted)
        if match is None:
            return 400, graph_error("invalidRange", "bytes=a-b needed"), {}
        first = int(match.group(1))
        last = int(match.group(2)) if match.group(2) else len(content) - 1
        if first >= len(content) or last < first:
            return 416, graph_error("invalidRange", "past the end"), {"Content-Range": "bytes */%d" % len(content)}
        last = min(last, len(content) - 1)
        return 206, content[first:last + 1], {"Content-Range": "bytes %d-%d/%d" % (first, last, len(content))}

    def monitor(self, method, key, query, body):
        with STATE.lock:
            monitor = STATE.monitors.get(key)
            if method != "GET" or monitor is None:
                return 404, graph_error("itemNotFound", "no such copy"), {}
            if monitor["done"] is None:
                step = monitor["script"].pop(0) if monitor["script"] else "completed"
                step = dict(step) if isinstance(step, dict) else {"status": step}
                status = step.get("status")
                if status == "completed":
                    items = drive_items(monitor["drive"])
                    if monitor["source"] not in items:
                        step = {"status": "failed", "error": {"code": "itemNotFound"}}
                    else:
                        if monitor["target"] in items:
                            remove_tree(items, monitor["target"])
                        copy_tree(items, monitor["source"], monitor["target"])
                        step = {"status": "completed", "percentageComplete": 100.0,
                                "resourceId": items[monitor["target"]]["id"]}
                if step.get("status") in ("completed", "failed", "cancelled"):
                    monitor["done"] = step
                else:
                    step.setdefault("percentageComplete", 0.0)
                    return 202, step, {}
            return 200, monitor["done"], {}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("Graph double listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
