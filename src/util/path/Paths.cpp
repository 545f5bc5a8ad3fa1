#include "util/path/Paths.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "util/path/PathVector.h"
#include "util/path/AbsPathVector.h"
#include "util/posix/PosixFiles.h"
#include "util/string/CStrings.h"
#include "util/string/strfmt.h"

namespace {

// Heap copy of a + b + c (any may be empty); null when allocation fails.
char* Concat3(const char* a, size_t al, const char* b, size_t bl, const char* c, size_t cl) {
    char* out = static_cast<char*>(std::malloc(al + bl + cl + 1));
    if (!out) return nullptr;
    std::memcpy(out, a, al);
    std::memcpy(out + al, b, bl);
    std::memcpy(out + al + bl, c, cl);
    out[al + bl + cl] = '\0';
    return out;
}

char* DupText(const char* s) { return StrDupOrNull(s ? s : ""); }

}  // namespace

// ---- Joining and splitting ----

std::string JoinPath(const char* dir, size_t dirLen, std::string_view name) {
    const char sep = dirLen > 0 && dir[0] == '\\' ? '\\' : '/';
    std::string out;
    if (dirLen == 0 || (dirLen == 1 && dir[0] == sep)) {
        out.reserve(1 + name.size());
        out.push_back(sep);
    } else {
        out.reserve(dirLen + 1 + name.size());
        out.append(dir, dirLen);
        out.push_back(sep);
    }
    out.append(name);
    return out;
}

void JoinPathInto(std::string& out, char delimiter, std::string_view parent, std::string_view name) {
    if (!parent.empty()) {
        out.append(parent);
        out.push_back(delimiter);
    }
    out.append(name);
}

std::string JoinPathString(const char* dir, size_t dirLen, const char* name, size_t nameLen) {
    if (dirLen == 0) return std::string(name, nameLen);
    std::string out;
    out.reserve(dirLen + 1 + nameLen);
    out.append(dir, dirLen);
    if (nameLen == 0) return out;
    if (dir[dirLen - 1] != '/') out.push_back('/');
    out.append(name, nameLen);
    return out;
}

char* PathJoin(const char* dir, const char* name) {
    if (IsAbsolutePath(name)) return StrDupOrNull(name);
    return PathAppend(dir, name);
}

char* PathAppend(const char* dir, const char* name) {
    if (!dir || !*dir) return DupText(name);
    if (!name || !*name) return StrDupOrNull(dir);
    const size_t dl = std::strlen(dir);
    const bool slash = dir[dl - 1] != '/';
    return Concat3(dir, dl, "/", slash ? 1 : 0, name, std::strlen(name));
}

char* AppendExtension(const char* name, const char* extension) {
    if (!name) name = "";
    if (!extension) return StrDupOrNull(name);
    return Concat3(name, std::strlen(name), ".", 1, extension, std::strlen(extension));
}

void SplitPath(const char* path, char** dirOut, char** nameOut) {
    if (!path || !*path) return;
    const char* slash = std::strrchr(path, '/');
    char* dir = slash ? StrNDup(path, static_cast<size_t>(slash - path)) : StrDupOrNull("");
    char* name = StrDupOrNull(slash ? slash + 1 : path);
    if (dirOut) *dirOut = dir;
    else std::free(dir);
    if (nameOut) *nameOut = name;
    else std::free(name);
}

const char* NextPathComponent(const char** cursor) {
    if (!cursor || !*cursor || !**cursor) return nullptr;
    const char* start = *cursor;
    const char* slash = std::strchr(start, '/');
    const size_t len = slash ? static_cast<size_t>(slash - start) : std::strlen(start);
    if (slash) {
        while (*slash == '/') ++slash;
        *cursor = slash;
    } else {
        *cursor = nullptr;
    }
    return KeepThreadText(StrNDup(start, len));
}

// ---- File-name parts ----

const char* BaseName(const char* path) {
    if (!path) return nullptr;
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

std::string_view LastComponentView(const char* p, size_t len, char separator) {
    if (!p || len == 0 || p[len - 1] == separator) return std::string_view();
    const void* hit = ::memrchr(p, separator, len);
    if (!hit) return std::string_view(p, len);
    const char* after = static_cast<const char*>(hit) + 1;
    return std::string_view(after, static_cast<size_t>(p + len - after));
}

const char* FileExtension(const char* path) {
    const char* base = BaseName(path);
    if (!base) return nullptr;
    const char* dot = std::strrchr(base, '.');
    return dot ? dot + 1 : nullptr;
}

char* StripExtension(const char* path) {
    if (!path) return StrDupOrNull("");
    const char* dot = std::strrchr(BaseName(path), '.');
    return dot ? StrNDup(path, static_cast<size_t>(dot - path)) : StrDupOrNull(path);
}

char* StripTrailingSlashes(char* path) {
    if (!path) return path;
    size_t len = std::strlen(path);
    while (len > 3 && path[len - 1] == '/') path[--len] = '\0';
    return path;
}

char* CutLastComponent(char* path) {
    if (!path) return path;
    char* slash = std::strrchr(path, '/');
    if (!slash) return path;
    if (slash - path < 3) slash[1] = '\0';
    else *slash = '\0';
    return path;
}

namespace {

// Extension and type alternating; the first matching extension wins.
constexpr const char* kMimeTable[] = {
    "gif",  "image/gif",        "bmp",  "image/bmp",
    "htm",  "text/html",        "html", "text/html",
    "jpeg", "image/jpeg",       "jpg",  "image/jpeg",
    "png",  "image/png",        "svg",  "image/svg+xml",
    "txt",  "text/plain",       "css",  "text/css",
    "js",   "text/javascript",  "ico",  "image/vnd.microsoft.icon",
    "mp3",  "audio/mpeg",       "aac",  "audio/aac",
    "aif",  "audio/aiff",       "aiff", "audio/aiff",
    "au",   "audio/basic ",     "mka",  "audio/x-matroska",
    "mp1",  "audio/mp1",        "mp2",  "audio/mpeg",
    "m4a",  "audio/mp4a-latm",  "mpa",  "audio/mpeg",
    "ogg",  "audio/ogg",        "oga",  "audio/ogg",
    "ram",  "audio/x-pn-realaudio", "wav", "audio/wav",
    "wma",  "audio/x-ms-wma",   "asf",  "video/x-ms-asf",
    "mp2",  "video/mpeg",       "mp4",  "video/mp4",
    "mpg",  "video/mpeg",       "mpe",  "video/mpeg",
    "mpeg", "video/mpeg",       "mov",  "video/quicktime",
    "moov", "video/quicktime",  "qt",   "video/quicktime",
    "avi",  "video/avi",        "divx", "video/divx",
    "flv",  "video/x-flv",      "m1v",  "video/mpeg",
    "m2v",  "video/mpeg",       "m4v",  "video/x-m4v",
    "mkv",  "video/x-matroska", "ogm",  "video/ogg",
    "ogv",  "video/ogg",        "vob",  "video/vob",
    "wmv",  "video/x-ms-wmv",   "3gp",  "video/3gpp",
    "qt",   "video/quicktime",  "asf",  "video/x-ms-asf",
    "avi",  "video/x-msvideo",  "ogx",  "application/ogg",
    "swa",  "application/x-director",
};

}  // namespace

const char* MimeTypeForName(const char* name) {
    const char* ext = FileExtension(name);
    if (!ext) return nullptr;
    constexpr size_t n = sizeof(kMimeTable) / sizeof(kMimeTable[0]);
    for (size_t i = 0; i + 1 < n; i += 2)
        if (::strcasecmp(ext, kMimeTable[i]) == 0) return kMimeTable[i + 1];
    return nullptr;
}

// ---- Ancestry and prefixes ----

bool IsStrictParentPath(const std::string& parent, const std::string& path) {
    if (path.size() <= parent.size() || path.compare(0, parent.size(), parent) != 0) return false;
    // A parent that ends with '/' (the root) already holds the separator.
    return path[parent.size()] == '/' || (!parent.empty() && parent.back() == '/');
}

std::string RemovePrefix(const std::string& path, const std::string& prefix) {
    if (prefix.size() >= path.size()) return std::string();
    return path.substr(prefix.size());
}

std::string_view SubstrAfterPrefix(const char* p, size_t len, size_t n) {
    if (len < n) throw std::out_of_range("string_view::substr");
    if (len == n) return std::string_view();
    return std::string_view(p + n + 1, len - n - 1);
}

bool IsStrictAncestorPath(const char* a, const char* b) {
    return IsStrictAncestor(MakeAbsolutePathVector(a ? a : "", '/'), MakeAbsolutePathVector(b ? b : "", '/'));
}

bool IsSameOrAncestorPath(const char* a, const char* b) {
    const AbsPathVector va = MakeAbsolutePathVector(a ? a : "", '/');
    const AbsPathVector vb = MakeAbsolutePathVector(b ? b : "", '/');
    return va == vb || IsStrictAncestor(va, vb);
}

bool IsSameCanonicalPath(const char* a, const char* b) {
    if (!a || !b) return false;
    return GetCanonicalPath(a, false) == GetCanonicalPath(b, false);
}

const char* MatchPathPrefix(const char* path, const char* prefix) {
    if (!path || !prefix) return nullptr;
    const size_t pl = std::strlen(prefix);
    if (::strncasecmp(path, prefix, pl) != 0) return nullptr;
    const char* p = path + pl;
    if (!((pl > 0 && prefix[pl - 1] == '/') || *p == '/' || *p == '\0')) return nullptr;
    while (*p == '/') ++p;
    return p;
}

std::string NormalizePath(const std::string& path) {
    if (path.empty()) return std::string();
    std::string full;
    const std::string* src = &path;
    if (!IsAbsolutePath(path.data(), path.size())) {
        char* cwd = GetCurrentDirectory();
        if (!cwd) return std::string();
        full = JoinPath(cwd, std::strlen(cwd), path);
        std::free(cwd);
        src = &full;
    }
    const char* s = src->data();
    const size_t n = src->size();
    const size_t base = s[0] == '/' ? 1 : 0;  // a leading '/' is kept
    std::string out;
    out.reserve(n);
    out.append(s, base);
    for (size_t i = base; i < n;) {
        const void* hit = std::memchr(s + i, '/', n - i);
        const size_t end = hit ? static_cast<size_t>(static_cast<const char*>(hit) - s) : n;
        const std::string_view comp(s + i, end - i);
        i = end + 1;
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            const size_t slash = out.rfind('/');
            out.resize(slash == std::string::npos || slash < base ? base : slash);
            continue;
        }
        if (out.size() > base) out.push_back('/');
        out.append(comp);
    }
    if (src->back() == '/' && !out.empty() && out.back() != '/') out.push_back('/');
    return out;
}

int CreateSubdirectory(const std::string& name, const std::string& parent) {
    const std::string full = JoinPathString(parent.data(), parent.size(), name.data(), name.size());
    if (PosixFs::IsPathAccessible(full.c_str())) return EEXIST;
    // full has a '/' after parent, so parent itself is among the folders made.
    if (!CreateDirectories(full.c_str())) return errno ? errno : EIO;
    if (!PosixFs::CreateDirectory(full.c_str())) return errno ? errno : EIO;
    return 0;
}

// ---- URLs and temporary names ----

namespace {

bool HasPrefixNoCase(const char* s, const char* prefix) {
    return ::strncasecmp(s, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

const char* IsWebOrMagnetUrl(const char* s) {
    if (!s) return nullptr;
    if (HasPrefixNoCase(s, "http://") || HasPrefixNoCase(s, "https://") || HasPrefixNoCase(s, "magnet:?"))
        return s;
    return nullptr;
}

bool IsUdpUrl(const char* s) { return s && HasPrefixNoCase(s, "udp://"); }

char* UrlHostPart(char* url) {
    if (!url) return url;
    size_t skip = 0;
    if (HasPrefixNoCase(url, "http://")) skip = 7;
    else if (HasPrefixNoCase(url, "https://")) skip = 8;
    else if (HasPrefixNoCase(url, "udp://")) skip = 6;
    else return url;
    char* host = url + skip;
    if (char* slash = std::strchr(host, '/')) *slash = '\0';
    if (host[0] == '[') {
        // An IPv6 literal holds ':' of its own; the brackets delimit it.
        if (char* close = std::strchr(host, ']')) {
            *close = '\0';
            return host + 1;
        }
    }
    if (char* colon = std::strchr(host, ':')) *colon = '\0';
    return host;
}

HostPort ParseHostPort(const std::string& text) {
    HostPort hp;
    std::string_view rest(text);
    std::string_view host;
    if (rest.starts_with('[')) {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) return hp;
        host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        if (!rest.empty() && rest[0] != ':') return hp;
    } else {
        const size_t colon = rest.find(':');
        if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos) return hp;
        host = rest.substr(0, colon);
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon);
    }
    hp.host.assign(host);
    if (!rest.empty()) hp.port = std::atoi(std::string(rest.substr(1)).c_str());
    return hp;
}

char* MakeTempName(const char* base, const char* suffix) {
    if (!base) base = "";
    if (!suffix) suffix = "";
    // Creating the file (O_EXCL) reserves the name: a mere existence test
    // would let two callers pick the same one.
    uint32_t n = static_cast<uint32_t>(std::time(nullptr)) + 1;
    for (;;) {
        char* name = StrFormatAlloc("%s.%u.%s", base, n, suffix);
        if (!name) return nullptr;
        int fd;
        do fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        const int err = errno;
        std::free(name);
        if (err != EEXIST) {
            errno = err;
            return nullptr;
        }
        ++n;
    }
}
