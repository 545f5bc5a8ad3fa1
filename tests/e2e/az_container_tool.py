"""The end-to-end tests' own look into a container of azurite: requests
signed with the emulator account's Shared Key, one command per run.

  az_container_tool.py PORT CONTAINER list PREFIX          "name<TAB>size" per committed blob
  az_container_tool.py PORT CONTAINER meta NAME            "name<TAB>value" per x-ms-meta- header
  az_container_tool.py PORT CONTAINER modified NAME        the blob's Last-Modified, in seconds since 1970
  az_container_tool.py PORT CONTAINER sha256 NAME          the blob's SHA-256, hexadecimal
  az_container_tool.py PORT CONTAINER put NAME TEXT        writes the blob
  az_container_tool.py PORT CONTAINER delete NAME          removes the blob
  az_container_tool.py PORT CONTAINER touch NAME           writes the blob's metadata again as it is: the
                                                           bytes and metadata stay, the blob's time moves on
  az_container_tool.py PORT CONTAINER create               makes the container
  az_container_tool.py PORT CONTAINER blocks NAME          "committed<TAB>n" and "uncommitted<TAB>n", the
                                                           blob's blocks
  az_container_tool.py PORT CONTAINER uncommitted PREFIX   "name<TAB>n" per blob with n > 0 uncommitted blocks,
                                                           blobs never committed included

NAME is percent-decoded first ("%2F" a slash, "%25" a percent sign).
Exit 0 on success, 1 with the status and body on standard output else."""

import base64
import email.utils
import hashlib
import hmac
import http.client
import sys
import time
import urllib.parse
import xml.etree.ElementTree as ElementTree

ACCOUNT = "devstoreaccount1"
KEY = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
VERSION = "2018-03-28"
STANDARD = ["Content-Encoding", "Content-Language", "Content-Length", "Content-MD5", "Content-Type", "Date",
            "If-Modified-Since", "If-Match", "If-None-Match", "If-Unmodified-Since", "Range"]


def exchange(port, method, container, name, query=None, body=b"", headers=None):
    query = query or []
    path = "/" + ACCOUNT + "/" + container + "/" + urllib.parse.quote(name, safe="-._~")
    headers = dict(headers or {})
    headers["x-ms-date"] = email.utils.formatdate(time.time(), usegmt=True)
    headers["x-ms-version"] = VERSION
    if body:
        headers["Content-Length"] = str(len(body))
        headers.setdefault("Content-Type", "application/octet-stream")
    lines = [method] + [headers.get(h, "") for h in STANDARD]
    canonical_headers = "".join(sorted("%s:%s\n" % (k.lower(), v) for k, v in headers.items()
                                       if k.lower().startswith("x-ms-")))
    resource = "/" + ACCOUNT + path
    for k, v in sorted((k.lower(), v) for k, v in query):
        resource += "\n%s:%s" % (k, v)
    text = "\n".join(lines) + "\n" + canonical_headers + resource
    digest = hmac.new(base64.b64decode(KEY), text.encode("utf-8"), hashlib.sha256).digest()
    headers["Authorization"] = "SharedKey %s:%s" % (ACCOUNT, base64.b64encode(digest).decode())
    target = path + ("?" + urllib.parse.urlencode(query, quote_via=urllib.parse.quote) if query else "")
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request(method, target, body=body if body else None, headers=headers)
    reply = connection.getresponse()
    data = reply.read()
    connection.close()
    return reply.status, reply.getheaders(), data


def fail(status, data):
    print(status, data.decode("utf-8", "replace"))
    sys.exit(1)


def block_counts(port, container, name):
    status, _, data = exchange(port, "GET", container, name, [("comp", "blocklist"), ("blocklisttype", "all")])
    if status != 200:
        fail(status, data)
    root = ElementTree.fromstring(data)
    counts = []
    for kind in ("CommittedBlocks", "UncommittedBlocks"):
        found = root.find(kind)
        counts.append(len(found.findall("Block")) if found is not None else 0)
    return counts[0], counts[1]


def main(argv):
    port, container, command = int(argv[1]), argv[2], argv[3]
    name = urllib.parse.unquote(argv[4]) if len(argv) > 4 else ""
    if command == "list":
        marker = ""
        while True:
            query = [("restype", "container"), ("comp", "list"), ("prefix", name)]
            if marker:
                query.append(("marker", marker))
            status, _, data = exchange(port, "GET", container, "", query)
            if status != 200:
                fail(status, data)
            root = ElementTree.fromstring(data)
            for blob in root.iter("Blob"):
                print("%s\t%s" % (blob.findtext("Name"), blob.find("Properties").findtext("Content-Length")))
            marker = root.findtext("NextMarker") or ""
            if not marker:
                return
    if command == "meta":
        status, headers, data = exchange(port, "HEAD", container, name)
        if status != 200:
            fail(status, data)
        for k, v in headers:
            if k.lower().startswith("x-ms-meta-"):
                print("%s\t%s" % (k[10:].lower(), v))
        return
    if command == "modified":
        status, headers, data = exchange(port, "HEAD", container, name)
        if status != 200:
            fail(status, data)
        stamp = email.utils.parsedate_to_datetime(dict((k.lower(), v) for k, v in headers)["last-modified"])
        print("%d" % stamp.timestamp())
        return
    if command == "sha256":
        status, _, data = exchange(port, "GET", container, name)
        if status != 200:
            fail(status, data)
        print(hashlib.sha256(data).hexdigest())
        return
    if command == "put":
        status, _, data = exchange(port, "PUT", container, name, body=argv[5].encode("utf-8"),
                                   headers={"x-ms-blob-type": "BlockBlob"})
        if status not in (200, 201):
            fail(status, data)
        return
    if command == "touch":
        status, headers, data = exchange(port, "HEAD", container, name)
        if status != 200:
            fail(status, data)
        meta = {k.lower(): v for k, v in headers if k.lower().startswith("x-ms-meta-")}
        status, _, data = exchange(port, "PUT", container, name, [("comp", "metadata")], headers=meta)
        if status != 200:
            fail(status, data)
        return
    if command == "delete":
        status, _, data = exchange(port, "DELETE", container, name)
        if status != 202:
            fail(status, data)
        return
    if command == "blocks":
        committed, uncommitted = block_counts(port, container, name)
        print("committed\t%d\nuncommitted\t%d" % (committed, uncommitted))
        return
    if command == "uncommitted":
        marker = ""
        while True:
            query = [("restype", "container"), ("comp", "list"), ("prefix", name), ("include", "uncommittedblobs")]
            if marker:
                query.append(("marker", marker))
            status, _, data = exchange(port, "GET", container, "", query)
            if status != 200:
                fail(status, data)
            root = ElementTree.fromstring(data)
            for blob in root.iter("Blob"):
                blob_name = blob.findtext("Name")
                _, uncommitted = block_counts(port, container, blob_name)
                if uncommitted:
                    print("%s\t%d" % (blob_name, uncommitted))
            marker = root.findtext("NextMarker") or ""
            if not marker:
                return
    if command == "create":
        status, _, data = exchange(port, "PUT", container, "", [("restype", "container")])
        if status != 201:
            fail(status, data)
        return
    fail(0, ("unknown command " + command).encode())


if __name__ == "__main__":
    main(sys.argv)
