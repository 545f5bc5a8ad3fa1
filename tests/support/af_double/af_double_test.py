"""The Azure Files double: its Shared Key check on the published form of the
string-to-sign, and the service behaviours the cloud tests rely on, through
real HTTP requests on loopback."""

import base64
import email.utils
import http.client
import os
import shutil
import sys
import tempfile
import threading
import unittest
import urllib.parse
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import af_double  # noqa: E402

ACCOUNT = "acct"
KEY = base64.b64encode(bytes(range(64))).decode("ascii")
DATE = "Thu, 04 Mar 2021 05:06:07 GMT"


def create_file_headers(size, date=DATE):
    return [("Content-Length", "0"), ("x-ms-content-length", str(size)), ("x-ms-date", date),
            ("x-ms-file-attributes", "None"), ("x-ms-file-creation-time", "now"),
            ("x-ms-file-last-write-time", "now"), ("x-ms-file-permission", "inherit"), ("x-ms-type", "file"),
            ("x-ms-version", af_double.VERSION)]


def signed(method, target, headers, account=ACCOUNT, key=KEY):
    text = af_double.string_to_sign(method, target, headers, account)
    return headers + [("Authorization", "SharedKey %s:%s" % (account, af_double.signature(key, text)))]


class StringToSign(unittest.TestCase):
    def test_create_file_example(self):
        # A 10-byte a.txt in share s of acct, addressed by host name.
        text = af_double.string_to_sign("PUT", "/s/a.txt", create_file_headers(10), ACCOUNT)
        expected = "PUT\n" + "\n" * 11 + (
            "x-ms-content-length:10\n"
            "x-ms-date:" + DATE + "\n"
            "x-ms-file-attributes:None\n"
            "x-ms-file-creation-time:now\n"
            "x-ms-file-last-write-time:now\n"
            "x-ms-file-permission:inherit\n"
            "x-ms-type:file\n"
            "x-ms-version:2019-07-07\n"
            "/acct/s/a.txt")
        self.assertEqual(expected, text)

    def test_standard_headers_in_order(self):
        headers = [("Range", "bytes=0-9"), ("Content-Type", "application/octet-stream"), ("Content-Length", "10"),
                   ("x-ms-date", DATE)]
        lines = af_double.string_to_sign("PUT", "/acct/s/f?comp=range", headers, ACCOUNT).split("\n")
        # method, encoding, language, length, MD5, type, date, four conditions, range
        self.assertEqual(["PUT", "", "", "10", "", "application/octet-stream", "", "", "", "", "", "bytes=0-9"],
                         lines[:12])
        self.assertEqual(["x-ms-date:" + DATE, "/acct/acct/s/f", "comp:range"], lines[12:])

    def test_canonical_resource(self):
        cases = [
            # raw target, canonical resource after the account
            ("/acct/s/dir%2Fa%20b.txt", "/acct/s/dir%2Fa%20b.txt"),
            ("/acct/s/x?Comp=a%2Fb", "/acct/s/x\ncomp:a/b"),
            ("/acct/s/?restype=directory&comp=list&marker=m%3D1", "/acct/s/\ncomp:list\nmarker:m=1\nrestype:directory"),
            ("/acct/?comp=list&include=b&include=a", "/acct/\ncomp:list\ninclude:a,b"),
        ]
        for target, resource in cases:
            with self.subTest(target=target):
                text = af_double.string_to_sign("GET", target, [("x-ms-date", DATE)], ACCOUNT)
                self.assertTrue(text.endswith("\n/" + ACCOUNT + resource), text)

    def test_signature_checked(self):
        target = "/acct/s/a.txt"
        headers = signed("PUT", target, create_file_headers(10))
        accounts = {ACCOUNT: KEY}
        self.assertTrue(af_double.verify("PUT", target, headers, accounts, "").ok)
        changes = {
            "header value": ("PUT", target, [(n, "11" if n == "x-ms-content-length" else v) for n, v in headers]),
            "added x-ms header": ("PUT", target, headers + [("x-ms-meta-a", "1")]),
            "method": ("GET", target, headers),
            "path": ("PUT", "/acct/s/b.txt", headers),
            "query": ("PUT", target + "?comp=range", headers),
            "body length": ("PUT", target, [(n, "5" if n == "Content-Length" else v) for n, v in headers]),
        }
        for what, (method, changed_target, changed_headers) in changes.items():
            with self.subTest(change=what):
                verdict = af_double.verify(method, changed_target, changed_headers, accounts, "")
                self.assertFalse(verdict.ok)
                self.assertIn("string to sign", verdict.message)
        other_key = base64.b64encode(b"other" * 8).decode("ascii")
        self.assertFalse(af_double.verify("PUT", target, headers, {ACCOUNT: other_key}, "").ok)
        self.assertFalse(af_double.verify("PUT", target, headers, {"other": KEY}, "").ok)
        # Header names are matched ignoring case, values as sent.
        relettered = [(n.upper() if n.startswith("x-ms-") else n, v) for n, v in headers]
        self.assertTrue(af_double.verify("PUT", target, relettered, accounts, "").ok)

    def test_sas(self):
        sas = "?sv=2019-07-07&ss=f&sig=abc%2B%3D"
        unsigned = create_file_headers(10)
        accounts = {ACCOUNT: KEY}
        self.assertTrue(af_double.verify("PUT", "/acct/s/a.txt" + sas, unsigned, accounts, sas).ok)
        self.assertFalse(af_double.verify("PUT", "/acct/s/a.txt?sv=2019-07-07&ss=f&sig=abd", unsigned, accounts,
                                          sas).ok)
        self.assertFalse(af_double.verify("PUT", "/acct/s/a.txt", unsigned, accounts, "").ok)


class Client:
    """Signed requests to the double, the way the agent sends them."""

    def __init__(self, port):
        self.port = port

    def send(self, method, path, query=(), headers=(), body=b"", account=ACCOUNT, key=KEY):
        target = "/" + account + "/" + path
        if query:
            target += "?" + "&".join("%s=%s" % (n, urllib.parse.quote(v, safe="")) for n, v in query)
        extra = [n.lower() for n, _ in headers]
        sent = [(n, v) for n, v in [("x-ms-date", email.utils.formatdate(usegmt=True)),
                                    ("x-ms-version", af_double.VERSION), ("Content-Length", str(len(body)))]
                if n.lower() not in extra] + list(headers)
        if body:
            sent.append(("Content-Type", "application/octet-stream"))
        if key is not None:
            sent = signed(method, target, sent, account, key)
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        connection.putrequest(method, target, skip_accept_encoding=True)
        for name, value in sent:
            connection.putheader(name, value)
        connection.endheaders(body if body else None)
        reply = connection.getresponse()
        data = reply.read()
        connection.close()
        return reply.status, dict((n.lower(), v) for n, v in reply.getheaders()), data

    def create(self, share, path, kind="file", size=0):
        headers = [("x-ms-file-attributes", "None"), ("x-ms-file-creation-time", "now"),
                   ("x-ms-file-last-write-time", "now"), ("x-ms-file-permission", "inherit")]
        if kind == "file":
            return self.send("PUT", share + "/" + quote(path), (),
                             headers + [("x-ms-type", "file"), ("x-ms-content-length", str(size))])
        return self.send("PUT", share + "/" + quote(path), [("restype", "directory")], headers)

    def set_properties(self, share, path, attributes, kind="file", size=None):
        headers = [("x-ms-file-attributes", attributes), ("x-ms-file-creation-time", "preserve"),
                   ("x-ms-file-last-write-time", "preserve"), ("x-ms-file-permission", "preserve")]
        if size is not None:
            headers.append(("x-ms-content-length", str(size)))
        query = [("comp", "properties")] + ([("restype", "directory")] if kind == "directory" else [])
        return self.send("PUT", share + "/" + quote(path), query, headers)

    def put_range(self, share, path, offset, data):
        return self.send("PUT", share + "/" + quote(path), [("comp", "range")],
                         [("x-ms-write", "update"), ("Range", "bytes=%d-%d" % (offset, offset + len(data) - 1))],
                         data)

    def list(self, share, path, **query):
        status, _, body = self.send("GET", share + "/" + quote(path),
                                    [(n, str(v)) for n, v in query.items()] + [("restype", "directory"),
                                                                                ("comp", "list")])
        if status != 200:
            return status, [], ""
        root = ElementTree.fromstring(body)
        entries = [(entry.tag, entry.findtext("Name"), entry.findtext("Properties/Content-Length"))
                   for entry in root.find("Entries")]
        return status, entries, root.findtext("NextMarker")


def quote(path):
    return urllib.parse.quote(path, safe="")


def control(port, what, **query):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("POST", "/__af/" + what + "?" + urllib.parse.urlencode(query))
    reply = connection.getresponse()
    data = reply.read()
    connection.close()
    return reply.status, data


class Service(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="af_double_")
        self.log = os.path.join(self.folder, "requests.log")
        self.server = af_double.make_server({ACCOUNT: KEY}, "", self.folder, self.log)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.port = self.server.server_address[1]
        self.client = Client(self.port)
        self.assertEqual(201, self.client.send("PUT", "s", [("restype", "share")])[0])

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()
        self.server.RequestHandlerClass.state.close()
        shutil.rmtree(self.folder)

    def log_lines(self):
        with open(self.log) as log:
            return log.read().splitlines()

    def test_shares(self):
        status, headers, _ = self.client.send("PUT", "s", [("restype", "share")])
        self.assertEqual((409, "ShareAlreadyExists"), (status, headers["x-ms-error-code"]))
        for name in ("b", "c", "a"):
            self.assertEqual(201, self.client.send("PUT", name, [("restype", "share")])[0])
        names, marker, requests = [], "", 0
        while True:
            query = [("comp", "list"), ("maxresults", "3")] + ([("marker", marker)] if marker else [])
            status, _, body = self.client.send("GET", "", query)
            self.assertEqual(200, status)
            root = ElementTree.fromstring(body)
            names += [share.findtext("Name") for share in root.find("Shares")]
            marker = root.findtext("NextMarker")
            requests += 1
            if not marker:
                break
        self.assertEqual((["a", "b", "c", "s"], 2), (names, requests))
        self.assertEqual(202, self.client.send("DELETE", "b", [("restype", "share")])[0])
        status, headers, _ = self.client.create("b", "x")
        self.assertEqual((404, "ShareNotFound"), (status, headers["x-ms-error-code"]))

    def test_directories_and_their_conflicts(self):
        self.assertEqual(201, self.client.create("s", "d", "directory")[0])
        cases = [
            # what, reply, error code
            ("the directory again", self.client.create("s", "d", "directory"), (409, "ResourceAlreadyExists")),
            ("a file where a directory is", self.client.create("s", "d", "file"), (409, "ResourceAlreadyExists")),
            ("below a missing parent", self.client.create("s", "m/e", "directory"), (404, "ParentNotFound")),
        ]
        self.assertEqual(201, self.client.create("s", "f.txt", "file", 3)[0])
        cases.append(("a directory where a file is", self.client.create("s", "f.txt", "directory"),
                      (409, "ResourceAlreadyExists")))
        for what, (status, headers, _), expected in cases:
            with self.subTest(what=what):
                self.assertEqual(expected, (status, headers.get("x-ms-error-code")))
        # A file is no directory and a directory no file.
        self.assertEqual(404, self.client.send("HEAD", "s/f.txt", [("restype", "directory")])[0])
        self.assertEqual(404, self.client.send("HEAD", "s/d")[0])
        status, headers, _ = self.client.send("HEAD", "s/d", [("restype", "directory")])
        self.assertEqual((200, "Directory"), (status, headers["x-ms-file-attributes"]))
        self.assertEqual(201, self.client.create("s", "d/inner", "directory")[0])
        status, headers, _ = self.client.send("DELETE", "s/d", [("restype", "directory")])
        self.assertEqual((409, "DirectoryNotEmpty"), (status, headers["x-ms-error-code"]))
        self.assertEqual(202, self.client.send("DELETE", "s/d%2Finner", [("restype", "directory")])[0])
        self.assertEqual(202, self.client.send("DELETE", "s/d", [("restype", "directory")])[0])

    def test_file_created_at_its_length_and_written_in_ranges(self):
        name = "dir/a b.txt"
        self.assertEqual(201, self.client.create("s", "dir", "directory")[0])
        status, headers, _ = self.client.create("s", name, "file", 10)
        self.assertEqual(201, status)
        self.assertGreater(int(headers["x-ms-file-id"]), 2 ** 63)
        self.assertEqual(201, self.client.put_range("s", name, 2, b"abcd")[0])
        self.assertEqual((200, b"\0\0abcd\0\0\0\0"), tuple(self.client.send("GET", "s/" + quote(name))[0::2]))
        status, headers, body = self.client.send("GET", "s/" + quote(name), (), [("Range", "bytes=3-4")])
        self.assertEqual((206, b"bc", "bytes 3-4/10"), (status, body, headers["content-range"]))
        status, headers, _ = self.client.send("HEAD", "s/" + quote(name))
        self.assertEqual(("10", "Archive"), (headers["content-length"], headers["x-ms-file-attributes"]))
        self.assertTrue(headers["etag"].startswith('"') and headers["etag"].endswith('"'))
        # Past the end, longer than 4 MiB, a body of another length.
        self.assertEqual(416, self.client.put_range("s", name, 8, b"xyz")[0])
        self.assertEqual(416, self.client.send("GET", "s/" + quote(name), (), [("Range", "bytes=10-12")])[0])
        self.assertEqual(200, self.client.set_properties("s", name, "preserve", size=5 * 2 ** 20)[0])
        self.assertEqual(413, self.client.put_range("s", name, 0, bytes(4 * 2 ** 20 + 1))[0])
        self.assertEqual(201, self.client.put_range("s", name, 2 ** 20, bytes(4 * 2 ** 20))[0])
        status, _, body = self.client.send("GET", "s/" + quote(name), [("comp", "rangelist")])
        ranges = [(r.findtext("Start"), r.findtext("End")) for r in ElementTree.fromstring(body)]
        self.assertEqual([("2", "5"), (str(2 ** 20), str(5 * 2 ** 20 - 1))], ranges)
        self.assertEqual((200, b"\0\0abcd"), control(self.port, "get", share="s", path="dir/a b.txt")[0:1] +
                         (control(self.port, "get", share="s", path=name)[1][:6],))
        # A shorter length drops the bytes past it.
        self.assertEqual(200, self.client.set_properties("s", name, "preserve", size=4)[0])
        self.assertEqual(b"\0\0ab", self.client.send("GET", "s/" + quote(name))[2])
        # Names are matched ignoring case and kept as given.
        self.assertEqual(200, self.client.send("HEAD", "s/DIR%2FA%20B.TXT")[0])
        self.assertEqual([("File", "a b.txt", "4")], self.client.list("s", "Dir")[1])

    def test_read_only_file(self):
        self.assertEqual(201, self.client.create("s", "r.txt", "file", 4)[0])
        self.assertEqual(200, self.client.set_properties("s", "r.txt", "ReadOnly | Archive")[0])
        self.assertEqual("ReadOnly | Archive", self.client.send("HEAD", "s/r.txt")[1]["x-ms-file-attributes"])
        for what, (status, headers, _) in [("delete", self.client.send("DELETE", "s/r.txt")),
                                           ("write", self.client.put_range("s", "r.txt", 0, b"x")),
                                           ("replace", self.client.create("s", "r.txt", "file", 1)),
                                           ("resize", self.client.set_properties("s", "r.txt", "preserve", size=9))]:
            with self.subTest(what=what):
                self.assertEqual((409, "ReadOnlyAttribute"), (status, headers["x-ms-error-code"]))
        self.assertEqual(200, self.client.set_properties("s", "r.txt", "None")[0])
        self.assertEqual(202, self.client.send("DELETE", "s/r.txt")[0])
        self.assertEqual(404, self.client.send("HEAD", "s/r.txt")[0])
        # The seeding control sets it as well.
        control(self.port, "put", share="s", path="c.txt", text="x")
        self.assertEqual(200, control(self.port, "attrs", share="s", path="c.txt", value="ReadOnly")[0])
        self.assertEqual(409, self.client.send("DELETE", "s/c.txt")[0])

    def test_bad_attribute_names_refused(self):
        for text in ("readonly", "Directory", "ReadOnly || Hidden"):
            with self.subTest(text=text):
                self.assertEqual(400, self.client.send("PUT", "s/x", (), [
                    ("x-ms-type", "file"), ("x-ms-content-length", "0"), ("x-ms-file-attributes", text),
                    ("x-ms-file-creation-time", "now"), ("x-ms-file-last-write-time", "now"),
                    ("x-ms-file-permission", "inherit")])[0])
        # Both times in the seven-digit form are kept as sent.
        status, headers, _ = self.client.send("PUT", "s/t", (), [
            ("x-ms-type", "file"), ("x-ms-content-length", "0"), ("x-ms-file-attributes", "Hidden | System"),
            ("x-ms-file-creation-time", "2021-03-04T05:06:07.0000000Z"),
            ("x-ms-file-last-write-time", "2021-03-04T05:06:08.0000000Z"), ("x-ms-file-permission", "inherit")])
        self.assertEqual((201, "Hidden | System", "2021-03-04T05:06:07.0000000Z", "2021-03-04T05:06:08.0000000Z"),
                         (status, headers["x-ms-file-attributes"], headers["x-ms-file-creation-time"],
                          headers["x-ms-file-last-write-time"]))

    def test_listing_pages_with_markers(self):
        for name in ("e", "B", "a&b", "c", "d"):
            control(self.port, "put", share="s", path=name, text=name)
        control(self.port, "mkdir", share="s", path="dir/sub")
        names, marker, pages = [], "", 0
        while True:
            query = {"maxresults": 2}
            if marker:
                query["marker"] = marker
            status, entries, marker = self.client.list("s", "", **query)
            self.assertEqual(200, status)
            names += entries
            pages += 1
            if not marker:
                break
        self.assertEqual(3, pages)
        self.assertEqual([("File", "a&b", "3"), ("File", "B", "1"), ("File", "c", "1"), ("File", "d", "1"),
                          ("Directory", "dir", None), ("File", "e", "1")], names)
        # A prefix is matched ignoring case; the count is checked.
        self.assertEqual([("File", "B", "1")], self.client.list("s", "", prefix="b")[1])
        self.assertEqual([("File", "d", "1"), ("Directory", "dir", None)], self.client.list("s", "", prefix="D")[1])
        self.assertEqual([("Directory", "sub", None)], self.client.list("s", "dir")[1])
        for count in (0, 5001):
            self.assertEqual(400, self.client.list("s", "", maxresults=count)[0])
        self.assertEqual(404, self.client.list("s", "missing")[0])
        _, tree = control(self.port, "tree", share="s")
        self.assertEqual(b"d dir\nd dir/sub\nf B 1\nf a&b 3\nf c 1\nf d 1\nf e 1\n", tree)

    def test_copy(self):
        control(self.port, "put", share="s", path="src.txt", text="content")
        source = "http://127.0.0.1:%d/%s/s/src.txt" % (self.port, ACCOUNT)
        status, headers, _ = self.client.send("PUT", "s/copy.txt", (), [("x-ms-copy-source", source)])
        self.assertEqual((202, "success"), (status, headers["x-ms-copy-status"]))
        self.assertEqual(b"content", control(self.port, "get", share="s", path="copy.txt")[1])
        status, headers, _ = self.client.send("PUT", "s/copy2.txt", (), [("x-ms-copy-source", source + "x")])
        self.assertEqual((404, "CannotVerifyCopySource"), (status, headers["x-ms-error-code"]))

    def test_signature_and_version_checked_first(self):
        status, headers, body = self.client.create("s", "f", "file", 1)
        self.assertEqual(201, status)
        status, headers, body = self.client.send("HEAD", "s/f", key=base64.b64encode(b"wrong").decode("ascii"))
        self.assertEqual(403, status)
        status, headers, body = self.client.send("GET", "s/f", key=None)
        self.assertEqual((403, "AuthenticationFailed"), (status, headers["x-ms-error-code"]))
        # Signed right for another service version: the signature passes, the version does not.
        status, headers, _ = self.client.send("GET", "s/f", (), [("x-ms-version", "2018-03-28")])
        self.assertEqual((400, "InvalidHeaderValue"), (status, headers["x-ms-error-code"]))

    def test_faults_and_log(self):
        control(self.port, "put", share="s", path="f", text="0123456789")
        self.assertEqual(200, control(self.port, "fault", action="status", status="503", method="HEAD",
                                      count="1", skip="1")[0])
        self.assertEqual(200, control(self.port, "fault", action="status", status="404", match="g", count="-1")[0])
        self.assertEqual(200, self.client.send("HEAD", "s/f")[0])
        status, headers, _ = self.client.send("HEAD", "s/f")
        self.assertEqual((503, "ServerBusy"), (status, headers["x-ms-error-code"]))
        self.assertEqual(200, self.client.send("HEAD", "s/f")[0])
        control(self.port, "put", share="s", path="g", text="x")
        for _ in range(2):
            status, headers, _ = self.client.send("GET", "s/g")
            self.assertEqual((404, "ResourceNotFound"), (status, headers["x-ms-error-code"]))
        control(self.port, "clear")
        self.assertEqual(200, self.client.send("GET", "s/g")[0])
        control(self.port, "fault", action="reply", status="206", body="0123456789", match="/g")
        self.assertEqual((206, b"0123456789"), self.client.send("GET", "s/g", (), [("Range", "bytes=0-1")])[0::2])
        self.assertEqual(200, control(self.port, "fault", action="drop", method="GET")[0])
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            self.client.send("GET", "s/f")
        self.client.send("GET", "s/f", (), [("Range", "bytes=0-3")])
        self.assertEqual(["PUT /acct/s?restype=share 201", "HEAD /acct/s/f 200", "HEAD /acct/s/f 503",
                          "HEAD /acct/s/f 200", "GET /acct/s/g 404", "GET /acct/s/g 404", "GET /acct/s/g 200",
                          "GET /acct/s/g 206 range=bytes=0-1",
                          "GET /acct/s/f 0", "GET /acct/s/f 206 range=bytes=0-3"], self.log_lines())

    def test_store_saved_and_read_back(self):
        control(self.port, "mkdir", share="s", path="d")
        control(self.port, "put", share="s", path="d/f", text="kept")
        control(self.port, "attrs", share="s", path="d/f", value="ReadOnly")
        before = self.client.send("HEAD", "s/d%2Ff")[1]
        state = self.server.RequestHandlerClass.state
        state.store.save()
        again = af_double.Store(self.folder)
        again.load()
        state.store = again
        after = self.client.send("HEAD", "s/d%2Ff")[1]
        for name in ("etag", "x-ms-file-id", "x-ms-file-attributes", "x-ms-file-creation-time", "content-length"):
            self.assertEqual(before[name], after[name], name)
        self.assertEqual(b"kept", control(self.port, "get", share="s", path="d/f")[1])
        self.assertGreater(int(self.client.create("s", "g", "file", 1)[1]["x-ms-file-id"]),
                           int(after["x-ms-file-id"]))


if __name__ == "__main__":
    unittest.main()
