"""The Graph double: the drive-item store, upload sessions, downloads, copies
and their monitor, and the faults the OneDrive tests rely on, through real
HTTP requests on loopback."""

import hashlib
import http.client
import json
import os
import sys
import threading
import unittest
import urllib.parse
from http.server import ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import graph_double  # noqa: E402

DRIVE = "/v1.0/sites/site-1/drives/drive-1/root"
SELECT = "$select=" + graph_double.SELECT


def item(path, action=""):
    address = DRIVE + ":/" + urllib.parse.quote(path, safe="")
    return address + (":/" + action if action else "")


class GraphDoubleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ThreadingHTTPServer(("127.0.0.1", 0), graph_double.Handler)
        cls.server.daemon_threads = True
        cls.port = cls.server.server_address[1]
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def setUp(self):
        self.control("clear")
        self.control("config", {"clients": {"t": {"id": "c", "secret": "a&b=c+d"}}})
        form = urllib.parse.urlencode({"client_id": "c", "client_secret": "a&b=c+d", "scope": graph_double.SCOPE,
                                       "grant_type": "client_credentials"})
        status, _, body = self.send("POST", "/t/oauth2/v2.0/token", form.encode(), auth=False,
                                    headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 200)
        self.token = json.loads(body)["access_token"]

    def send(self, method, target, body=b"", auth=True, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        headers = dict(headers or {})
        if auth:
            headers["Authorization"] = "bearer " + self.token
        if isinstance(body, dict):
            body = json.dumps(body).encode()
            headers.setdefault("Content-Type", "application/json")
        try:
            connection.request(method, target, body=body, headers=headers)
            reply = connection.getresponse()
            return reply.status, dict(reply.getheaders()), reply.read()
        finally:
            connection.close()

    def control(self, name, document=None):
        target = "/__graph/" + name
        if document is not None:
            target += "?json=" + urllib.parse.quote(json.dumps(document))
        status, _, body = self.send("POST", target, auth=False)
        self.assertIn(status, (200, 404, 409))
        return status, body

    def stored(self, path):
        status, body = self.control("item", {"drive": "drive-1", "path": path})
        return body if status == 200 else None

    def test_content_put_and_read_back_through_a_download_address(self):
        status, _, body = self.send("PUT", item("d/a.txt", "content") + "?%40microsoft.graph.conflictBehavior=replace",
                                    b"0123456789")
        self.assertEqual(status, 201)
        self.assertEqual(json.loads(body)["size"], 10)
        self.assertEqual(self.send("PUT", item("d/a.txt", "content"), b"abcdefghij")[0], 200)
        self.assertEqual(self.stored("d/a.txt"), b"abcdefghij")
        self.assertEqual(self.control("items", {"drive": "drive-1"})[1].decode(),
                         "d/\nd/a.txt 10 %s\n" % hashlib.sha256(b"abcdefghij").hexdigest())

        status, headers, _ = self.send("GET", item("d/a.txt", "content"))
        self.assertEqual(status, 302)
        location = urllib.parse.urlsplit(headers["Location"])
        target = location.path + "?" + location.query
        self.assertEqual(self.send("GET", location.path, auth=False)[0], 401)
        self.assertEqual(self.send("GET", target, auth=False)[2], b"abcdefghij")
        status, headers, body = self.send("GET", target, auth=False, headers={"Range": "bytes=2-4"})
        self.assertEqual((status, body, headers["Content-Range"]), (206, b"cde", "bytes 2-4/10"))
        self.assertEqual(self.send("GET", target, auth=False, headers={"Range": "bytes=8-"})[2], b"ij")
        self.assertEqual(self.send("GET", target, auth=False, headers={"Range": "bytes=10-19"})[0], 416)
        self.assertEqual(self.send("GET", target, headers={"Range": "bytes=0-1"})[0], 401)
        self.control("config", {"ignore_range": True})
        self.assertEqual(self.send("GET", target, auth=False, headers={"Range": "bytes=2-4"})[:3:2],
                         (200, b"abcdefghij"))
        self.control("expire_downloads")
        self.assertEqual(self.send("GET", target, auth=False)[0], 401)
        self.assertEqual(self.send("GET", item("missing.txt", "content"))[0], 404)

    def test_upload_session_ranges(self):
        self.control("config", {"fragment_multiple": 4})
        status, _, body = self.send("POST", item("big.bin", "createUploadSession"),
                                    {"item": {"@microsoft.graph.conflictBehavior": "replace"}})
        self.assertEqual(status, 200)
        address = urllib.parse.urlsplit(json.loads(body)["uploadUrl"])
        self.assertTrue(address.path.startswith("/__upload/"))
        upload = address.path + "?" + address.query
        self.assertEqual(self.send("GET", address.path, auth=False)[0], 401)

        def put(first, data, total=10, auth=False):
            last = first + len(data) - 1
            return self.send("PUT", upload, data, auth=auth,
                             headers={"Content-Range": "bytes %d-%d/%d" % (first, last, total)})

        self.assertEqual(put(0, b"0123", auth=True)[0], 401)
        self.assertEqual(put(0, b"012")[0], 400)
        self.assertEqual(put(4, b"4567")[0], 416)
        status, _, body = put(0, b"0123")
        self.assertEqual((status, json.loads(body)["nextExpectedRanges"]), (202, ["4-"]))
        self.assertEqual(self.control("sessions")[1], b"drive-1:big.bin 4 10\n")
        status, _, body = self.send("GET", upload, auth=False)
        self.assertEqual((status, json.loads(body)["nextExpectedRanges"]), (200, ["4-"]))
        self.assertEqual(put(4, b"4567", total=11)[0], 400)
        self.assertEqual(self.send("PUT", upload, b"4567", auth=False, headers={"Content-Range": "bytes 4-"})[0], 400)
        self.assertEqual(put(4, b"4567")[0], 202)
        self.assertIsNone(self.stored("big.bin"))
        status, _, body = put(8, b"89")
        self.assertEqual((status, json.loads(body)["size"]), (201, 10))
        self.assertEqual(self.stored("big.bin"), b"0123456789")
        self.assertEqual(self.send("GET", upload, auth=False)[0], 404)

        status, _, body = self.send("POST", item("big.bin", "createUploadSession"), {"item": {}})
        address = urllib.parse.urlsplit(json.loads(body)["uploadUrl"])
        again = address.path + "?" + address.query
        self.assertEqual(self.send("DELETE", again, auth=False)[0], 204)
        self.assertEqual(self.send("GET", again, auth=False)[0], 404)
        status, _, body = self.send("POST", item("big.bin", "createUploadSession"), {"item": {}})
        address = urllib.parse.urlsplit(json.loads(body)["uploadUrl"])
        forgotten = address.path + "?" + address.query
        self.control("forget_sessions")
        self.assertEqual(self.send("GET", forgotten, auth=False)[0], 404)

    def test_folders_create_move_times_and_delete(self):
        folder = {"name": "A", "folder": {}}
        self.assertEqual(self.send("POST", DRIVE + "/children", folder)[0], 201)
        self.assertEqual(self.send("POST", DRIVE + "/children", folder)[0], 409)
        self.assertEqual(self.send("POST", item("B", "children"), folder)[0], 404)
        self.assertEqual(self.send("PUT", item("A/x.txt", "content"), b"x")[0], 201)
        self.assertEqual(self.send("PUT", item("y.txt", "content"), b"y")[0], 201)

        status, _, body = self.send("GET", item("A/x.txt") + "?" + SELECT)
        self.assertEqual(status, 200)
        self.assertEqual(sorted(json.loads(body)), ["eTag", "file", "fileSystemInfo", "name", "size"])
        self.assertEqual(self.send("PATCH", item("A/x.txt"), {"name": "y.txt", "parentReference": {"path": "/"}})[0],
                         409)
        self.assertEqual(self.send("PATCH", item("A/x.txt"), {"parentReference": {"path": "C"}})[0], 404)
        self.assertEqual(self.send("PATCH", item("A"), {"parentReference": {"path": "A"}})[0], 400)
        self.assertEqual(self.send("PATCH", item("A/x.txt"), {"name": "z.txt", "parentReference": {
            "driveId": "drive-1", "path": ""}})[0], 200)
        self.assertEqual(self.stored("z.txt"), b"x")
        times = {"fileSystemInfo": {"lastModifiedDateTime": "2021-06-07T08:09:10.0000000Z"}}
        status, _, body = self.send("PATCH", item("z.txt"), times)
        self.assertEqual(json.loads(body)["fileSystemInfo"]["lastModifiedDateTime"], "2021-06-07T08:09:10.0000000Z")
        self.assertEqual(self.send("PATCH", item("z.txt"), b"{", headers={"Content-Type": "application/json"})[0], 400)

        self.control("config", {"skip_prefix": "p+"})
        status, _, body = self.send("GET", DRIVE + "/children?$top=2&" + SELECT)
        page = json.loads(body)
        self.assertEqual([child["name"] for child in page["value"]], ["A", "y.txt"])
        self.assertIn("%24skiptoken=p%2B2", page["@odata.nextLink"].replace("$", "%24"))
        status, _, body = self.send("GET", DRIVE + "/children?$top=2&$skiptoken=p%2B2&" + SELECT)
        self.assertEqual([child["name"] for child in json.loads(body)["value"]], ["z.txt"])
        self.assertEqual(self.send("GET", DRIVE + "/children?$top=2&$skiptoken=p%252B2&" + SELECT)[0], 400)

        self.assertEqual(self.send("DELETE", item("A"))[0], 204)
        self.assertEqual(self.send("GET", item("A"))[0], 404)
        self.assertEqual(self.send("DELETE", item("A"))[0], 404)

    def test_copy_followed_through_its_monitor(self):
        self.control("config", {"items": {"drive-1:src/a.txt": {"content": "abc"}, "drive-1:dst": {"folder": True}},
                                "copy_script": ["inProgress", {"status": "inProgress", "percentageComplete": 57.9}]})
        status, headers, _ = self.send("POST", item("src/a.txt", "copy"),
                                       {"parentReference": {"driveId": "drive-1", "path": "dst"}, "name": "b.txt"})
        self.assertEqual(status, 202)
        monitor = urllib.parse.urlsplit(headers["Location"]).path
        self.assertEqual(self.send("GET", monitor)[0], 401)
        states = [json.loads(self.send("GET", monitor, auth=False)[2]) for _ in range(4)]
        self.assertEqual([s["status"] for s in states], ["inProgress", "inProgress", "completed", "completed"])
        self.assertEqual(states[1]["percentageComplete"], 57.9)
        self.assertEqual(self.stored("dst/b.txt"), b"abc")

        self.control("config", {"copy_script": ["waiting", "failed"]})
        status, headers, _ = self.send("POST", item("src/a.txt", "copy"), {"parentReference": {"path": ""}})
        monitor = urllib.parse.urlsplit(headers["Location"]).path
        states = [json.loads(self.send("GET", monitor, auth=False)[2])["status"] for _ in range(3)]
        self.assertEqual(states, ["waiting", "failed", "failed"])
        self.assertIsNone(self.stored("a.txt"))
        self.assertEqual(self.send("POST", item("src/a.txt", "copy"), {"parentReference": {"path": "nowhere"}})[0],
                         404)

    def test_faults_pass_the_first_matching_requests_and_cut_replies_short(self):
        self.control("config", {"items": {"drive-1:a.txt": {"fill": 300, "no_fs_info": True}},
                                "log_headers": ["Range"]})
        self.control("fault", {"match": "GET " + item("a.txt"), "status": 429, "after": 1})
        self.assertEqual(self.send("GET", item("a.txt"))[0], 200)
        self.assertEqual(self.send("GET", item("a.txt"))[0], 429)
        status, _, body = self.send("GET", item("a.txt"))
        self.assertNotIn("fileSystemInfo", json.loads(body))
        self.assertEqual(self.stored("a.txt"), bytes(i % 251 for i in range(300)))
        self.control("fault", {"match": "GET " + item("a.txt"), "status": 200, "body": "{\"id\"", "cut": 20})
        with self.assertRaises(http.client.IncompleteRead):
            self.send("GET", item("a.txt"))
        log = self.control("log")[1].decode().splitlines()
        self.assertEqual(log[-1], "GET %s 200 Range=-" % item("a.txt"))
        self.assertEqual(self.send("GET", DRIVE, auth=False)[0], 401)


if __name__ == "__main__":
    unittest.main()
