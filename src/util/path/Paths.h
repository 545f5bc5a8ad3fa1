#pragma once
// Text-level helpers for '/'-separated local paths, cloud and entry paths and
// URLs: joining, splitting, normalising, ancestry tests, file-name parts,
// content types, temporary names and URL scheme tests. Nothing here touches
// the disk except NormalizePath (the working directory of a relative path),
// the canonical-path comparison, CreateSubdirectory and MakeTempName.
// Heap C strings come from the C allocator; release them with free().

#include <cstddef>
#include <string>
#include <string_view>

// ---- Joining and splitting ----

// directory + separator + name; the separator is '\\' when the directory
// starts with '\\', else '/'. A directory that is one separator, or empty,
// gives separator + name. A trailing separator of the directory stays.
std::string JoinPath(const char* dir, size_t dirLen, std::string_view name);
// Appends parent + delimiter + name to out; only name when parent is empty.
void JoinPathInto(std::string& out, char delimiter, std::string_view parent, std::string_view name);
// An empty part gives the other; '/' is left out when dir already ends with it.
std::string JoinPathString(const char* dir, size_t dirLen, const char* name, size_t nameLen);
// An absolute name alone; otherwise as PathAppend.
char* PathJoin(const char* dir, const char* name);
// A null or empty part gives a copy of the other; otherwise dir, '/' (unless
// dir ends with one) and name.
char* PathAppend(const char* dir, const char* name);
// name + "." + extension; a null extension gives a copy of name.
char* AppendExtension(const char* name, const char* extension);
// Heap texts before and after the last '/'; nothing is stored for a null or
// empty path. Without '/', the directory part is "".
void SplitPath(const char* path, char** dirOut, char** nameOut);
// The component at *cursor, valid until the thread's next call; the cursor
// moves past the following '/'s and becomes null after the last component.
const char* NextPathComponent(const char** cursor);

// ---- File-name parts ----

// The text after the last '/', or the path itself.
const char* BaseName(const char* path);
// Counted text after the last separator; empty (null, 0) when the text is
// empty or ends with the separator. p must be NUL-terminated at len.
std::string_view LastComponentView(const char* p, size_t len, char separator);
// After the last '.' of the last component; null when it has none.
const char* FileExtension(const char* path);
// Heap copy without the last component's extension; null gives "".
char* StripExtension(const char* path);
// Removes trailing '/'s, never touching the first three characters.
char* StripTrailingSlashes(char* path);
// Cuts at the last '/'; a '/' among the first three characters is kept.
char* CutLastComponent(char* path);
// Content type by extension (case ignored); null when unknown.
const char* MimeTypeForName(const char* name);

// ---- Ancestry and prefixes ----

// path begins with parent, is longer and continues with '/' right after it.
bool IsStrictParentPath(const std::string& parent, const std::string& path);
// path without its first prefix.size() characters (not compared).
std::string RemovePrefix(const std::string& path, const std::string& prefix);
// Text after the first n characters and one separator; empty when len == n.
// Throws std::out_of_range when len < n.
std::string_view SubstrAfterPrefix(const char* p, size_t len, size_t n);
// Component-wise, after normalising both to absolute paths.
bool IsStrictAncestorPath(const char* a, const char* b);
bool IsSameOrAncestorPath(const char* a, const char* b);
// Both canonical forms (links resolved where they exist) are equal.
bool IsSameCanonicalPath(const char* a, const char* b);
// When path begins with prefix (case ignored) at a component boundary: the
// position after the prefix and any '/'s that follow; else null.
const char* MatchPathPrefix(const char* path, const char* prefix);
// Absolute form without empty, "." and ".." components; a relative text is
// taken from the working directory (empty when that cannot be read). A
// trailing '/' stays.
std::string NormalizePath(const std::string& path);
// Creates parent/name and every missing folder of parent. EEXIST when
// parent/name already exists, else 0 or the errno of the failure.
int CreateSubdirectory(const std::string& name, const std::string& parent);

// ---- URLs and temporary names ----

// s itself for "http://", "https://" or "magnet:?" (case ignored), else null.
const char* IsWebOrMagnetUrl(const char* s);
bool IsUdpUrl(const char* s);
// For http, https and udp URLs: cuts the text after the host (in place) and
// returns the host; a bracketed IPv6 host is returned without its brackets.
// Other texts are returned unchanged.
char* UrlHostPart(char* url);

struct HostPort {
    std::string host;
    int port = 0;
};
// "host", "host:port", ":port" and "[v6 address]:port". A text with several
// ':' outside brackets is not understood: empty host, port 0.
HostPort ParseHostPort(const std::string& text);

// Creates base.N.suffix exclusively (mode 0600), N counting up from the
// current time in seconds plus 1 past names that exist, and returns its
// name; null when the file cannot be created for another reason.
char* MakeTempName(const char* base, const char* suffix);
