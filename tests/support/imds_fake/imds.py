#!/usr/bin/env python3
"""A stand-in for the cloud's instance metadata service (version 2) on loopback.

It answers the three requests of an instance-role fetch: the session token
(PUT /latest/api/token with a time to live), the role name and the role's
credentials (both GET, with the session token). The test scripts its replies
and reads what was asked through control requests:

  POST /__imds/set?key=value&...   change the script (keys below)
  POST /__imds/clear               back to the default script, log emptied
  POST /__imds/log                 one line per metadata request so far:
                                   "PUT /latest/api/token ttl=300" or
                                   "GET <path> token=ok|missing|wrong"

Script keys:
  token_statuses  comma list: the next token requests get these statuses
                  (one each), later ones 200
  role_status     status of the role-name request (200)
  role_body       the role-name reply ("test-role")
  role            the role whose credentials are served ("test-role")
  creds_status    status of the credentials request (200)
  creds_body      a reply that replaces the credentials document
  omit            comma list of keys left out of the document
  key_id, secret, token, expiration
                  the document's values
  hang            "creds": the credentials request is never answered

The port is printed on the first line: "IMDS fake listening on 127.0.0.1:N".
Standard library only.
"""

import argparse
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOKEN_PATH = "/latest/api/token"
ROLE_PATH = "/latest/meta-data/iam/security-credentials/"

DEFAULTS = {
    "token_statuses": "",
    "role_status": "200",
    "role_body": "test-role",
    "role": "test-role",
    "creds_status": "200",
    "creds_body": None,
    "omit": "",
    "key_id": "ASIAFAKEKEYID0001",
    "secret": "fake/secret+access+key",
    "token": "fake-session-token-value",
    "expiration": "2030-01-01T00:00:00Z",
    "hang": "",
}


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.script = dict(DEFAULTS)
        self.log = []
        self.issued = set()
        self.count = 0


STATE = State()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body=b"", content_type="text/plain"):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)

    def do_POST(self):
        self.read_body()
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/__imds/set":
            with STATE.lock:
                for key, value in urllib.parse.parse_qsl(url.query, keep_blank_values=True):
                    if key not in DEFAULTS:
                        self.reply(400, "unknown key " + key)
                        return
                    STATE.script[key] = value
            self.reply(200)
        elif url.path == "/__imds/clear":
            with STATE.lock:
                STATE.reset()
            self.reply(200)
        elif url.path == "/__imds/log":
            with STATE.lock:
                text = "".join(line + "\n" for line in STATE.log)
            self.reply(200, text)
        else:
            self.reply(404)

    def do_PUT(self):
        self.read_body()
        if self.path != TOKEN_PATH:
            self.reply(404)
            return
        ttl = self.headers.get("X-aws-ec2-metadata-token-ttl-seconds")
        with STATE.lock:
            STATE.log.append("PUT %s ttl=%s" % (self.path, ttl if ttl is not None else "-"))
            statuses = [s for s in STATE.script["token_statuses"].split(",") if s]
            status = 200
            if statuses:
                status = int(statuses.pop(0))
                STATE.script["token_statuses"] = ",".join(statuses)
            if status == 200 and not ttl:
                status = 400
            token = ""
            if status == 200:
                STATE.count += 1
                token = "imds-session-%d" % STATE.count
                STATE.issued.add(token)
        self.reply(status, token)

    def do_GET(self):
        token = self.headers.get("X-aws-ec2-metadata-token")
        with STATE.lock:
            known = token in STATE.issued
            STATE.log.append("GET %s token=%s" % (self.path, "missing" if token is None else "ok" if known else "wrong"))
            script = dict(STATE.script)
        if not self.path.startswith(ROLE_PATH):
            self.reply(404)
            return
        if not known:
            self.reply(401)
            return
        name = self.path[len(ROLE_PATH):]
        if name == "":
            status = int(script["role_status"])
            self.reply(status, script["role_body"] if status == 200 else "")
            return
        if urllib.parse.unquote(name) != script["role"]:
            self.reply(404)
            return
        if script["hang"] == "creds":
            time.sleep(30)
            return
        status = int(script["creds_status"])
        if status != 200:
            self.reply(status)
            return
        if script["creds_body"] is not None:
            self.reply(200, script["creds_body"], "application/json")
            return
        document = {
            "Code": "Success",
            "LastUpdated": "2026-01-01T00:00:00Z",
            "Type": "AWS-HMAC",
            "AccessKeyId": script["key_id"],
            "SecretAccessKey": script["secret"],
            "Token": script["token"],
            "Expiration": script["expiration"],
        }
        for key in [k for k in script["omit"].split(",") if k]:
            document.pop(key, None)
        self.reply(200, json.dumps(document), "application/json")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("IMDS fake listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
