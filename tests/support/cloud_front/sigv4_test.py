"""The front's signature check on the published Signature Version 4 examples:
the general test suite (service "service") and the S3 examples. Each
example must pass with its published signature and fail with any change."""

import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sigv4  # noqa: E402

SUITE_KEY = "AKIDEXAMPLE"
SUITE_SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
SUITE_SCOPE = "20150830/us-east-1/service/aws4_request"
SUITE_HEAD = [("Host", "example.amazonaws.com"), ("X-Amz-Date", "20150830T123600Z")]

S3_KEY = "AKIAIOSFODNN7EXAMPLE"
S3_SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
S3_SCOPE = "20130524/us-east-1/s3/aws4_request"
S3_HEAD = [("Host", "examplebucket.s3.amazonaws.com"), ("x-amz-date", "20130524T000000Z")]
S3_EMPTY = [("x-amz-content-sha256", sigv4.EMPTY_SHA256)]
S3_PUT_BODY = b"Welcome to Amazon S3."


def authorization(key, scope, names, signature):
    return ("Authorization", "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" %
            (key, scope, names, signature))


# name, method, raw target, headers, body, signed header names, published signature
SUITE = [
    ("get-vanilla", "GET", "/", SUITE_HEAD, b"", "host;x-amz-date",
     "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"),
    ("post-vanilla", "POST", "/", SUITE_HEAD, b"", "host;x-amz-date",
     "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"),
    ("get-vanilla-query-order-key-case", "GET", "/?Param2=value2&Param1=value1", SUITE_HEAD, b"", "host;x-amz-date",
     "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"),
    ("post-vanilla-query", "POST", "/?Param1=value1", SUITE_HEAD, b"", "host;x-amz-date",
     "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"),
    ("get-header-key-duplicate", "GET", "/",
     [SUITE_HEAD[0], ("My-Header1", "value2"), ("My-Header1", "value2"), ("My-Header1", "value1"), SUITE_HEAD[1]],
     b"", "host;my-header1;x-amz-date", "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"),
    ("get-header-value-trim", "GET", "/",
     [SUITE_HEAD[0], ("My-Header1", " value1"), ("My-Header2", ' "a   b   c"'), SUITE_HEAD[1]],
     b"", "host;my-header1;my-header2;x-amz-date", "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"),
    ("post-header-key-sort", "POST", "/", [SUITE_HEAD[0], ("My-Header1", "value1"), SUITE_HEAD[1]], b"",
     "host;my-header1;x-amz-date", "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"),
]

S3 = [
    ("GET Object, ranged", "GET", "/test.txt", S3_HEAD + [("Range", "bytes=0-9")] + S3_EMPTY, b"",
     "host;range;x-amz-content-sha256;x-amz-date", "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"),
    ("PUT Object test$file.text", "PUT", "/test%24file.text",
     S3_HEAD + [("Date", "Fri, 24 May 2013 00:00:00 GMT"), ("x-amz-storage-class", "REDUCED_REDUNDANCY"),
                ("x-amz-content-sha256", hashlib.sha256(S3_PUT_BODY).hexdigest())],
     S3_PUT_BODY, "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
     "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"),
    ("GET Bucket Lifecycle", "GET", "/?lifecycle", S3_HEAD + S3_EMPTY, b"", "host;x-amz-content-sha256;x-amz-date",
     "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"),
    ("GET Bucket (List Objects)", "GET", "/?max-keys=2&prefix=J", S3_HEAD + S3_EMPTY, b"",
     "host;x-amz-content-sha256;x-amz-date", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"),
]


def request(example, key, scope):
    _, method, target, headers, body, names, signature = example
    return method, target, headers + [authorization(key, scope, names, signature)], body


class PublishedExamples(unittest.TestCase):
    def check(self, examples, key, secret, scope, s3):
        for example in examples:
            with self.subTest(example[0]):
                method, target, headers, body = request(example, key, scope)
                outcome = sigv4.verify(method, target, headers, body, {key: secret}, s3=s3)
                self.assertTrue(outcome.ok, "%s: %s\n%s" % (outcome.code, outcome.message, outcome.canonical_request))

    def test_suite_examples_pass(self):
        self.check(SUITE, SUITE_KEY, SUITE_SECRET, SUITE_SCOPE, False)

    def test_s3_examples_pass(self):
        self.check(S3, S3_KEY, S3_SECRET, S3_SCOPE, True)

    def test_the_signer_gives_the_published_signatures(self):
        for examples, key, secret, service, s3 in ((SUITE, SUITE_KEY, SUITE_SECRET, "service", False),
                                                   (S3, S3_KEY, S3_SECRET, "s3", True)):
            for name, method, target, headers, body, names, signature in examples:
                with self.subTest(name):
                    stamp = [v for n, v in headers if n.lower() == "x-amz-date"][0]
                    made = sigv4.sign(method, target, headers, body, key, secret, "us-east-1", service, stamp, s3=s3)
                    self.assertTrue(made.endswith("SignedHeaders=%s, Signature=%s" % (names, signature)), made)

    def test_the_lifecycle_parameter_is_canonicalised_with_its_equals_sign(self):
        self.assertEqual(sigv4.canonical_query("lifecycle"), "lifecycle=")
        self.assertEqual(sigv4.canonical_query("uploads&prefix=a%20b"), "prefix=a%20b&uploads=")


class Refusals(unittest.TestCase):
    """Each change to a signed example is caught, with the code S3 gives."""

    def outcome(self, method, target, headers, body):
        return sigv4.verify(method, target, headers, body, {S3_KEY: S3_SECRET}, s3=True)

    def test_changes_to_a_signed_request_are_refused(self):
        put = S3[1]
        method, target, headers, body = request(put, S3_KEY, S3_SCOPE)
        without_class = [h for h in headers if h[0] != "x-amz-storage-class"]
        other_class = [(n, "STANDARD" if n == "x-amz-storage-class" else v) for n, v in headers]
        other_secret = sigv4.verify(method, target, headers, body, {S3_KEY: "another"}, s3=True)
        rows = [
            ("another method", self.outcome("POST", target, headers, body), 403, "SignatureDoesNotMatch"),
            ("another key", self.outcome(method, "/test%24file.txt", headers, body), 403, "SignatureDoesNotMatch"),
            ("the key decoded", self.outcome(method, "/test$file.text", headers, body), None, None),
            ("a query added", self.outcome(method, target + "?acl", headers, body), 403, "SignatureDoesNotMatch"),
            ("a signed header missing", self.outcome(method, target, without_class, body), 403,
             "SignatureDoesNotMatch"),
            ("a signed header changed", self.outcome(method, target, other_class, body), 403,
             "SignatureDoesNotMatch"),
            ("another body", self.outcome(method, target, headers, b"Welcome to Amazon S4."), 400,
             "XAmzContentSHA256Mismatch"),
            ("another secret", other_secret, 403, "SignatureDoesNotMatch"),
            ("an unknown key id", sigv4.verify(method, target, headers, body, {"OTHER": S3_SECRET}), 403,
             "InvalidAccessKeyId"),
            ("no authorization", self.outcome(method, target, [h for h in headers if h[0] != "Authorization"], body),
             403, "AccessDenied"),
        ]
        for name, outcome, status, code in rows:
            with self.subTest(name):
                if status is None:
                    # "$" encodes to the same canonical path either way.
                    self.assertTrue(outcome.ok, outcome.code)
                    continue
                self.assertFalse(outcome.ok)
                self.assertEqual((outcome.status, outcome.code), (status, code))

    def test_a_mismatch_echoes_the_canonical_request_as_the_service_does(self):
        method, target, headers, body = request(S3[2], S3_KEY, S3_SCOPE)
        outcome = sigv4.verify(method, target, headers, body, {S3_KEY: "another"})
        self.assertEqual(outcome.canonical_request.split("\n")[:3], ["GET", "/", "lifecycle="])
        self.assertIn(S3_SCOPE, outcome.string_to_sign)

    def test_blanks_inside_and_around_a_header_value_break_no_signature(self):
        headers = S3_HEAD + S3_EMPTY + [("x-amz-meta-name", "Jane  Doe ")]
        made = sigv4.sign("GET", "/a", headers, b"", S3_KEY, S3_SECRET, "us-east-1", "s3", "20130524T000000Z")
        received = S3_HEAD + S3_EMPTY + [("x-amz-meta-name", " Jane Doe"), ("Authorization", made)]
        self.assertTrue(self.outcome("GET", "/a", received, b"").ok)


GS_REGION = "nowhere-1"
GS_KEY = "GOOGTS7C7FUP3AIRVJTE2BCD"
GS_SECRET = "bGoa+V7g/yqDXvKRqq+JTFn4uQZbPiQJo4pf9RzJ"
GS_STAMP = "20240315T101500Z"


def gs_head(prefix, host="bkt.gs.test:4443"):
    """A HEAD on "a b/ü" as the Google Storage request base writes it."""
    headers = [("Host", host), (prefix + "date", GS_STAMP)]
    if prefix == "x-goog-":
        headers.append(("x-goog-project-id", "p1"))
    headers += [(prefix + "content-sha256", sigv4.EMPTY_SHA256), ("Content-Length", "0")]
    return "HEAD", "/a%20b/%C3%BC", headers, b""


class Parameters(unittest.TestCase):
    """The region, the service and the header prefix the verifier is given."""

    def test_the_published_examples_pass_with_their_region_and_fail_with_another(self):
        for examples, key, secret, scope, service, s3 in ((SUITE, SUITE_KEY, SUITE_SECRET, SUITE_SCOPE, "service",
                                                          False), (S3, S3_KEY, S3_SECRET, S3_SCOPE, "s3", True)):
            for example in examples:
                with self.subTest(example[0]):
                    method, target, headers, body = request(example, key, scope)
                    right = sigv4.verify(method, target, headers, body, {key: secret}, s3=s3, region="us-east-1",
                                         service=service, prefix="x-amz-")
                    self.assertTrue(right.ok, right.message)
                    wrong = sigv4.verify(method, target, headers, body, {key: secret}, s3=s3, region=GS_REGION,
                                         service=service)
                    self.assertEqual((wrong.ok, wrong.status, wrong.code), (False, 403, "SignatureDoesNotMatch"))
                    other = sigv4.verify(method, target, headers, body, {key: secret}, s3=s3, service="other")
                    self.assertFalse(other.ok)

    def test_the_published_examples_read_their_date_under_their_own_prefix_only(self):
        method, target, headers, body = request(S3[0], S3_KEY, S3_SCOPE)
        outcome = sigv4.verify(method, target, headers, body, {S3_KEY: S3_SECRET}, prefix="x-goog-")
        # Without x-goog-date the "Date" header is missing as well.
        self.assertEqual((outcome.ok, outcome.status, outcome.code), (False, 403, "AccessDenied"))

    def test_both_header_forms_of_a_head_on_a_spaced_unicode_name(self):
        for prefix in ("x-goog-", "x-amz-"):
            with self.subTest(prefix):
                method, target, headers, body = gs_head(prefix)
                made = sigv4.sign(method, target, headers, body, GS_KEY, GS_SECRET, GS_REGION, "s3", GS_STAMP,
                                  prefix=prefix)
                self.assertIn("Credential=%s/20240315/nowhere-1/s3/aws4_request" % GS_KEY, made)
                signed = headers + [("Authorization", made)]
                outcome = sigv4.verify(method, target, signed, body, {GS_KEY: GS_SECRET}, region=GS_REGION,
                                       service="s3", prefix=prefix, unsigned=set())
                self.assertTrue(outcome.ok, "%s %s\n%s" % (outcome.code, outcome.message, outcome.canonical_request))
                rows = [
                    ("the other prefix", dict(prefix="x-amz-" if prefix == "x-goog-" else "x-goog-"), False),
                    ("another region", dict(prefix=prefix, region="us-east-1"), False),
                    ("the decoded name", dict(prefix=prefix, target="/a b/\u00fc"), True),
                    ("a header added unsigned", dict(prefix=prefix, extra=("x-goog-meta-mode", "420")), False),
                    ("a client header added unsigned", dict(prefix=prefix, extra=("User-Agent", "t"),
                                                            unsigned={"user-agent"}), True),
                    ("the hash of another body", dict(prefix=prefix, body=b"x"), False),
                ]
                for name, change, accepted in rows:
                    with self.subTest(name):
                        extra = [change["extra"]] if "extra" in change else []
                        outcome = sigv4.verify(method, change.get("target", target), signed + extra,
                                               change.get("body", body), {GS_KEY: GS_SECRET},
                                               region=change.get("region", GS_REGION), service="s3",
                                               prefix=change["prefix"], unsigned=change.get("unsigned", set()))
                        self.assertEqual(outcome.ok, accepted, "%s %s" % (outcome.code, outcome.message))

    def test_the_canonical_request_of_the_x_goog_form_holds_the_encoded_name_and_every_header(self):
        method, target, headers, body = gs_head("x-goog-")
        names = sorted(n.lower() for n, _ in headers)
        canonical = sigv4.canonical_request(method, target, headers, names, sigv4.EMPTY_SHA256, True)
        self.assertEqual(canonical.split("\n"), [
            "HEAD", "/a%20b/%C3%BC", "", "content-length:0", "host:bkt.gs.test:4443",
            "x-goog-content-sha256:" + sigv4.EMPTY_SHA256, "x-goog-date:" + GS_STAMP, "x-goog-project-id:p1", "",
            "content-length;host;x-goog-content-sha256;x-goog-date;x-goog-project-id", sigv4.EMPTY_SHA256])
        self.assertEqual(sigv4.canonical_query("uploads"), "uploads=")


if __name__ == "__main__":
    unittest.main()
