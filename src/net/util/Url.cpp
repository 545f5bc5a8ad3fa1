#include "net/util/Url.h"

#include <cctype>
#include <utility>

#include "util/codec/Base64.h"
#include "util/codec/TextCodecs.h"
#include "util/net/SockAddr.h"

// ---- The URL pattern ----
//
// A backtracking engine walks the pattern recursively, one frame per
// character of a repeated class, and so overflows the stack on a long text
// from the network; it also retries every split of the text. The pattern is
// simple enough to decide each part directly, taking the same branch that
// the engine's leftmost, greedy search would take first.

namespace {

constexpr uint32_t kNone = UINT32_MAX;

// "a-zA-z" spans 'A' to 'z': the letters and "[\]^_`".
bool IsSchemeChar(char c) { return c >= 'A' && c <= 'z'; }
bool IsHostStop(char c) { return c == '/' || c == '[' || c == ']' || c == ' ' || c == ':'; }
bool IsBracketChar(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class UrlMatcher {
public:
    explicit UrlMatcher(std::string_view text) : t_(text), n_(static_cast<uint32_t>(text.size())) {
        const size_t space = text.rfind(' ');
        lastSpace_ = space == std::string_view::npos ? kNone : static_cast<uint32_t>(space);
    }

    bool Match(UrlTextMatch* out) {
        uint32_t i = 0;
        while (i < n_ && IsSchemeChar(t_[i])) ++i;
        if (i == 0 || t_.substr(i, 3) != "://") return false;
        out->scheme = t_.substr(0, i);
        const uint32_t authority = i + 3;

        // With user info: the user name runs to the first "/" or ":", which
        // must be ":"; the password is tried up to each "@" before the next
        // "/" or ":", the last one first.
        uint32_t colon = authority;
        while (colon < n_ && t_[colon] != '/' && t_[colon] != ':') ++colon;
        if (colon < n_ && t_[colon] == ':') {
            uint32_t end = colon + 1;
            while (end < n_ && t_[end] != '/' && t_[end] != ':') ++end;
            BuildTables(authority);
            for (uint32_t at = end; at-- > colon + 1;) {
                if (t_[at] != '@') continue;
                if (Host(at + 1, out)) {
                    out->hasUserInfo = true;
                    out->userInfo = t_.substr(authority, at - authority);
                    return true;
                }
            }
        }
        out->hasUserInfo = false;
        out->userInfo = {};
        return Host(authority, out);
    }

private:
    bool NoSpaceFrom(uint32_t k) const { return lastSpace_ == kNone || lastSpace_ < k; }

    // Path, query and fragment up to the end: "/", "?" or "#" starts them and
    // none may hold a space.
    bool RestFrom(uint32_t k) const {
        return k == n_ || ((t_[k] == '/' || t_[k] == '?' || t_[k] == '#') && NoSpaceFrom(k));
    }

    // An optional ":" and digits, then the rest; kNone when that fails, else
    // where the rest starts.
    uint32_t PortAndRestFrom(uint32_t k) {
        if (k == memoAt_) return memoRest_;
        uint32_t rest = kNone;
        if (k < n_ && t_[k] == ':') {
            uint32_t j = k + 1;
            while (j < n_ && IsDigit(t_[j])) ++j;
            if (j > k + 1 && RestFrom(j)) rest = j;
        } else if (RestFrom(k)) {
            rest = k;
        }
        memoAt_ = k;
        memoRest_ = rest;
        return rest;
    }

    bool Finish(uint32_t host, uint32_t hostEnd, uint32_t rest, UrlTextMatch* out) const {
        out->host = t_.substr(host, hostEnd - host);
        out->port = rest > hostEnd ? t_.substr(hostEnd + 1, rest - hostEnd - 1) : std::string_view();
        out->rest = t_.substr(rest);
        return true;
    }

    bool Host(uint32_t h, UrlTextMatch* out) {
        if (h >= n_) return false;
        if (t_[h] == '[') {
            uint32_t j = h + 1;
            while (j < n_ && IsBracketChar(t_[j])) ++j;
            if (j == h + 1 || j >= n_ || t_[j] != ']') return false;
            const uint32_t rest = PortAndRestFrom(j + 1);
            return rest != kNone && Finish(h, j + 1, rest, out);
        }
        const uint32_t end = NextStop(h);
        if (end == h) return false;
        if (const uint32_t rest = PortAndRestFrom(end); rest != kNone) return Finish(h, end, rest, out);
        // A shorter host can only end where a query or fragment begins: its
        // next character is not ":" and "/" ends the host anyway.
        const uint32_t shorter = LastQueryMarkBefore(end, h);
        if (shorter == kNone || !NoSpaceFrom(end)) return false;
        return Finish(h, shorter, shorter, out);
    }

    // Where the host run starting at h stops.
    uint32_t NextStop(uint32_t h) const {
        if (!nextStop_.empty()) return nextStop_[h - tablesFrom_];
        uint32_t k = h;
        while (k < n_ && !IsHostStop(t_[k])) ++k;
        return k;
    }

    // The last "?" or "#" in (h, end), kNone when there is none.
    uint32_t LastQueryMarkBefore(uint32_t end, uint32_t h) const {
        uint32_t mark = kNone;
        if (!lastMark_.empty()) {
            mark = lastMark_[end - tablesFrom_];
        } else {
            for (uint32_t k = end; k-- > h + 1;) {
                if (t_[k] == '?' || t_[k] == '#') {
                    mark = k;
                    break;
                }
            }
        }
        return mark != kNone && mark > h ? mark : kNone;
    }

    // With several host starts to try, each lookup is one table read.
    void BuildTables(uint32_t from) {
        tablesFrom_ = from;
        const uint32_t size = n_ - from + 1;
        nextStop_.assign(size, n_);
        lastMark_.assign(size, kNone);
        for (uint32_t k = n_; k-- > from;)
            nextStop_[k - from] = IsHostStop(t_[k]) ? k : nextStop_[k + 1 - from];
        for (uint32_t k = from + 1; k <= n_; ++k) {
            const char c = t_[k - 1];
            lastMark_[k - from] = (c == '?' || c == '#') ? k - 1 : lastMark_[k - 1 - from];
        }
    }

    std::string_view t_;
    uint32_t n_;
    uint32_t lastSpace_ = kNone;
    uint32_t memoAt_ = kNone;
    uint32_t memoRest_ = kNone;
    uint32_t tablesFrom_ = 0;
    std::vector<uint32_t> nextStop_;
    std::vector<uint32_t> lastMark_;
};

void ToLower(std::string& s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

constexpr uint16_t kHttpsPort = 443;
constexpr uint16_t kHttpPort = 80;
constexpr uint32_t kMaxPort = 65535;

}  // namespace

bool MatchUrlText(std::string_view text, UrlTextMatch* match) {
    if (text.size() >= kNone) return false;
    UrlMatcher matcher(text);
    return matcher.Match(match);
}

// ---- Url ----

Url::Url(const std::string& text) { Parse(text); }

// Nothing of the text is kept whole, so the moved text is only read.
Url::Url(std::string&& text) { Parse(text); }

void Url::Parse(std::string_view text) {
    UrlTextMatch m;
    if (!MatchUrlText(text, &m)) return;
    scheme_.assign(m.scheme);
    ToLower(scheme_);
    secure_ = scheme_ == "https";
    if (m.port.empty()) {
        port_ = secure_ ? kHttpsPort : kHttpPort;
    } else {
        // Above 65535 the port is refused, not wrapped into 16 bits.
        uint32_t value = 0;
        for (char c : m.port) {
            value = value * 10 + static_cast<uint32_t>(c - '0');
            if (value > kMaxPort) break;
        }
        portGiven_ = true;
        port_ = value > kMaxPort ? 0 : static_cast<uint16_t>(value);
        if (port_ == 0) return;
    }
    valid_ = true;
    host_.assign(m.host);
    if (m.hasUserInfo && !m.userInfo.empty()) {
        userInfo_.assign(m.userInfo);
        hasCredentials_ = true;
        credentials_ = Base64Encode(userInfo_.data(), userInfo_.size());
    }
    if (scheme_ == "http" || secure_) ToLower(host_);
    SetPathAndQuery(m.rest);
}

std::string Url::GetHostPort() const { return host_ + ":" + std::to_string(port_); }

std::string Url::ToString() const {
    std::string out = scheme_ + "://";
    if (hasCredentials_) out += userInfo_ + "@";
    out += host_;
    if (portGiven_) out += ":" + std::to_string(port_);
    out += GetPathAndQuery();
    return out;
}

std::string Url::GetBase() const {
    std::string out = scheme_ + "://";
    if (!userInfo_.empty()) out += userInfo_ + "@";
    out += host_;
    if (portGiven_) out += ":" + std::to_string(port_);
    if (!path_.empty()) out += "/";
    return out;
}

std::string Url::GetQuery() const {
    std::string out;
    for (size_t i = 0; i < params_.size(); ++i) {
        if (i > 0) out += '&';
        out += params_[i].name;
        if (!params_[i].nameOnly) out += "=" + params_[i].value;
    }
    return out;
}

std::string Url::GetPathAndQuery() const {
    std::string out = path_;
    std::string query = GetQuery();
    if (!query.empty()) {
        out += querySeparator_ == '0' ? '?' : querySeparator_;
        out += query;
    }
    return out;
}

bool Url::GetQueryParam(const char* name, std::string* value, bool decode) const {
    for (const QueryParam& param : params_) {
        if (param.name != name) continue;
        *value = decode ? UrlDecode(param.value) : param.value;
        return true;
    }
    return false;
}

void Url::SetQueryParam(const std::string& name, const std::string& value, bool encode) {
    if (name.empty()) return;
    std::string n = encode ? UrlEncode(name) : name;
    std::string v = encode ? UrlEncode(value) : value;
    for (QueryParam& param : params_) {
        if (param.name != n) continue;
        param.value = std::move(v);
        param.nameOnly = false;
        return;
    }
    params_.push_back({std::move(n), std::move(v), false});
}

void Url::SetQueryFlag(const std::string& name, bool encode) {
    if (name.empty()) return;
    std::string n = encode ? UrlEncode(name) : name;
    for (QueryParam& param : params_) {
        if (param.name != n) continue;
        param.nameOnly = true;
        return;
    }
    params_.push_back({std::move(n), {}, true});
}

void Url::SetPathAndQuery(std::string_view text) {
    const size_t mark = text.find_first_of("#?");
    if (mark == std::string_view::npos) {
        path_.assign(text);
        return;
    }
    path_.assign(text.substr(0, mark));
    querySeparator_ = text[mark];
    AddQuery(text.substr(mark + 1));
}

void Url::AddQuery(std::string_view query) {
    size_t pos = 0;
    while (pos < query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view entry = query.substr(pos, amp - pos);
        const size_t eq = entry.find('=');
        if (eq == std::string_view::npos) params_.push_back({std::string(entry), {}, true});
        else params_.push_back({std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)), false});
        pos = amp + 1;
    }
}

void Url::SetCredentials(const std::string& credentials) {
    credentials_ = credentials;
    hasCredentials_ = true;
}

// ---- Reverse-lookup names ----

std::string ReverseDnsName(const SockAddr& address) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    if (address.family == SockAddr::kFamilyIPv4) {
        for (int i = 15; i >= 12; --i) {
            out += std::to_string(address.addr[i]);
            out += '.';
        }
        out += "in-addr.arpa";
        return out;
    }
    out.reserve(32 * 2 + 8);
    for (int i = 15; i >= 0; --i) {
        out += kHex[address.addr[i] & 0x0F];
        out += '.';
        out += kHex[address.addr[i] >> 4];
        out += '.';
    }
    out += "ip6.arpa";
    return out;
}
