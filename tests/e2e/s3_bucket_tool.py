"""The end-to-end tests' own look into a bucket of the S3 test server:
signed requests through the verifying front, one command per run.

  s3_bucket_tool.py PORT BUCKET list PREFIX      "key<TAB>size" per object
  s3_bucket_tool.py PORT BUCKET meta KEY         "name<TAB>value" per x-amz-meta- header
  s3_bucket_tool.py PORT BUCKET modified KEY     the object's Last-Modified, in seconds since 1970
  s3_bucket_tool.py PORT BUCKET sha256 KEY       the object's SHA-256, hexadecimal
  s3_bucket_tool.py PORT BUCKET put KEY TEXT     writes the object
  s3_bucket_tool.py PORT BUCKET delete KEY       removes the object
  s3_bucket_tool.py PORT BUCKET uploads          "key<TAB>upload id" per unfinished upload

KEY is percent-decoded first ("%2F" a slash, "%25" a percent sign).
Exit 0 on success, 1 with the status and body on standard output else."""

import datetime
import email.utils
import hashlib
import http.client
import os
import sys
import urllib.parse
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "cloud_front"))
import sigv4  # noqa: E402

KEY_ID = "S3RVER"
SECRET = "S3RVER"
REGION = "us-east-1"


def exchange(port, method, path, query="", body=b""):
    target = sigv4.uri_encode(path, True) + ("?" + query if query else "")
    amz_date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    headers = [("host", "127.0.0.1:%d" % port), ("x-amz-date", amz_date),
               ("x-amz-content-sha256", hashlib.sha256(body).hexdigest())]
    authorization = sigv4.sign(method, target, headers, body, KEY_ID, SECRET, REGION, "s3", amz_date)
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request(method, target, body=body, headers=dict(headers + [("Authorization", authorization)]))
    reply = connection.getresponse()
    data = reply.read()
    connection.close()
    if reply.status // 100 != 2:
        print("%d %s" % (reply.status, data.decode("utf-8", "replace")))
        sys.exit(1)
    return reply, data


def local(tag):
    return tag.rsplit("}", 1)[-1]


def main():
    port, bucket, command = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    key = urllib.parse.unquote(sys.argv[4]) if len(sys.argv) > 4 else ""
    out = sys.stdout.buffer
    if command == "list":
        marker = ""
        while True:
            query = "marker=%s&prefix=%s" % (sigv4.uri_encode(marker, False), sigv4.uri_encode(sys.argv[4], False))
            _, data = exchange(port, "GET", "/" + bucket, query)
            root = ElementTree.fromstring(data)
            last = ""
            for item in root:
                if local(item.tag) != "Contents":
                    continue
                fields = {local(e.tag): (e.text or "") for e in item}
                last = fields["Key"]
                out.write(("%s\t%s\n" % (last, fields["Size"])).encode("utf-8", "surrogateescape"))
            truncated = [e.text for e in root if local(e.tag) == "IsTruncated"]
            if not truncated or truncated[0] != "true" or not last:
                break
            marker = last
    elif command == "meta":
        reply, _ = exchange(port, "HEAD", "/" + bucket + "/" + key)
        for name, value in reply.getheaders():
            if name.lower().startswith("x-amz-meta-"):
                out.write(("%s\t%s\n" % (name.lower()[len("x-amz-meta-"):], value)).encode())
    elif command == "modified":
        reply, _ = exchange(port, "HEAD", "/" + bucket + "/" + key)
        stamp = email.utils.parsedate_to_datetime(reply.getheader("Last-Modified"))
        out.write(("%d\n" % stamp.timestamp()).encode())
    elif command == "sha256":
        _, data = exchange(port, "GET", "/" + bucket + "/" + key)
        out.write((hashlib.sha256(data).hexdigest() + "\n").encode())
    elif command == "put":
        exchange(port, "PUT", "/" + bucket + "/" + key, body=sys.argv[5].encode())
    elif command == "delete":
        exchange(port, "DELETE", "/" + bucket + "/" + key)
    elif command == "uploads":
        _, data = exchange(port, "GET", "/" + bucket, "uploads=")
        for item in ElementTree.fromstring(data):
            if local(item.tag) == "Upload":
                fields = {local(e.tag): (e.text or "") for e in item}
                out.write(("%s\t%s\n" % (fields.get("Key", ""), fields.get("UploadId", ""))).encode())
    else:
        print("unknown command " + command)
        sys.exit(2)


if __name__ == "__main__":
    main()
