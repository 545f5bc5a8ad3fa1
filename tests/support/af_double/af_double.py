"""An Azure Files test server (service version 2019-07-07) for the cloud
tests: shares, directories, files written in ranges, properties, read-only
files, listings with markers and copies, addressed path-style
(/<account>/<share>/<path>). Every request's Shared Key signature is
recomputed from what was received and a mismatch answers 403; a request
without a signature passes only with the configured SAS token's parameters.
Names are kept as given and matched ignoring case, as the service does.
Loopback only; its first output line is
"Azure Files double listening on 127.0.0.1:<port>".

File contents live in the store folder (one sparse file per file id); the
rest of the store is saved there on SIGTERM and read back at the next start,
so a server stopped and started again on its port keeps its shares.

Control requests (never signed, never logged), all POST:
  /__af/fault?action=status|delay|drop|reply&method=&match=&count=&skip=&status=&code=&ms=&body=
      the next `count` requests (-1: all) whose method is `method` and whose
      target holds `match` get the fault once the first `skip` of them have
      passed untouched: "status" answers `status` with an Error body
      (`code`; ServerBusy for 503, ResourceNotFound for 404, else
      InternalError), "delay" waits `ms` and goes on, "drop" closes the
      connection without a reply, "reply" answers `status` with `body` in
      place of the service (signature checked first).
  /__af/clear                       drops the faults
  /__af/share?name=                 creates a share
  /__af/mkdir?share=&path=          creates a directory and those above it
  /__af/put?share=&path=&text=&size=  creates or replaces a file: text, or size zero bytes
  /__af/attrs?share=&path=&value=   sets attributes ("ReadOnly", "None", ...)
  /__af/get?share=&path=            200 with the file's bytes, 404 when none
  /__af/tree?share=                 200 with one line per item, "d <path>" or "f <path> <size>"
With --tls-cert and --tls-key a connection that opens with a TLS handshake
is served over TLS with that certificate, any other in the clear (the test's
control requests), on the same port.
The log file gets one line per request:
  "<method> <target> <status>[ range=<Range>][ size=<x-ms-content-length>]".
"""

import argparse
import base64
import datetime
import email.utils
import hashlib
import hmac
import http.server
import itertools
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from xml.sax.saxutils import escape

VERSION = "2019-07-07"
CONTROL = "/__af/"
MAX_RANGE = 4 * 1024 * 1024
MAX_FILE = 4 * 1024 ** 4
MAX_LIST = 5000
STANDARD_HEADERS = ("content-encoding", "content-language", "content-length", "content-md5", "content-type", "date",
                    "if-modified-since", "if-match", "if-none-match", "if-unmodified-since", "range")
# The service's attribute names in the order it writes them.
ATTRIBUTES = ("ReadOnly", "Hidden", "System", "None", "Directory", "Archive", "Temporary", "Offline",
              "NotContentIndexed", "NoScrubData")
FILE_ATTRIBUTES = set(ATTRIBUTES) - {"Directory"}


# Shared Key.

def header_value(headers, name):
    lower = name.lower()
    for n, v in headers:
        if n.lower() == lower:
            return v
    return None


def canonical_query(raw_query):
    """(key, value) pairs of the canonical resource: keys lower-cased and
    decoded, values decoded, repeated keys' values sorted and joined by ","."""
    grouped = {}
    for piece in raw_query.split("&") if raw_query else []:
        name, _, value = piece.partition("=")
        key = urllib.parse.unquote(name.lower())
        grouped.setdefault(key, []).append(urllib.parse.unquote(value))
    return [(key, ",".join(sorted(grouped[key]))) for key in sorted(grouped)]


def string_to_sign(method, raw_target, headers, account):
    """The Shared Key string-to-sign of a request as received: raw_target is
    the path and query as sent, headers (name, value) pairs."""
    raw_path, _, raw_query = raw_target.partition("?")
    lines = [method]
    for name in STANDARD_HEADERS:
        value = header_value(headers, name)
        if name == "content-length" and value == "0":
            value = None
        lines.append(value if value is not None else "")
    text = "\n".join(lines) + "\n"
    canonical = {}
    for name, value in headers:
        lower = name.lower()
        if lower.startswith("x-ms-"):
            canonical.setdefault(lower, value.strip())
    text += "".join("%s:%s\n" % (name, canonical[name]) for name in sorted(canonical))
    text += "/" + account + raw_path
    text += "".join("\n%s:%s" % pair for pair in canonical_query(raw_query))
    return text


def signature(key_base64, text):
    digest = hmac.new(base64.b64decode(key_base64), text.encode("utf-8"), hashlib.sha256).digest()
    return base64.b64encode(digest).decode("ascii")


class Verdict:
    def __init__(self, ok, message="", string=""):
        self.ok = ok
        self.message = message
        self.string = string


def verify(method, raw_target, headers, accounts, sas):
    """Whether the request is authorised: a SharedKey signature of a known
    account that matches, or no signature and every parameter of the SAS
    token in the query."""
    authorization = header_value(headers, "Authorization")
    if authorization is None:
        query = dict(urllib.parse.parse_qsl(raw_target.partition("?")[2], keep_blank_values=True))
        wanted = urllib.parse.parse_qsl(sas.lstrip("?"), keep_blank_values=True) if sas else []
        if wanted and all(query.get(n) == v for n, v in wanted):
            return Verdict(True)
        return Verdict(False, "Server failed to authenticate the request. No Authorization header or valid "
                              "shared access signature.")
    scheme, _, credential = authorization.partition(" ")
    account, _, provided = credential.partition(":")
    if scheme != "SharedKey" or account not in accounts or not provided:
        return Verdict(False, "The Authorization header is not of the form SharedKey <account>:<signature> for "
                              "a known account.")
    if header_value(headers, "x-ms-date") is None and header_value(headers, "Date") is None:
        return Verdict(False, "The request carries neither x-ms-date nor Date.")
    text = string_to_sign(method, raw_target, headers, account)
    expected = signature(accounts[account], text)
    if not hmac.compare_digest(expected, provided):
        return Verdict(False, "The MAC signature found in the HTTP request '%s' is not the same as any computed "
                              "signature. Server used following string to sign: '%s'." % (provided, text), text)
    return Verdict(True)


# The store.

def now_seconds():
    return time.time()


def iso_time(seconds, fraction=0):
    stamp = datetime.datetime.fromtimestamp(int(seconds), datetime.timezone.utc)
    return stamp.strftime("%Y-%m-%dT%H:%M:%S.") + "%07dZ" % fraction


def parse_iso(text):
    """(seconds, fraction in 100 ns) of "%Y-%m-%dT%H:%M:%S[.f{1,7}]Z", or None."""
    if not text.endswith("Z"):
        return None
    body = text[:-1]
    whole, _, fraction = body.partition(".")
    if len(fraction) > 7 or (fraction and not fraction.isdigit()):
        return None
    try:
        stamp = datetime.datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        return None
    return int(stamp.timestamp()), int((fraction or "0").ljust(7, "0"))


class ServiceError(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


class Node:
    ids = itertools.count(11529285414812647424)
    versions = itertools.count(1)

    def __init__(self, name, kind, parent):
        self.name = name
        self.kind = kind  # "file" or "directory"
        self.parent = parent
        self.children = {}  # lower-case name -> Node
        self.file_id = next(Node.ids) if parent is not None else 0
        self.attributes = set()
        now = iso_time(now_seconds())
        self.created = now
        self.written = now
        self.size = 0
        self.ranges = []  # written (start, end) pairs, end inclusive, merged
        self.touch()

    def touch(self):
        self.modified = now_seconds()
        self.etag = '"0x8D9%012X"' % next(Node.versions)

    def attribute_text(self):
        names = [n for n in ATTRIBUTES if n in self.attributes and n != "None"]
        if self.kind == "directory":
            names.append("Directory")
        elif not names:
            names = ["Archive"]
        return " | ".join(names)

    def path(self):
        names = []
        node = self
        while node.parent is not None:
            names.append(node.name)
            node = node.parent
        return "/".join(reversed(names))


class Store:
    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.RLock()
        self.shares = {}  # lower-case name -> (name, root Node)

    def content_file(self, node):
        return os.path.join(self.folder, "%d" % node.file_id)

    def share(self, name):
        found = self.shares.get(name.lower())
        if found is None:
            raise ServiceError(404, "ShareNotFound", "The specified share does not exist.")
        return found[1]

    def create_share(self, name):
        if not name:
            raise ServiceError(400, "InvalidResourceName", "The specified resource name contains invalid "
                                                           "characters.")
        if name.lower() in self.shares:
            raise ServiceError(409, "ShareAlreadyExists", "The specified share already exists.")
        self.shares[name.lower()] = (name, Node("", "directory", None))

    def delete_share(self, name):
        root = self.share(name)
        for node in self.walk(root):
            self.drop_content(node)
        del self.shares[name.lower()]

    def walk(self, node):
        for child in list(node.children.values()):
            yield child
            yield from self.walk(child)

    def find(self, root, names):
        node = root
        for name in names:
            if node.kind != "directory":
                return None
            node = node.children.get(name.lower())
            if node is None:
                return None
        return node

    def parent_of(self, root, names):
        parent = self.find(root, names[:-1])
        if parent is None or parent.kind != "directory":
            raise ServiceError(404, "ParentNotFound", "The specified parent path does not exist.")
        return parent

    def create(self, root, names, kind):
        if not names:
            raise ServiceError(409, "ResourceAlreadyExists", "The specified resource already exists.")
        parent = self.parent_of(root, names)
        existing = parent.children.get(names[-1].lower())
        if existing is not None:
            if kind == "directory" or existing.kind == "directory":
                raise ServiceError(409, "ResourceAlreadyExists", "The specified resource already exists.")
            if "ReadOnly" in existing.attributes:
                raise ServiceError(409, "ReadOnlyAttribute", "The specified resource is read-only and cannot be "
                                                             "modified at this time.")
            self.drop_content(existing)
            del parent.children[names[-1].lower()]
        node = Node(names[-1], kind, parent)
        parent.children[names[-1].lower()] = node
        return node

    def resize(self, node, size):
        node.size = size
        with open(self.content_file(node), "ab") as content:
            content.truncate(size)
        node.ranges = [(s, min(e, size - 1)) for s, e in node.ranges if s < size]

    def write(self, node, start, data):
        with open(self.content_file(node), "r+b") as content:
            content.seek(start)
            content.write(data)
        self.mark(node, start, start + len(data) - 1, True)

    def clear(self, node, start, end):
        with open(self.content_file(node), "r+b") as content:
            content.seek(start)
            content.write(bytes(end - start + 1))
        self.mark(node, start, end, False)

    @staticmethod
    def mark(node, start, end, written):
        kept = []
        for s, e in node.ranges:
            if e < start or s > end:
                kept.append((s, e))
                continue
            if s < start:
                kept.append((s, start - 1))
            if e > end:
                kept.append((end + 1, e))
        if written:
            kept.append((start, end))
        kept.sort()
        merged = []
        for s, e in kept:
            if merged and s <= merged[-1][1] + 1:
                merged[-1] = (merged[-1][0], max(merged[-1][1], e))
            else:
                merged.append((s, e))
        node.ranges = merged

    def read(self, node, start, end):
        if node.size == 0 or end < start:
            return b""
        with open(self.content_file(node), "rb") as content:
            content.seek(start)
            return content.read(end - start + 1)

    def drop_content(self, node):
        try:
            os.remove(self.content_file(node))
        except FileNotFoundError:
            pass

    def remove(self, node):
        self.drop_content(node)
        del node.parent.children[node.name.lower()]

    FIELDS = ("name", "kind", "file_id", "created", "written", "size", "ranges", "modified", "etag")

    def save(self):
        def dump(node):
            record = {field: getattr(node, field) for field in self.FIELDS}
            record["attributes"] = sorted(node.attributes)
            record["children"] = [dump(child) for child in node.children.values()]
            return record
        with self.lock:
            state = {"ids": next(Node.ids), "versions": next(Node.versions),
                     "shares": {key: [name, dump(root)] for key, (name, root) in self.shares.items()}}
        path = os.path.join(self.folder, "state.json")
        with open(path + ".new", "w") as out:
            json.dump(state, out)
        os.replace(path + ".new", path)

    def load(self):
        path = os.path.join(self.folder, "state.json")
        if not os.path.exists(path):
            return
        with open(path) as source:
            state = json.load(source)

        def build(record, parent):
            node = Node.__new__(Node)
            for field in self.FIELDS:
                setattr(node, field, record[field])
            node.ranges = [tuple(r) for r in node.ranges]
            node.parent = parent
            node.attributes = set(record["attributes"])
            node.children = {}
            for child in record["children"]:
                built = build(child, node)
                node.children[built.name.lower()] = built
            return node
        Node.ids = itertools.count(state["ids"])
        Node.versions = itertools.count(state["versions"])
        self.shares = {key: (name, build(root, None)) for key, (name, root) in state["shares"].items()}


class Fault:
    def __init__(self, query):
        self.action = query.get("action", "status")
        self.method = query.get("method", "")
        self.match = query.get("match", "")
        self.count = int(query.get("count", "1"))
        self.status = int(query.get("status", "503"))
        self.code = query.get("code", "")
        self.ms = int(query.get("ms", "0"))
        self.skip = int(query.get("skip", "0"))
        self.body = query.get("body", "")

    def matches(self, method, target):
        return (not self.method or self.method == method) and self.match in target


class State:
    def __init__(self, accounts, sas, store_folder, log_path):
        self.accounts = accounts
        self.sas = sas
        self.store = Store(store_folder)
        self.lock = threading.Lock()
        self.faults = []
        self.log = open(log_path, "a", buffering=1) if log_path else None

    def take_fault(self, method, target):
        with self.lock:
            for fault in self.faults:
                if fault.matches(method, target):
                    if fault.skip > 0:
                        fault.skip -= 1
                        return None
                    if fault.count > 0:
                        fault.count -= 1
                        if fault.count == 0:
                            self.faults.remove(fault)
                    return fault
        return None

    def write_log(self, line):
        if self.log is not None:
            with self.lock:
                self.log.write(line + "\n")

    def close(self):
        if self.log is not None:
            self.log.close()
            self.log = None


class Reply:
    def __init__(self, status, body=b"", headers=None):
        self.status = status
        self.body = body
        self.headers = headers or []


def error_reply(status, code, message):
    body = ('<?xml version="1.0" encoding="utf-8"?><Error><Code>%s</Code><Message>%s</Message></Error>' %
            (escape(code), escape(message))).encode("utf-8")
    return Reply(status, body, [("Content-Type", "application/xml"), ("x-ms-error-code", code)])


def element(name, value):
    return "<%s>%s</%s>" % (name, escape(str(value)), name)


def encode_marker(name):
    return base64.urlsafe_b64encode(name.encode("utf-8")).decode("ascii").rstrip("=") + "!"


def decode_marker(marker):
    try:
        text = marker.rstrip("!")
        return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)).decode("utf-8")
    except (ValueError, UnicodeDecodeError):
        raise ServiceError(400, "InvalidQueryParameterValue", "The marker is not one this server gave.")


def page(names, query):
    """The names of one listing page (sorted, after the marker, with the
    prefix) and the next marker."""
    prefix = query.get("prefix", "").lower()
    text = query.get("maxresults")
    most = MAX_LIST
    if text is not None:
        if not text.isdigit() or not 1 <= int(text) <= MAX_LIST:
            raise ServiceError(400, "OutOfRangeQueryParameterValue", "maxresults must be from 1 to 5000.")
        most = int(text)
    marker = query.get("marker", "")
    start = decode_marker(marker).lower() if marker else None
    listed = sorted((n for n in names if n.lower().startswith(prefix)), key=lambda n: (n.lower(), n))
    if start is not None:
        listed = [n for n in listed if n.lower() >= start]
    rest = listed[most:]
    return listed[:most], encode_marker(rest[0]) if rest else ""


def check_attributes(text, kind):
    """The attribute names of the header text; raises on an unknown name."""
    allowed = FILE_ATTRIBUTES if kind == "file" else set(ATTRIBUTES)
    names = {piece.strip() for piece in text.split("|")}
    if not names <= allowed or "" in names:
        raise ServiceError(400, "InvalidHeaderValue", "The value for x-ms-file-attributes is not valid: %s" % text)
    return names - {"None", "Directory"}


def time_header(headers, name, allow_preserve):
    text = header_value(headers, name)
    if text is None:
        raise ServiceError(400, "MissingRequiredHeader", "An HTTP header that's mandatory for this request is not "
                                                         "specified: %s" % name)
    if text == "now":
        return iso_time(now_seconds())
    if text == "preserve" and allow_preserve:
        return None
    parsed = parse_iso(text)
    if parsed is None:
        raise ServiceError(400, "InvalidHeaderValue", "The value for %s is not valid: %s" % (name, text))
    return iso_time(*parsed)


def smb_headers(headers, kind, allow_preserve):
    """Checks the SMB headers every create and set-properties request carries;
    (attributes or None to keep, creation time or None, last write time or None)."""
    permission = header_value(headers, "x-ms-file-permission")
    if permission is None and header_value(headers, "x-ms-file-permission-key") is None:
        raise ServiceError(400, "MissingRequiredHeader", "An HTTP header that's mandatory for this request is not "
                                                         "specified: x-ms-file-permission")
    if permission is not None and permission not in ("inherit", "preserve") and not permission.startswith("O:"):
        raise ServiceError(400, "InvalidHeaderValue", "The value for x-ms-file-permission is not valid.")
    if permission == "preserve" and not allow_preserve:
        raise ServiceError(400, "InvalidHeaderValue", "x-ms-file-permission preserve is for set properties only.")
    text = header_value(headers, "x-ms-file-attributes")
    if text is None:
        raise ServiceError(400, "MissingRequiredHeader", "An HTTP header that's mandatory for this request is not "
                                                         "specified: x-ms-file-attributes")
    attributes = None if (text == "preserve" and allow_preserve) else check_attributes(text, kind)
    created = time_header(headers, "x-ms-file-creation-time", allow_preserve)
    written = time_header(headers, "x-ms-file-last-write-time", allow_preserve)
    return attributes, created, written


def node_headers(node):
    result = [("ETag", node.etag), ("Last-Modified", email.utils.formatdate(node.modified, usegmt=True)),
              ("x-ms-file-id", str(node.file_id)),
              ("x-ms-file-parent-id", str(node.parent.file_id if node.parent is not None else 0)),
              ("x-ms-file-attributes", node.attribute_text()), ("x-ms-file-creation-time", node.created),
              ("x-ms-file-last-write-time", node.written), ("x-ms-file-change-time", node.written),
              ("x-ms-file-permission-key", "4066528134148476695*1")]
    return result


def parse_range(text, size=None):
    """(start, end) of "bytes=a-b" (end inclusive; "bytes=a-" to the end when size is given)."""
    if not text.startswith("bytes="):
        raise ServiceError(400, "InvalidHeaderValue", "The range is not of the form bytes=start-end.")
    first, _, last = text[6:].partition("-")
    if not first.isdigit() or not (last.isdigit() or (last == "" and size is not None)):
        raise ServiceError(400, "InvalidHeaderValue", "The range is not of the form bytes=start-end.")
    start = int(first)
    end = int(last) if last else size - 1
    if end < start:
        raise ServiceError(400, "InvalidHeaderValue", "The range ends before it begins.")
    return start, end


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # A reply goes out as headers, then body: with Nagle's algorithm the body
    # waits for the client's delayed acknowledgement (40 ms), as no service's does.
    disable_nagle_algorithm = True
    state = None

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_request()

    do_PUT = do_POST = do_DELETE = do_HEAD = do_GET

    def read_body(self):
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def handle_request(self):
        body = self.read_body()
        target = self.path
        raw_path, _, raw_query = target.partition("?")
        query = dict(urllib.parse.parse_qsl(raw_query, keep_blank_values=True))
        if raw_path.startswith(CONTROL):
            self.send_reply(self.control(raw_path[len(CONTROL):], query, body))
            return
        # Header lines were read as Latin-1: checked as the bytes sent.
        headers = [(n, v.encode("latin-1", "surrogateescape").decode("utf-8", "surrogateescape"))
                   for n, v in self.headers.items()]
        fault = self.state.take_fault(self.command, target)
        if fault is not None and fault.action == "delay":
            time.sleep(fault.ms / 1000.0)
        if fault is not None and fault.action == "drop":
            self.finish_log(target, 0, headers)
            self.close_connection = True
            return
        verdict = verify(self.command, target, headers, self.state.accounts, self.state.sas)
        if not verdict.ok:
            reply = error_reply(403, "AuthenticationFailed", verdict.message)
        elif fault is not None and fault.action == "status":
            default = {503: "ServerBusy", 404: "ResourceNotFound"}.get(fault.status, "InternalError")
            reply = error_reply(fault.status, fault.code or default, "Injected by the test.")
        elif fault is not None and fault.action == "reply":
            reply = Reply(fault.status, fault.body.encode("utf-8", "surrogateescape"))
        else:
            try:
                reply = self.route(raw_path, query, headers, body)
            except ServiceError as failure:
                reply = error_reply(failure.status, failure.code, failure.message)
        self.finish_log(target, reply.status, headers)
        self.send_reply(reply)

    def finish_log(self, target, status, headers):
        # Logged first: a test reads the log once it has the reply.
        line = "%s %s %d" % (self.command, target, status)
        extent = header_value(headers, "Range") or header_value(headers, "x-ms-range")
        if extent is not None:
            line += " range=" + extent
        size = header_value(headers, "x-ms-content-length")
        if size is not None:
            line += " size=" + size
        self.state.write_log(line)

    def send_reply(self, reply):
        self.send_response_only(reply.status)
        self.send_header("Date", self.date_time_string())
        self.send_header("x-ms-version", VERSION)
        length = None
        for name, value in reply.headers:
            if name.lower() == "content-length":
                length = value
                continue
            self.send_header(name, value)
        self.send_header("Content-Length", length if length is not None else str(len(reply.body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply.body)
        self.wfile.flush()

    # Control requests.

    def control(self, what, query, body):
        store = self.state.store
        try:
            with store.lock:
                if what == "fault":
                    with self.state.lock:
                        self.state.faults.append(Fault(query))
                    return Reply(200)
                if what == "clear":
                    with self.state.lock:
                        self.state.faults.clear()
                    return Reply(200)
                if what == "share":
                    store.create_share(query.get("name", ""))
                    return Reply(200)
                root = store.share(query.get("share", ""))
                names = [n for n in query.get("path", "").split("/") if n]
                if what == "mkdir":
                    for depth in range(1, len(names) + 1):
                        if store.find(root, names[:depth]) is None:
                            store.create(root, names[:depth], "directory")
                    return Reply(200)
                if what == "put":
                    node = store.create(root, names, "file")
                    data = query.get("text", "").encode("utf-8")
                    store.resize(node, len(data) or int(query.get("size", "0")))
                    if data:
                        store.write(node, 0, data)
                    return Reply(200)
                node = store.find(root, names)
                if what == "tree":
                    lines = []
                    for item in store.walk(root):
                        lines.append("d %s" % item.path() if item.kind == "directory" else
                                     "f %s %d" % (item.path(), item.size))
                    return Reply(200, ("\n".join(sorted(lines)) + "\n").encode("utf-8"))
                if node is None:
                    return Reply(404)
                if what == "attrs":
                    node.attributes = check_attributes(query.get("value", "None"), node.kind)
                    return Reply(200)
                if what == "get":
                    if node.kind != "file":
                        return Reply(404)
                    return Reply(200, store.read(node, 0, node.size - 1))
        except ServiceError as failure:
            return Reply(failure.status, failure.message.encode("utf-8"))
        return Reply(404)

    # Service requests.

    def route(self, raw_path, query, headers, body):
        if header_value(headers, "x-ms-version") != VERSION:
            raise ServiceError(400, "InvalidHeaderValue", "The value for one of the HTTP headers is not in the "
                                                          "correct format: x-ms-version must be %s." % VERSION)
        segments = raw_path.lstrip("/").split("/", 2)
        share = urllib.parse.unquote(segments[1]) if len(segments) > 1 else ""
        rest = urllib.parse.unquote(segments[2]) if len(segments) > 2 else ""
        names = [n for n in rest.split("/") if n]
        method = self.command
        restype = query.get("restype", "")
        comp = query.get("comp", "")
        store = self.state.store
        with store.lock:
            if not share:
                if method == "GET" and comp == "list":
                    return self.list_shares(query)
                raise ServiceError(400, "InvalidUri", "The requested URI does not represent any resource.")
            if restype == "share" and not names:
                if method == "PUT":
                    store.create_share(share)
                    return Reply(201)
                if method == "DELETE":
                    store.delete_share(share)
                    return Reply(202)
                if method in ("GET", "HEAD"):
                    store.share(share)
                    return Reply(200)
            root = store.share(share)
            if restype == "directory":
                return self.directory(share, root, names, method, comp, query, headers)
            if restype:
                raise ServiceError(400, "InvalidQueryParameterValue", "restype is share or directory.")
            return self.file(root, names, method, comp, query, headers, body)

    def list_shares(self, query):
        store = self.state.store
        listed, next_marker = page([name for name, _ in store.shares.values()], query)
        inner = element("Prefix", query.get("prefix", "")) + element("Marker", query.get("marker", ""))
        if "maxresults" in query:
            inner += element("MaxResults", query["maxresults"])
        inner += "<Shares>"
        for name in listed:
            inner += "<Share>%s<Properties>%s%s</Properties></Share>" % (
                element("Name", name), element("Last-Modified", email.utils.formatdate(usegmt=True)),
                element("Quota", 5120))
        inner += "</Shares>" + element("NextMarker", next_marker)
        return self.xml("EnumerationResults", inner)

    def xml(self, root, inner, attributes=""):
        body = '<?xml version="1.0" encoding="utf-8"?><%s%s>%s</%s>' % (root, attributes, inner, root)
        return Reply(200, body.encode("utf-8"), [("Content-Type", "application/xml")])

    def directory(self, share, root, names, method, comp, query, headers):
        store = self.state.store
        node = store.find(root, names)
        if method == "PUT" and comp == "":
            attributes, created, written = smb_headers(headers, "directory", False)
            node = store.create(root, names, "directory")
            node.attributes, node.created, node.written = attributes, created, written
            return Reply(201, b"", node_headers(node))
        if method == "GET" and comp == "list":
            if node is None or node.kind != "directory":
                raise ServiceError(404, "ResourceNotFound", "The specified resource does not exist.")
            listed, next_marker = page([child.name for child in node.children.values()], query)
            inner = element("Marker", query.get("marker", "")) + element("Prefix", query.get("prefix", ""))
            if "maxresults" in query:
                inner += element("MaxResults", query["maxresults"])
            inner += element("DirectoryId", node.file_id) + "<Entries>"
            for name in listed:
                child = node.children[name.lower()]
                if child.kind == "directory":
                    inner += "<Directory>%s<Properties /></Directory>" % element("Name", child.name)
                else:
                    inner += "<File>%s<Properties>%s</Properties></File>" % (
                        element("Name", child.name), element("Content-Length", child.size))
            inner += "</Entries>" + element("NextMarker", next_marker)
            share_name = store.shares[share.lower()][0]
            attributes = ' ServiceEndpoint="http://127.0.0.1/" ShareName="%s" DirectoryPath="%s"' % (
                escape(share_name, {'"': "&quot;"}), escape("/".join(names), {'"': "&quot;"}))
            return self.xml("EnumerationResults", inner, attributes)
        if node is None or node.kind != "directory":
            raise ServiceError(404, "ResourceNotFound", "The specified resource does not exist.")
        if method in ("GET", "HEAD") and comp in ("", "metadata"):
            return Reply(200, b"", node_headers(node))
        if method == "PUT" and comp == "properties":
            attributes, created, written = smb_headers(headers, "directory", True)
            if attributes is not None:
                node.attributes = attributes
            node.created = created or node.created
            node.written = written or node.written
            node.touch()
            return Reply(200, b"", node_headers(node))
        if method == "DELETE" and comp == "":
            if not names:
                raise ServiceError(400, "InvalidUri", "The root directory of a share cannot be deleted.")
            if node.children:
                raise ServiceError(409, "DirectoryNotEmpty", "The specified directory is not empty.")
            if "ReadOnly" in node.attributes:
                raise ServiceError(409, "ReadOnlyAttribute", "The specified resource is read-only and cannot be "
                                                             "modified at this time.")
            store.remove(node)
            return Reply(202)
        raise ServiceError(400, "UnsupportedHttpVerb", "The resource doesn't support the specified HTTP verb.")

    def file(self, root, names, method, comp, query, headers, body):
        store = self.state.store
        node = store.find(root, names)
        if not names:
            raise ServiceError(400, "InvalidUri", "The requested URI does not represent any resource.")
        if method == "PUT" and comp == "" and header_value(headers, "x-ms-copy-source") is not None:
            return self.copy(root, names, headers)
        if method == "PUT" and comp == "":
            if (header_value(headers, "x-ms-type") or "").lower() != "file":
                raise ServiceError(400, "MissingRequiredHeader", "x-ms-type must be file.")
            size_text = header_value(headers, "x-ms-content-length") or ""
            if not size_text.isdigit() or int(size_text) > MAX_FILE:
                raise ServiceError(400, "InvalidHeaderValue", "x-ms-content-length is not a valid size.")
            attributes, created, written = smb_headers(headers, "file", False)
            node = store.create(root, names, "file")
            node.attributes, node.created, node.written = attributes, created, written
            store.resize(node, int(size_text))
            return Reply(201, b"", node_headers(node))
        if node is None or node.kind != "file":
            raise ServiceError(404, "ResourceNotFound", "The specified resource does not exist.")
        if method == "HEAD" and comp == "":
            return Reply(200, b"", node_headers(node) + [("Content-Length", str(node.size)), ("x-ms-type", "File"),
                                                          ("Content-Type", "application/octet-stream")])
        if method == "GET" and comp == "":
            extent = header_value(headers, "Range") or header_value(headers, "x-ms-range")
            info = node_headers(node) + [("x-ms-type", "File"), ("Accept-Ranges", "bytes"),
                                         ("Content-Type", "application/octet-stream")]
            if extent is None:
                return Reply(200, store.read(node, 0, node.size - 1), info)
            start, end = parse_range(extent, node.size)
            if start >= node.size:
                raise ServiceError(416, "InvalidRange", "The range specified is invalid for the current size of "
                                                        "the resource.")
            end = min(end, node.size - 1)
            return Reply(206, store.read(node, start, end),
                         info + [("Content-Range", "bytes %d-%d/%d" % (start, end, node.size))])
        if method == "GET" and comp == "rangelist":
            extent = header_value(headers, "Range") or header_value(headers, "x-ms-range")
            low, high = parse_range(extent, node.size) if extent is not None else (0, node.size - 1)
            inner = "".join("<Range>%s%s</Range>" % (element("Start", max(s, low)), element("End", min(e, high)))
                            for s, e in node.ranges if e >= low and s <= high)
            reply = self.xml("Ranges", inner)
            reply.headers += [("ETag", node.etag), ("x-ms-content-length", str(node.size))]
            return reply
        if method == "PUT" and comp == "range":
            return self.put_range(node, headers, body)
        if method == "PUT" and comp == "properties":
            attributes, created, written = smb_headers(headers, "file", True)
            size_text = header_value(headers, "x-ms-content-length")
            read_only = "ReadOnly" in (attributes if attributes is not None else node.attributes)
            if size_text is not None:
                if not size_text.isdigit() or int(size_text) > MAX_FILE:
                    raise ServiceError(400, "InvalidHeaderValue", "x-ms-content-length is not a valid size.")
                if read_only:
                    raise ServiceError(409, "ReadOnlyAttribute", "The specified resource is read-only and cannot "
                                                                 "be modified at this time.")
                store.resize(node, int(size_text))
            if attributes is not None:
                node.attributes = attributes
            node.created = created or node.created
            node.written = written or node.written
            node.touch()
            return Reply(200, b"", node_headers(node))
        if method == "DELETE" and comp == "":
            if "ReadOnly" in node.attributes:
                raise ServiceError(409, "ReadOnlyAttribute", "The specified resource is read-only and cannot be "
                                                             "modified at this time.")
            store.remove(node)
            return Reply(202)
        raise ServiceError(400, "UnsupportedHttpVerb", "The resource doesn't support the specified HTTP verb.")

    def put_range(self, node, headers, body):
        store = self.state.store
        extent = header_value(headers, "x-ms-range") or header_value(headers, "Range")
        if extent is None:
            raise ServiceError(400, "MissingRequiredHeader", "A range is required.")
        start, end = parse_range(extent)
        write = (header_value(headers, "x-ms-write") or "").lower()
        if write not in ("update", "clear"):
            raise ServiceError(400, "InvalidHeaderValue", "x-ms-write is update or clear.")
        if "ReadOnly" in node.attributes:
            raise ServiceError(409, "ReadOnlyAttribute", "The specified resource is read-only and cannot be "
                                                         "modified at this time.")
        if end >= node.size:
            raise ServiceError(416, "InvalidRange", "The range specified is invalid for the current size of the "
                                                    "resource.")
        if write == "update":
            if end - start + 1 > MAX_RANGE:
                raise ServiceError(413, "RequestBodyTooLarge", "The request body is too large: a range holds at "
                                                               "most 4 MiB.")
            if len(body) != end - start + 1:
                raise ServiceError(400, "InvalidHeaderValue", "Content-Length does not match the range.")
            store.write(node, start, body)
        else:
            if body:
                raise ServiceError(400, "InvalidHeaderValue", "A clear carries no body.")
            store.clear(node, start, end)
        node.touch()
        return Reply(201, b"", [("ETag", node.etag),
                                ("Last-Modified", email.utils.formatdate(node.modified, usegmt=True)),
                                ("Content-MD5", base64.b64encode(hashlib.md5(body).digest()).decode("ascii"))])

    def copy(self, root, names, headers):
        store = self.state.store
        source = urllib.parse.urlsplit(header_value(headers, "x-ms-copy-source"))
        segments = source.path.lstrip("/").split("/", 2)
        if len(segments) < 3 or urllib.parse.unquote(segments[0]) not in self.state.accounts:
            raise ServiceError(403, "CannotVerifyCopySource", "The copy source is not in an account of this "
                                                              "server.")
        try:
            source_root = store.share(urllib.parse.unquote(segments[1]))
        except ServiceError:
            raise ServiceError(404, "CannotVerifyCopySource", "The specified share does not exist.")
        source_node = store.find(source_root, [n for n in urllib.parse.unquote(segments[2]).split("/") if n])
        if source_node is None or source_node.kind != "file":
            raise ServiceError(404, "CannotVerifyCopySource", "The specified resource does not exist.")
        data = store.read(source_node, 0, source_node.size - 1)
        ranges = list(source_node.ranges)
        node = store.create(root, names, "file")
        store.resize(node, len(data))
        if data:
            store.write(node, 0, data)
        node.ranges = ranges
        return Reply(202, b"", [("ETag", node.etag),
                                ("Last-Modified", email.utils.formatdate(node.modified, usegmt=True)),
                                ("x-ms-copy-id", "%032x" % node.file_id), ("x-ms-copy-status", "success")])


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128
    tls = None  # an ssl.SSLContext: connections that open with a handshake get TLS

    def process_request_thread(self, request, client_address):
        # On the connection's own thread: a client slow to speak holds up no other.
        if self.tls is not None:
            try:
                request.settimeout(30)
                if request.recv(1, socket.MSG_PEEK) == b"\x16":
                    request = self.tls.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (OSError, ssl.SSLError):
                self.shutdown_request(request)
                return
        super().process_request_thread(request, client_address)


def make_server(accounts, sas="", store_folder=".", log_path="", port=0):
    """A server on 127.0.0.1 (port 0: one of its own), not yet serving."""
    handler = type("BoundHandler", (Handler,), {"state": State(accounts, sas, store_folder, log_path)})
    return Server(("127.0.0.1", port), handler)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--account", action="append", default=[], help="an account's name")
    parser.add_argument("--key", action="append", default=[], help="the account's key (Base64), in order")
    parser.add_argument("--sas", default="", help="the SAS token that authorises requests without a signature")
    parser.add_argument("--store", required=True, help="the folder that holds the files' contents")
    parser.add_argument("--log", default="")
    parser.add_argument("--port", type=int, default=0, help="0: one of its own")
    parser.add_argument("--tls-cert", default="", help="the server's certificate (PEM): serve TLS as well")
    parser.add_argument("--tls-key", default="", help="its private key (PEM)")
    args = parser.parse_args()
    if len(args.account) != len(args.key) or not args.account:
        parser.error("give each --account its --key")
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("give --tls-cert and --tls-key together")
    server = make_server(dict(zip(args.account, args.key)), args.sas, args.store, args.log, args.port)
    if args.tls_cert:
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(args.tls_cert, args.tls_key)
    store = server.RequestHandlerClass.state.store
    store.load()
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    print("Azure Files double listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    store.save()


if __name__ == "__main__":
    main()
