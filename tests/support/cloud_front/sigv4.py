"""AWS Signature Version 4 as a server checks it: the canonical request is
rebuilt from the request exactly as it arrived (raw target, every header
line), never from what the client meant to send."""

import hashlib
import hmac
import re
import urllib.parse

ALGORITHM = "AWS4-HMAC-SHA256"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
_UNRESERVED = "-_.~"
_HEX64 = re.compile(r"^[0-9a-fA-F]{64}$")
_AMZ_DATE = re.compile(r"^\d{8}T\d{6}Z$")


def uri_encode(text, keep_slash):
    """RFC 3986 percent-encoding of the UTF-8 bytes, upper-case hex."""
    return urllib.parse.quote(text, safe=_UNRESERVED + ("/" if keep_slash else ""), encoding="utf-8",
                              errors="surrogateescape")


def _decode(text):
    return urllib.parse.unquote(text, encoding="utf-8", errors="surrogateescape")


def canonical_uri(raw_path, s3):
    """S3 encodes each segment once and keeps the path as written; the other
    services normalise it and encode it twice."""
    path = raw_path or "/"
    if s3:
        return uri_encode(_decode(path), True)
    segments = []
    for segment in path.split("/"):
        if segment in ("", "."):
            continue
        if segment == "..":
            if segments:
                segments.pop()
            continue
        segments.append(segment)
    normal = "/" + "/".join(segments)
    if path.endswith("/") and normal != "/":
        normal += "/"
    return uri_encode(uri_encode(_decode(normal), True), True)


def query_pairs(raw_query):
    """The parameters as the server decodes them, in the order sent; a
    name without "=" has the empty value."""
    pairs = []
    for item in raw_query.split("&") if raw_query else []:
        if item == "":
            continue
        name, _, value = item.partition("=")
        pairs.append((_decode(name), _decode(value)))
    return pairs


def canonical_query(raw_query):
    """Sorted by encoded name, then value; a name without value is "name="."""
    encoded = sorted((uri_encode(n, False), uri_encode(v, False)) for n, v in query_pairs(raw_query))
    return "&".join(n + "=" + v for n, v in encoded)


def canonical_header_value(values):
    """Each value trimmed, inner runs of blanks made one space, the values
    of a repeated header joined by commas in the order received."""
    return ",".join(re.sub(r"[ \t]+", " ", v.strip(" \t")) for v in values)


def signing_key(secret, date, region, service):
    key = hmac.new(("AWS4" + secret).encode(), date.encode(), hashlib.sha256).digest()
    for part in (region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return key


class Outcome:
    """ok, or the error code, the HTTP status and what a service would echo."""

    def __init__(self, ok, status=200, code="", message="", canonical_request="", string_to_sign="",
                 signature_provided=""):
        self.ok = ok
        self.status = status
        self.code = code
        self.message = message
        self.canonical_request = canonical_request
        self.string_to_sign = string_to_sign
        self.signature_provided = signature_provided


def _refuse(status, code, message, **echo):
    return Outcome(False, status, code, message, **echo)


def parse_authorization(text):
    """(key id, date, region, service, signed header names, signature) or None."""
    if not text.startswith(ALGORITHM + " "):
        return None
    fields = {}
    for component in text[len(ALGORITHM) + 1:].split(","):
        name, sep, value = component.strip().partition("=")
        if not sep or name in fields:
            return None
        fields[name] = value
    if set(fields) != {"Credential", "SignedHeaders", "Signature"}:
        return None
    scope = fields["Credential"].split("/")
    if len(scope) != 5 or scope[4] != "aws4_request":
        return None
    names = fields["SignedHeaders"].split(";")
    return scope[0], scope[1], scope[2], scope[3], names, fields["Signature"]


def canonical_request(method, raw_target, headers, signed_names, payload_hash, s3):
    """headers: (name, value) pairs as received. None when a signed header
    is missing."""
    raw_path, _, raw_query = raw_target.partition("?")
    lines = []
    for name in signed_names:
        values = [v for n, v in headers if n.lower() == name]
        if not values:
            return None
        lines.append(name + ":" + canonical_header_value(values) + "\n")
    return "\n".join([method, canonical_uri(raw_path, s3), canonical_query(raw_query), "".join(lines),
                      ";".join(signed_names), payload_hash])


def verify(method, raw_target, headers, body, secrets, s3=True, region=None, service=None, prefix="x-amz-",
           unsigned=None):
    """Checks the Authorization header of a request against the secrets
    (key id -> secret). body: the bytes received, for the payload hash.
    region, service: what the credential scope must name (None: any).
    prefix: that of the date and content-hash header names ("x-amz-", or
    "x-goog-" for the interoperable form of Google Storage). unsigned: the
    lower-case names a request may carry without signing them; every other
    header must be signed (None: no such check)."""
    authorization = [v for n, v in headers if n.lower() == "authorization"]
    if len(authorization) != 1:
        return _refuse(403, "AccessDenied", "Access Denied")
    parsed = parse_authorization(authorization[0])
    if parsed is None:
        return _refuse(400, "AuthorizationHeaderMalformed", "The authorization header is malformed.")
    key_id, date, scope_region, scope_service, names, provided = parsed
    if (region is not None and scope_region != region) or (service is not None and scope_service != service):
        return _refuse(403, "SignatureDoesNotMatch", "The credential scope names %s/%s; expecting %s/%s." %
                       (scope_region, scope_service, region or scope_region, service or scope_service),
                       signature_provided=provided)
    if key_id not in secrets:
        return _refuse(403, "InvalidAccessKeyId",
                       "The AWS Access Key Id you provided does not exist in our records.")
    if names != sorted(names) or any(n != n.lower() or n == "" for n in names) or "host" not in names:
        return _refuse(403, "SignatureDoesNotMatch", "The signed header names are not lower-case, sorted "
                       "and with host.", signature_provided=provided)
    if unsigned is not None:
        loose = sorted({n.lower() for n, _ in headers} - set(names) - set(unsigned) - {"authorization"})
        if loose:
            return _refuse(403, "SignatureDoesNotMatch", "Headers present but not signed: %s." % ", ".join(loose),
                           signature_provided=provided)
    amz_dates = [v for n, v in headers if n.lower() == prefix + "date"]
    dates = amz_dates or [v for n, v in headers if n.lower() == "date"]
    if len(dates) != 1:
        return _refuse(403, "AccessDenied", "AWS authentication requires a valid Date or %sdate header" % prefix)
    stamp = dates[0].strip()
    if amz_dates and (not _AMZ_DATE.match(stamp) or stamp[:8] != date):
        return _refuse(403, "SignatureDoesNotMatch", "The credential date is not the request's date.",
                       signature_provided=provided)
    content_hashes = [v for n, v in headers if n.lower() == prefix + "content-sha256"]
    body_hash = hashlib.sha256(body).hexdigest()
    if content_hashes:
        payload_hash = content_hashes[0].strip()
        if _HEX64.match(payload_hash):
            if payload_hash.lower() != body_hash:
                return _refuse(400, "XAmzContentSHA256Mismatch",
                               "The provided '%scontent-sha256' header does not match what was computed." % prefix)
        elif payload_hash != "UNSIGNED-PAYLOAD":
            return _refuse(400, "InvalidArgument", "%scontent-sha256 must be UNSIGNED-PAYLOAD or a "
                           "SHA-256 value." % prefix)
    else:
        payload_hash = body_hash
    canonical = canonical_request(method, raw_target, headers, names, payload_hash, s3)
    if canonical is None:
        return _refuse(403, "SignatureDoesNotMatch", "A signed header is not in the request.",
                       signature_provided=provided)
    scope = "/".join([date, scope_region, scope_service, "aws4_request"])
    string_to_sign = "\n".join([ALGORITHM, stamp, scope, hashlib.sha256(canonical.encode("utf-8", "surrogateescape"))
                                .hexdigest()])
    expected = hmac.new(signing_key(secrets[key_id], date, scope_region, scope_service), string_to_sign.encode(),
                        hashlib.sha256).hexdigest()
    if not hmac.compare_digest(expected, provided):
        return _refuse(403, "SignatureDoesNotMatch", "The request signature we calculated does not match the "
                       "signature you provided. Check your key and signing method.", canonical_request=canonical,
                       string_to_sign=string_to_sign, signature_provided=provided)
    return Outcome(True)


def sign(method, raw_target, headers, body, key_id, secret, region, service, amz_date, s3=True, prefix="x-amz-"):
    """The Authorization value for a request whose headers (pairs) already
    hold host and the prefix's date header; all of them are signed."""
    names = sorted({n.lower() for n, _ in headers})
    content_hashes = [v for n, v in headers if n.lower() == prefix + "content-sha256"]
    payload_hash = content_hashes[0] if content_hashes else hashlib.sha256(body).hexdigest()
    canonical = canonical_request(method, raw_target, headers, names, payload_hash, s3)
    scope = "/".join([amz_date[:8], region, service, "aws4_request"])
    string_to_sign = "\n".join([ALGORITHM, amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    signature = hmac.new(signing_key(secret, amz_date[:8], region, service), string_to_sign.encode(),
                         hashlib.sha256).hexdigest()
    return "%s Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (ALGORITHM, key_id, scope, ";".join(names),
                                                                      signature)
