#pragma once
// The parsed form of an absolute URL: scheme, user info, host, port, path and
// query parameters, and the texts rebuilt from them; and the reverse-lookup
// domain name of an address.
//
// Threads: a Url is a value used by one thread at a time; parsing keeps no
// shared state.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct SockAddr;

class Url {
public:
    struct QueryParam {
        std::string name;
        std::string value;
        bool nameOnly = false;  // no "=" part: printed as the name alone
    };

    Url() = default;
    explicit Url(const std::string& text);
    explicit Url(std::string&& text);

    // Host, ":" and the port (the default one when none was given).
    std::string GetHostPort() const;
    std::string ToString() const;
    // Scheme, authority and "/" when there is a path.
    std::string GetBase() const;
    const std::string& GetPath() const { return path_; }
    std::string GetQuery() const;
    std::string GetPathAndQuery() const;
    // The first parameter of that name; URL-decoded when asked.
    bool GetQueryParam(const char* name, std::string* value, bool decode) const;
    // The first parameter of that name gets the value, else one is appended;
    // an empty name does nothing.
    void SetQueryParam(const std::string& name, const std::string& value, bool encode);
    // A name-only parameter appended, or the existing one marked name only.
    void SetQueryFlag(const std::string& name, bool encode);
    // Replaces the path and appends the text's query parameters.
    void SetPathAndQuery(std::string_view text);
    // Appends the parameters of a query text ("a=1&b&c=2").
    void AddQuery(std::string_view query);
    // Base64 credentials to send after "Basic ".
    void SetCredentials(const std::string& credentials);

    bool IsValid() const { return valid_; }
    bool IsSecure() const { return secure_; }
    bool IsPortGiven() const { return portGiven_; }
    bool HasCredentials() const { return hasCredentials_; }
    uint16_t GetPort() const { return port_; }
    const std::string& GetScheme() const { return scheme_; }
    const std::string& GetHost() const { return host_; }
    const std::string& GetUserInfo() const { return userInfo_; }
    const std::string& GetCredentials() const { return credentials_; }
    // '?' or '#' as parsed; '0' when none was seen (printed as '?').
    char GetQuerySeparator() const { return querySeparator_; }
    const std::vector<QueryParam>& GetQueryParams() const { return params_; }

private:
    void Parse(std::string_view text);

    std::string path_;
    std::string scheme_;
    std::string host_;
    std::string userInfo_;
    std::string credentials_;
    char querySeparator_ = '0';
    uint16_t port_ = 0;
    bool portGiven_ = false;
    bool secure_ = false;
    bool valid_ = false;
    bool hasCredentials_ = false;
    std::vector<QueryParam> params_;
};

// What a URL text that matches the URL pattern holds; see MatchUrlText.
struct UrlTextMatch {
    std::string_view scheme;
    bool hasUserInfo = false;
    std::string_view userInfo;  // user name, ":" and password, without the "@"
    std::string_view host;
    std::string_view port;  // the digits, empty when none
    std::string_view rest;  // path, query and fragment
};

// Whether the whole text matches the URL pattern
//   ([a-zA-z]+)://((([^/:]*):([^/:]*))@)?(\[[a-fA-F0-9\:]+\]|[^/\[\] \:]+)
//   (\:([0-9]+))?((/[^ #\?]*)?(\x3f([^ #]*))?(#([^ ]*))?)
// read as an ECMAScript regular expression, and yields that expression's
// captures; in linear time and without recursion.
bool MatchUrlText(std::string_view text, UrlTextMatch* match);

// "1.2.0.192.in-addr.arpa" for 192.0.2.1; for IPv6 the 32 nibbles in upper
// case, last first, each followed by ".", then "ip6.arpa".
std::string ReverseDnsName(const SockAddr& address);
