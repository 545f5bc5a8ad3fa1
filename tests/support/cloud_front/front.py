"""A front for the S3-compatible test server (s3rver): it checks each
request's Signature Version 4 signature as received, answers the multipart
requests the server lacks (List Parts, Abort, List Multipart Uploads, Upload
Part Copy) from the parts it forwarded, checks Complete as S3 does, and
injects the faults a test asks for. Loopback only; it prints
"Front listening on 127.0.0.1:<port>" once it accepts connections.

Control requests (never signed, never logged), all POST:
  /__front/fault?action=status|error200|delay|truncate|reply&method=&match=&count=&skip=&status=&code=&ms=&body=
      the next `count` requests (-1: all) whose method is `method` and
      whose target holds `match` get the fault, once the first `skip` of
      them have passed untouched; the first fault that matches is the one
      taken. "reply" answers `status` with `body` (an XML document) in
      place of the server.
  /__front/clear       drops the faults
  /__front/bucket?name=  creates a bucket on the server
The log file gets one line per request: "<method> <target> <status>".

Google Storage mode (--gs-host gs.test): the XML interface with HMAC keys
in front of the same server. Signatures are checked with region
"nowhere-1" and service "s3" in both header forms (x-goog-date with
x-goog-project-id and x-goog-content-sha256, or x-amz-date without a
project), every header but those the HTTP client adds must be signed, and
a mismatch answers 403. "<bucket>.<gs host>" is served path style
("/<bucket>/..."), and the targets of the faults and of the log are that
path-style form; x-goog- metadata and copy headers reach the server as its
x-amz- forms, metadata comes back as x-goog-meta-; "?compose" joins up to
32 objects. With --tls-cert and --tls-key a connection that opens with a
TLS handshake is served over TLS; the control requests stay in the clear
on the same port.
"""

import argparse
import datetime
import hashlib
import http.client
import http.server
import os
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import uuid
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sigv4  # noqa: E402

S3_NS = "http://s3.amazonaws.com/doc/2006-03-01/"
MIN_PART = 5 * 1024 * 1024
MAX_LISTED = 1000
CONTROL = "/__front/"
GS_REGION = "nowhere-1"
GS_MOST_COMPONENTS = 32
# What the agent's HTTP client adds when it writes a request, after signing.
GS_UNSIGNED = {"connection", "user-agent", "accept-encoding", "accept", "keep-alive", "te", "expect"}
# The request headers of Google Storage that the server knows by their x-amz- names.
GS_TO_S3 = ("x-goog-meta-", "x-goog-copy-source", "x-goog-metadata-directive")
GS_SIGNING = {"authorization", "x-goog-date", "x-goog-project-id", "x-goog-content-sha256", "x-amz-date",
              "x-amz-content-sha256", "host"}
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade", "expect",
              "proxy-connection", "proxy-authorization", "proxy-authenticate", "content-length"}


def now_iso():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")


def xml_document(root, inner):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<%s xmlns="%s">%s</%s>' % (root, S3_NS, inner, root)).encode()


def element(name, value):
    return "<%s>%s</%s>" % (name, escape(str(value)), name)


def local_name(tag):
    return tag.rsplit("}", 1)[-1]


class Reply:
    def __init__(self, status, body=b"", headers=None):
        self.status = status
        self.body = body
        self.headers = headers or []


def error_reply(status, code, message, extra=()):
    inner = element("Code", code) + element("Message", message)
    inner += "".join(element(n, v) for n, v in extra if v)
    inner += element("RequestId", uuid.uuid4().hex[:16].upper())
    body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error>%s</Error>' % inner).encode()
    return Reply(status, body, [("Content-Type", "application/xml")])


class Upload:
    def __init__(self, bucket, key, upload_id):
        self.bucket = bucket
        self.key = key
        self.upload_id = upload_id
        self.initiated = now_iso()
        self.order = time.monotonic_ns()
        self.parts = {}  # number -> (etag without quotes, size, last modified)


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
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.uploads = {}
        self.faults = []
        self.components = {}  # (bucket, key) -> component count of a composed object
        self.log = open(args.log, "a", buffering=1) if args.log else None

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


class Upstream:
    """Requests to the server, each thread on a connection of its own that
    it keeps while the server keeps it (s3rver closes after 5 s idle)."""

    IDLE_REUSE = 3.0

    def __init__(self, args):
        self.port = args.upstream_port
        self.context = None
        if args.upstream_ca:
            self.context = ssl.create_default_context(cafile=args.upstream_ca)
        self.local = threading.local()

    def connect(self):
        if self.context is not None:
            return http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context, timeout=60)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)

    def send(self, method, target, headers, body):
        kept = getattr(self.local, "connection", None)
        if kept is not None and time.monotonic() - self.local.used > self.IDLE_REUSE:
            kept.close()
            kept = None
        self.local.connection = None
        # A POST (start, complete) is never sent twice.
        if kept is not None and method == "POST":
            kept.close()
            kept = None
        if kept is not None:
            try:
                return self.exchange(kept, method, target, headers, body)
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
                # Closed by the server before it read the request: sent again once.
                kept.close()
        return self.exchange(self.connect(), method, target, headers, body)

    def exchange(self, connection, method, target, headers, body):
        try:
            connection.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
            has_host = False
            for name, value in headers:
                if name.lower() in HOP_BY_HOP:
                    continue
                has_host = has_host or name.lower() == "host"
                connection.putheader(name, value)
            if not has_host:
                connection.putheader("Host", "127.0.0.1:%d" % self.port)
            if body or method in ("PUT", "POST"):
                connection.putheader("Content-Length", str(len(body)))
            connection.endheaders(body if body else None)
            response = connection.getresponse()
            data = response.read()
        except BaseException:
            connection.close()
            raise
        if response.will_close:
            connection.close()
        else:
            self.local.connection = connection
            self.local.used = time.monotonic()
        return Reply(response.status, data, [(n, v) for n, v in response.getheaders()])


def header(headers, name):
    for n, v in headers:
        if n.lower() == name:
            return v
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None
    upstream = None
    gs = False
    upstream_target = ""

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

    def client_gone(self):
        """Whether the client closed its connection (a read would give
        end of file now)."""
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            # The plain socket's bytes, under TLS too: a closed peer reads as
            # end of file either way.
            return bool(readable) and socket.socket.recv(self.connection, 1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def handle_request(self):
        body = self.read_body()
        length = self.headers.get("Content-Length")
        if length is not None and len(body) < int(length or "0"):
            # The client went away in the middle of its body: a server
            # never sees such a request whole, so it is not passed on.
            self.close_connection = True
            return
        target = self.path
        raw_path, _, raw_query = target.partition("?")
        if raw_path.startswith(CONTROL):
            self.send_reply(self.control(raw_path[len(CONTROL):], dict(sigv4.query_pairs(raw_query))), False)
            return
        headers = list(self.headers.items())
        # The header lines were read as Latin-1: checked as the bytes sent.
        received = [(n, v.encode("latin-1", "surrogateescape").decode("utf-8", "surrogateescape")) for n, v in headers]
        secrets = {self.state.args.key_id: self.state.args.secret}
        self.gs = bool(self.state.args.gs_host)
        if self.gs:
            outcome = self.verify_gs(target, received, body, secrets)
            if outcome.ok:
                target = self.path_style(target)
                if target is None:
                    reply = error_reply(400, "InvalidURI", "The host %s is not this service's." %
                                        self.headers.get("Host", ""))
                    self.finish_request(self.path, reply, False)
                    return
                headers = self.to_s3_headers(headers)
                raw_path, _, raw_query = target.partition("?")
        else:
            outcome = sigv4.verify(self.command, target, received, body, secrets)
        self.upstream_target = target
        if not outcome.ok:
            extra = [("AWSAccessKeyId", self.state.args.key_id), ("StringToSign", outcome.string_to_sign),
                     ("SignatureProvided", outcome.signature_provided),
                     ("CanonicalRequest", outcome.canonical_request)]
            reply = error_reply(outcome.status, outcome.code, outcome.message, extra)
            self.finish_request(target, reply, False)
            return
        truncate = False
        fault = self.state.take_fault(self.command, target)
        if fault is not None and fault.action == "delay":
            time.sleep(fault.ms / 1000.0)
            if self.client_gone():
                # Held past its client's end: a server never hears of a
                # request whose connection closed before it was passed on.
                self.close_connection = True
                return
        if fault is not None and fault.action == "status":
            reply = error_reply(fault.status, fault.code or ("SlowDown" if fault.status == 503 else "InternalError"),
                                "Injected by the test.")
        elif fault is not None and fault.action == "reply":
            reply = Reply(fault.status, fault.body.encode("utf-8", "surrogateescape"),
                          [("Content-Type", "application/xml")])
        elif fault is not None and fault.action == "error200":
            reply = error_reply(200, fault.code or "InternalError", "We encountered an internal error. "
                                "Please try again.")
        else:
            truncate = fault is not None and fault.action == "truncate"
            try:
                reply = self.route(raw_path, raw_query, headers, body)
            except (OSError, http.client.HTTPException) as failure:
                reply = error_reply(502, "BadGateway", "The server did not answer: %s" % failure)
        self.finish_request(target, reply, truncate)

    # Google Storage mode.

    def verify_gs(self, target, received, body, secrets):
        names = {n.lower() for n, _ in received}
        prefix = "x-goog-" if "x-goog-date" in names else "x-amz-"
        if prefix == "x-goog-" and "x-goog-project-id" not in names:
            return sigv4.Outcome(False, 400, "MissingProjectId", "The x-goog-date form needs x-goog-project-id.")
        return sigv4.verify(self.command, target, received, body, secrets, region=GS_REGION, service="s3",
                            prefix=prefix, unsigned=GS_UNSIGNED)

    def path_style(self, target):
        """The target with the bucket of a virtual host in front of its
        path; None for a host that is not the service's."""
        host = (self.headers.get("Host") or "").rsplit(":", 1)[0].lower()
        service = self.state.args.gs_host.lower()
        if host == service:
            return target
        if not host.endswith("." + service) or len(host) == len(service) + 1:
            return None
        bucket = host[:-len(service) - 1]
        return "/" + bucket + (target if target.startswith("/") else "/" + target)

    @staticmethod
    def to_s3_headers(headers):
        mapped = []
        for name, value in headers:
            lower = name.lower()
            if lower in GS_SIGNING:
                continue
            if lower.startswith(GS_TO_S3):
                name = "x-amz-" + lower[len("x-goog-"):]
            mapped.append((name, value))
        return mapped

    @staticmethod
    def to_gs_reply(reply):
        headers = []
        for name, value in reply.headers:
            if name.lower().startswith("x-amz-meta-"):
                name = "x-goog-meta-" + name[len("x-amz-meta-"):]
            headers.append((name, value))
        reply.headers = headers
        return reply

    def compose(self, bucket, key, body):
        try:
            root = ElementTree.fromstring(body)
            if local_name(root.tag) != "ComposeRequest":
                raise ValueError(root.tag)
            sources = []
            for component in root:
                if local_name(component.tag) != "Component":
                    continue
                names = [e.text or "" for e in component if local_name(e.tag) == "Name"]
                if len(names) != 1 or not names[0]:
                    raise ValueError("a component without its name")
                sources.append(names[0])
        except (ElementTree.ParseError, ValueError):
            sources = None
        if not sources:
            return error_reply(400, "MalformedXML", "The XML you provided was not well-formed or did not validate "
                               "against our published schema.")
        if len(sources) > GS_MOST_COMPONENTS:
            return error_reply(400, "InvalidArgument", "The number of source components provided (%d) exceeds "
                               "the maximum (%d)." % (len(sources), GS_MOST_COMPONENTS))
        joined = []
        count = 0
        for source in sources:
            got = self.upstream.send("GET", "/%s/%s" % (sigv4.uri_encode(bucket, False),
                                                         sigv4.uri_encode(source, True)), [], b"")
            if got.status == 404:
                return error_reply(404, "NoSuchKey", "The specified key does not exist.", [("Key", source)])
            if got.status != 200:
                return got
            joined.append(got.body)
            with self.state.lock:
                count += self.state.components.get((bucket, source), 1)
        put = self.upstream.send("PUT", "/%s/%s" % (sigv4.uri_encode(bucket, False), sigv4.uri_encode(key, True)),
                                 [], b"".join(joined))
        if put.status != 200:
            return put
        with self.state.lock:
            self.state.components[(bucket, key)] = count
        return Reply(200, b"", [("ETag", header(put.headers, "etag") or ""),
                                ("x-goog-component-count", str(count))])

    def finish_request(self, target, reply, truncate):
        # Logged first: a test reads the log once it has the reply.
        self.state.write_log("%s %s %d" % (self.command, target, reply.status))
        self.send_reply(reply, truncate)

    def send_reply(self, reply, truncate):
        self.send_response_only(reply.status)
        self.send_header("Date", self.date_time_string())
        length = None
        for name, value in reply.headers:
            lower = name.lower()
            if lower == "content-length" and self.command == "HEAD":
                length = value
            if lower in HOP_BY_HOP or lower == "date":
                continue
            self.send_header(name, value)
        self.send_header("Content-Length", length if length is not None else str(len(reply.body)))
        if truncate:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply.body[:len(reply.body) // 2] if truncate else reply.body)
        self.wfile.flush()

    # Control requests.

    def control(self, what, query):
        if what == "fault":
            with self.state.lock:
                self.state.faults.append(Fault(query))
            return Reply(200)
        if what == "clear":
            with self.state.lock:
                self.state.faults.clear()
            return Reply(200)
        if what == "bucket":
            name = query.get("name", "")
            answer = self.upstream.send("PUT", "/" + sigv4.uri_encode(name, False), [], b"")
            return Reply(answer.status, answer.body)
        return Reply(404)

    # S3 requests.

    def route(self, raw_path, raw_query, headers, body):
        query = dict(sigv4.query_pairs(raw_query))
        parts = urllib.parse.unquote(raw_path).lstrip("/").split("/", 1)
        bucket = parts[0]
        key = parts[1] if len(parts) > 1 else ""
        method = self.command
        if bucket and not key and method == "GET" and "uploads" in query:
            return self.list_uploads(bucket, query)
        if key and "uploadId" in query:
            with self.state.lock:
                upload = self.state.uploads.get(query["uploadId"])
            if upload is None or upload.bucket != bucket or upload.key != key:
                return error_reply(404, "NoSuchUpload", "The specified upload does not exist. The upload ID may "
                                   "be invalid, or the upload may have been aborted or completed.")
            if method == "GET":
                return self.list_parts(upload, query)
            if method == "DELETE":
                with self.state.lock:
                    self.state.uploads.pop(upload.upload_id, None)
                return Reply(204)
            if method == "PUT":
                number = self.part_number(query)
                if number is None:
                    return error_reply(400, "InvalidArgument", "Part number must be an integer between 1 and "
                                       "10000, inclusive")
                if header(headers, "x-amz-copy-source") is not None:
                    return self.copy_part(upload, number, headers)
                reply = self.upstream.send(method, self.upstream_target, headers, body)
                if reply.status == 200:
                    self.record_part(upload, number, header(reply.headers, "etag"), len(body))
                return reply
            if method == "POST":
                return self.complete(upload, headers, body)
        if self.gs and key and method == "PUT" and "compose" in query:
            return self.compose(bucket, key, body)
        reply = self.upstream.send(method, self.upstream_target, headers, body)
        if self.gs:
            reply = self.to_gs_reply(reply)
            if method in ("PUT", "DELETE") and key and reply.status in (200, 204):
                with self.state.lock:
                    self.state.components.pop((bucket, key), None)
        if key and method == "POST" and "uploads" in query and reply.status == 200:
            try:
                root = ElementTree.fromstring(reply.body)
                upload_id = next(e.text for e in root.iter() if local_name(e.tag) == "UploadId")
            except (ElementTree.ParseError, StopIteration):
                return reply
            with self.state.lock:
                self.state.uploads[upload_id] = Upload(bucket, key, upload_id)
        return reply

    @staticmethod
    def part_number(query):
        try:
            number = int(query.get("partNumber", ""))
        except ValueError:
            return None
        return number if 1 <= number <= 10000 else None

    def record_part(self, upload, number, etag, size):
        with self.state.lock:
            upload.parts[number] = ((etag or "").strip('"'), size, now_iso())

    def copy_part(self, upload, number, headers):
        source = urllib.parse.unquote(header(headers, "x-amz-copy-source")).split("?", 1)[0].lstrip("/")
        get_headers = []
        source_range = header(headers, "x-amz-copy-source-range")
        if source_range is not None:
            get_headers.append(("Range", source_range))
        got = self.upstream.send("GET", "/" + sigv4.uri_encode(source, True), get_headers, b"")
        if got.status == 404:
            return error_reply(404, "NoSuchKey", "The specified key does not exist.")
        if got.status == 416:
            return error_reply(400, "InvalidRange", "The x-amz-copy-source-range value must be of the form "
                               "bytes=first-last where first and last are the zero-based offsets of the first "
                               "and last bytes to copy")
        if got.status not in (200, 206):
            return got
        target = "/%s/%s?partNumber=%d&uploadId=%s" % (sigv4.uri_encode(upload.bucket, False),
                                                       sigv4.uri_encode(upload.key, True), number,
                                                       sigv4.uri_encode(upload.upload_id, False))
        put = self.upstream.send("PUT", target, [], got.body)
        if put.status != 200:
            return put
        etag = header(put.headers, "etag")
        self.record_part(upload, number, etag, len(got.body))
        inner = element("LastModified", now_iso()) + element("ETag", '"%s"' % (etag or "").strip('"'))
        return Reply(200, xml_document("CopyPartResult", inner), [("Content-Type", "application/xml")])

    def list_parts(self, upload, query):
        try:
            marker = int(query.get("part-number-marker") or "0")
            most = min(int(query.get("max-parts") or MAX_LISTED), MAX_LISTED)
        except ValueError:
            return error_reply(400, "InvalidArgument", "The part number marker and the most parts are integers.")
        with self.state.lock:
            numbers = sorted(n for n in upload.parts if n > marker)
            listed = [(n,) + upload.parts[n] for n in numbers[:most]]
        truncated = len(numbers) > most
        inner = element("Bucket", upload.bucket) + element("Key", upload.key) + element("UploadId", upload.upload_id)
        inner += element("StorageClass", "STANDARD") + element("PartNumberMarker", marker)
        if listed:
            inner += element("NextPartNumberMarker", listed[-1][0])
        inner += element("MaxParts", most) + element("IsTruncated", "true" if truncated else "false")
        for number, etag, size, modified in listed:
            inner += "<Part>%s%s%s%s</Part>" % (element("PartNumber", number), element("LastModified", modified),
                                                element("ETag", '"%s"' % etag), element("Size", size))
        return Reply(200, xml_document("ListPartsResult", inner), [("Content-Type", "application/xml")])

    def list_uploads(self, bucket, query):
        prefix = query.get("prefix", "")
        delimiter = query.get("delimiter", "")
        key_marker = query.get("key-marker", "")
        id_marker = query.get("upload-id-marker", "")
        try:
            most = min(int(query.get("max-uploads") or MAX_LISTED), MAX_LISTED)
        except ValueError:
            return error_reply(400, "InvalidArgument", "max-uploads is an integer.")
        with self.state.lock:
            uploads = sorted((u for u in self.state.uploads.values() if u.bucket == bucket and
                              u.key.startswith(prefix)), key=lambda u: (u.key, u.order))
        if key_marker:
            # After the marker's key, or on its key after the marker's upload.
            marker = next((u.order for u in uploads if u.key == key_marker and u.upload_id == id_marker), None)
            uploads = [u for u in uploads if u.key > key_marker or
                       (u.key == key_marker and marker is not None and u.order > marker)]
        entries = []  # (upload or None, common prefix)
        seen_prefixes = set()
        for upload in uploads:
            rest = upload.key[len(prefix):]
            if delimiter and delimiter in rest:
                common = prefix + rest.split(delimiter, 1)[0] + delimiter
                if common not in seen_prefixes:
                    seen_prefixes.add(common)
                    entries.append((None, common))
                continue
            entries.append((upload, ""))
        truncated = len(entries) > most
        entries = entries[:most]
        inner = element("Bucket", bucket) + element("KeyMarker", key_marker) + element("UploadIdMarker", id_marker)
        if truncated and entries:
            last, common = entries[-1]
            inner += element("NextKeyMarker", last.key if last else common)
            inner += element("NextUploadIdMarker", last.upload_id if last else "")
        inner += element("Prefix", prefix)
        if delimiter:
            inner += element("Delimiter", delimiter)
        inner += element("MaxUploads", most) + element("IsTruncated", "true" if truncated else "false")
        for upload, common in entries:
            if upload is None:
                inner += "<CommonPrefixes>%s</CommonPrefixes>" % element("Prefix", common)
                continue
            inner += "<Upload>%s%s%s%s</Upload>" % (element("Key", upload.key), element("UploadId", upload.upload_id),
                                                    element("StorageClass", "STANDARD"),
                                                    element("Initiated", upload.initiated))
        return Reply(200, xml_document("ListMultipartUploadsResult", inner), [("Content-Type", "application/xml")])

    def complete(self, upload, headers, body):
        try:
            root = ElementTree.fromstring(body)
            if local_name(root.tag) != "CompleteMultipartUpload":
                raise ValueError(root.tag)
            listed = []
            for part in root:
                if local_name(part.tag) != "Part":
                    continue
                fields = {local_name(e.tag): (e.text or "") for e in part}
                listed.append((int(fields["PartNumber"]), fields["ETag"].strip().strip('"')))
        except (ElementTree.ParseError, KeyError, ValueError):
            listed = None
        if not listed:
            return error_reply(400, "MalformedXML", "The XML you provided was not well-formed or did not validate "
                               "against our published schema.")
        with self.state.lock:
            recorded = dict(upload.parts)
        for index, (number, etag) in enumerate(listed):
            if index > 0 and number <= listed[index - 1][0]:
                return error_reply(400, "InvalidPartOrder", "The list of parts was not in ascending order. The "
                                   "parts list must be specified in order of the part number.")
            known = recorded.get(number)
            if known is None or known[0] != etag:
                return error_reply(400, "InvalidPart", "One or more of the specified parts could not be found. "
                                   "The part might not have been uploaded, or the specified entity tag might not "
                                   "have matched the part's entity tag.", [("PartNumber", number), ("ETag", etag)])
        for number, _ in listed[:-1]:
            if recorded[number][1] < MIN_PART:
                return error_reply(400, "EntityTooSmall", "Your proposed upload is smaller than the minimum "
                                   "allowed object size.", [("PartNumber", number),
                                                           ("ProposedSize", recorded[number][1]),
                                                           ("MinSizeAllowed", MIN_PART)])
        reply = self.upstream.send("POST", self.upstream_target, headers, body)
        if reply.status == 200:
            with self.state.lock:
                self.state.uploads.pop(upload.upload_id, None)
        return reply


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--upstream-port", type=int, required=True)
    parser.add_argument("--upstream-ca", default="", help="the server speaks TLS with a certificate of this CA")
    parser.add_argument("--log", default="")
    parser.add_argument("--key-id", default="S3RVER")
    parser.add_argument("--secret", default="S3RVER")
    parser.add_argument("--gs-host", default="", help="Google Storage mode for this service host (gs.test)")
    parser.add_argument("--tls-cert", default="", help="the front's certificate (PEM): serve TLS as well")
    parser.add_argument("--tls-key", default="", help="its private key (PEM)")
    args = parser.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("give --tls-cert and --tls-key together")
    Handler.state = State(args)
    Handler.upstream = Upstream(args)
    server = Server(("127.0.0.1", 0), Handler)
    if args.tls_cert:
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(args.tls_cert, args.tls_key)
    print("Front listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
