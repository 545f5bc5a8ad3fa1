#!/usr/bin/env python3
"""A stand-in for the identity platform's token endpoint and Microsoft Graph
v1.0 (sites, drives, drive children) on loopback, for the OneDrive tests.

  POST /<tenant>/oauth2/v2.0/token   client-credentials grant: the form is
                                     decoded and checked (client id, secret,
                                     scope, grant type); a token follows
  GET  /v1.0/sites[?$top=N]          the sites, site_page a page, paged by
                                     "@odata.nextLink" ($skiptoken)
  GET  /v1.0/sites/<site>/drives     the site's drives
  GET  /v1.0/sites/<site>/drives/<drive>/root[:/<path>:]/children
                                     the folder's children; $top (1..5000,
                                     default 200), $skiptoken, $select
Graph requests need "Authorization: Bearer <issued token>": a missing,
unknown or stale one gets 401.

Control (query parameter "json", a JSON object):
  POST /__graph/config?json=...  merged into the configuration:
      clients   {tenant: {"id": client id, "secret": secret}}
      ttl       seconds of a token (3600)
      sites     [{"name", "displayName", "id"}]
      site_page sites a page (2)
      drives    {site id: [{"name", "id"}]}
      folders   {"<drive id>:<path>": {"children": [child...],
                 "generate": N}}; a generated child is a file "f<5 digits>"
      latency_ms  every Graph request waits this long before its reply
  POST /__graph/fault?json=...   {"match": text in the request line,
                                  "status": 429, "count": 1,
                                  "retry_after": "1", "body": raw body,
                                  "delay": seconds before the reply}
  POST /__graph/stale            every token issued so far is stale
  POST /__graph/clear            back to the start, log emptied
  POST /__graph/log              one line per request:
                                 "POST /t/oauth2/v2.0/token 200 client_id=c"
                                 "GET <path and query> 200"

The port is printed on the first line: "Graph double listening on 127.0.0.1:N".
Standard library only.
"""

import argparse
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCOPE = "https://graph.microsoft.com/.default"
SELECT = "eTag,name,size,fileSystemInfo,folder,file"


def defaults():
    return {
        "clients": {},
        "ttl": 3600,
        "sites": [],
        "site_page": 2,
        "drives": {},
        "folders": {},
        "latency_ms": 0,
    }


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


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # A reply goes out as headers, then body: with Nagle's algorithm the body
    # waits for the client's delayed acknowledgement (40 ms), as no service's does.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body="", content_type="application/json", headers=None):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def record(self, line):
        with STATE.lock:
            STATE.log.append(line)

    # A scripted fault for this request line, if one is due.
    def fault(self, line):
        with STATE.lock:
            for fault in STATE.faults:
                if fault["count"] > 0 and fault["match"] in line:
                    fault["count"] -= 1
                    return dict(fault)
        return None

    def serve_fault(self, fault):
        if fault.get("delay"):
            time.sleep(float(fault["delay"]))
        headers = {}
        if fault.get("retry_after"):
            headers["Retry-After"] = str(fault["retry_after"])
        body = fault.get("body")
        if body is None:
            body = graph_error("injected", "Injected by the test.")
        self.reply(int(fault.get("status", 500)), body, headers=headers)

    def control(self, path, query):
        params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        document = json.loads(params["json"]) if "json" in params else {}
        with STATE.lock:
            if path == "/__graph/config":
                for key, value in document.items():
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
            elif path == "/__graph/clear":
                STATE.reset()
            elif path == "/__graph/log":
                return 200, "".join(line + "\n" for line in STATE.log)
            else:
                return 404, ""
        return 200, ""

    def do_POST(self):
        body = self.read_body()
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/__graph/"):
            status, text = self.control(url.path, url.query)
            self.reply(status, text, "text/plain")
            return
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
            ttl = int(STATE.config["ttl"])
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
        self.reply(200, json.dumps({"token_type": "Bearer", "expires_in": ttl, "access_token": token}))

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        line = "GET %s" % self.path
        auth = self.headers.get("Authorization") or ""
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        with STATE.lock:
            known = token in STATE.tokens and token not in STATE.stale
        if not known:
            self.record("%s 401" % line)
            self.reply(401, graph_error("InvalidAuthenticationToken", "Access token is empty or stale."))
            return
        with STATE.lock:
            latency = float(STATE.config["latency_ms"]) / 1000.0
        if latency > 0:
            time.sleep(latency)
        fault = self.fault(line)
        if fault:
            self.record("%s %s" % (line, fault["status"]))
            self.serve_fault(fault)
            return
        status, document = self.graph(url.path, query)
        self.record("%s %d" % (line, status))
        self.reply(status, document if isinstance(document, str) else json.dumps(document))

    def next_link(self, path, query, skip):
        query = dict(query)
        query["$skiptoken"] = str(skip)
        host = "127.0.0.1:%d" % self.server.server_address[1]
        return "http://%s%s?%s" % (host, path, urllib.parse.urlencode(query, safe="$,"))

    def graph(self, path, query):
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
        if len(rest) >= 5 and rest[1] == "drives" and rest[-1] == "children":
            drive = rest[2]
            inner = "/".join(rest[3:-1])
            if inner == "root":
                item = ""
            elif inner.startswith("root:/") and inner.endswith(":"):
                item = inner[len("root:/"):-1]
            else:
                return 400, graph_error("invalidRequest", "bad item path")
            if query.get("$select") != SELECT:
                return 400, graph_error("invalidRequest", "unexpected $select")
            folder = config["folders"].get("%s:%s" % (drive, item))
            if folder is None:
                return 404, graph_error("itemNotFound", "no such folder")
            top = int(query.get("$top", "200"))
            if top < 1 or top > 5000:
                return 400, graph_error("invalidRequest", "bad $top")
            children = children_of(folder)
            document = {"value": children[skip:skip + top]}
            if skip + top < len(children):
                document["@odata.nextLink"] = self.next_link(path, query, skip + top)
            return 200, document
        return 404, graph_error("itemNotFound", "no such path")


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
