#pragma once
// Which object keys a folder in a bucket can hold as paths. Anything may be
// written into a bucket, by another client or by hand; a key becomes a
// path below its folder only when everything after the folder's prefix is
// made of names: none empty, none "." or "..", no NUL byte. A key ending in
// "/" is a folder's marker object and holds nothing: one with content would
// be a folder and a file at once. Keys that fail are left out of listings
// and lookups, never turned into a path outside the folder.
//
// Threads: plain functions, any thread.

#include <cstdint>
#include <string>
#include <string_view>

enum class S3KeyFault : uint8_t {
    kNone,
    // Not under the folder's prefix at all.
    kOutsideFolder,
    // An empty component ("a//b", the folder's prefix followed by "/").
    kEmptyName,
    // A component "." or "..".
    kDotName,
    kNul,
    // A key ending in "/" with content.
    kMarkerWithContent,
    // Below a child of the folder in a listing of its children alone.
    kNotChild,
};

// key: an object key, or a common prefix with its trailing "/", as listed;
// prefix: the folder's, empty for the bucket's root, else ending in "/";
// size: the object's (0 for a common prefix); nested: whether components
// below the first are allowed (a recursive listing, a lookup by path).
// The folder's own marker (the key equal to the prefix) is the caller's to
// pass over first: here it is an empty name.
S3KeyFault S3CheckKey(std::string_view key, std::string_view prefix, uint64_t size, bool nested);

// Why the key is left out, for the log.
const char* S3KeyFaultText(S3KeyFault fault);

// The key for a log line: control bytes and DEL as \xNN, a backslash
// doubled.
std::string S3PrintableKey(std::string_view key);
