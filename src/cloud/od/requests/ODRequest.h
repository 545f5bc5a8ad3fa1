#pragma once
// The root of the Microsoft Graph requests of the OneDrive back end. A
// request carries what one attempt's HTTP request is built from (item path,
// action, query parameters, byte range, extra headers) and keeps the parsed
// reply in a response member of its own ODResponse subclass.
//
// Addresses: proto "://" endpoint, then "/<root kind>/<root id>" and
// "/drives/<drive id>/root" while those ids are resolved, then ":/" and the
// item path percent-encoded whole, then ":/" (or "/" for the drive's root)
// and the action. The log address names the root and the drive by their
// configured names. Every request carries "Authorization: bearer <token>"
// when the credentials hold a token; ODPreAuthRequest (an address Graph
// handed out: upload session, download, copy monitor) never does, and its
// log address keeps only scheme, host and path, since the query authorises.
//
// The connection (CloudConnection<ODRequest, ODCredentials>) builds, sends
// and repeats a request: NextPage (through Reset) before every repeated
// attempt, then BuildHttpRequest, send, OnResponse, again at once while
// OnResponse returns false (the next page of a listing). A request the
// caller made wrongly (Refused) is answered by its own response, EINVAL,
// without any traffic.
//
// Threads: a request is used by one thread at a time (the one running the
// exchange); requests hold no locks.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/CloudResponse.h"
#include "net/http/HttpOutgoingMessage.h"
#include "core/transfer/CloudCredentials.h"

class BencEntity;
class BencodedDict;
class BencodedList;
class HttpServerResponse;

class ODResponse : public CloudResponse {
public:
    ODResponse() = default;
    explicit ODResponse(const HttpServerResponse& reply) : CloudResponse(reply) {}

    // The reply's JSON object, read into `document`. Null (and this
    // response failed) when a body that must be a JSON object is not one:
    // empty, cut short or another value.
    const BencodedDict* ReadObject(const HttpServerResponse& reply, BencEntity& document);

    // Members of a reply object: "" / 0 / -1 when absent or of another kind.
    static std::string TextOf(const BencodedDict& dict, const char* key);
    static int64_t IntOf(const BencodedDict& dict, const char* key);
    // Null unless the member is an object (a list).
    static const BencodedDict* DictOf(const BencodedDict& dict, const char* key);
    static const BencodedList* ListOf(const BencodedDict& dict, const char* key);
    // Seconds since 1970 of "%Y-%m-%dT%H:%M:%S.0000000Z" (UTC); -1 when
    // absent or unreadable. A null dict reads as absent.
    static int64_t TimeOf(const BencodedDict* dict, const char* key);
    // The "$skiptoken" of the object's "@odata.nextLink", decoded once;
    // empty when there is no link, it does not parse or has no token.
    static std::string NextSkipTokenOf(const BencodedDict& dict);
};

// Graph's time text of seconds since 1970 (UTC).
std::string ODFormatTime(int64_t seconds);

class ODRequest {
public:
    virtual ~ODRequest();
    ODRequest(const ODRequest&) = delete;
    ODRequest& operator=(const ODRequest&) = delete;

    // The complete HTTP request of one attempt; called again for every
    // attempt and page, so it consumes nothing.
    virtual HttpRequest BuildHttpRequest(const ODCredentials& credentials) = 0;
    // Fills the embedded response; true when finished, false when the
    // request changed itself for the next page, to be sent again at once.
    virtual bool OnResponse(const HttpServerResponse& reply) = 0;
    // Before a repeated attempt: what earlier attempts gathered is dropped.
    virtual void NextPage() {}
    virtual bool UsesRoot() const { return true; }
    virtual bool UsesDrive() const { return true; }
    struct Urls {
        std::string url;
        // What log lines print in its place.
        std::string logUrl;
    };
    virtual Urls BuildUrl(const ODCredentials& credentials) const;
    // "Range" from the range fields; called only for a non-zero length.
    virtual void ApplyRange(HttpRequest& http) const;

    // The connection's name for NextPage.
    void Reset() { NextPage(); }
    // A caller's mistake: the embedded response holds EINVAL, nothing is sent.
    bool Refused() const { return refused_; }

    void AddQueryParam(std::string name, std::string value);
    void RemoveQueryParam(std::string_view name);
    void SetHeader(std::string name, std::string value);

    const std::string& GetItemPath() const { return itemPath_; }
    const std::string& GetAction() const { return action_; }
    uint64_t GetRangeOffset() const { return rangeOffset_; }
    uint64_t GetRangeLength() const { return rangeLength_; }
    int64_t GetTotalSize() const { return totalSize_; }

    // Where the listings ask for their next page.
    static constexpr char kSkipTokenParam[] = "$skiptoken";
    // The create and put requests replace an item of the same name.
    static constexpr char kConflictParam[] = "@microsoft.graph.conflictBehavior";

protected:
    // The item path loses every trailing "/"; empty: the drive's root.
    ODRequest(std::string itemPath, std::string action);

    // The common construction: address, log flags, extra headers, body
    // (copied once; `size` 0: none), range, query, bearer token.
    HttpRequest MakeHttpRequest(HttpMethod method, const uint8_t* body, size_t size,
                                const ODCredentials& credentials, ContentType type) const;
    HttpRequest MakeHttpRequest(HttpMethod method, const ODCredentials& credentials) const {
        return MakeHttpRequest(method, nullptr, 0, credentials, CONTENT_TYPE_NONE);
    }
    HttpRequest MakeHttpRequest(HttpMethod method, std::string_view json, const ODCredentials& credentials) const {
        return MakeHttpRequest(method, reinterpret_cast<const uint8_t*>(json.data()), json.size(), credentials,
                               CONTENT_TYPE_JSON);
    }
    // Marks the request refused and puts EINVAL with `text` into its
    // response; reported as an assertion that does not stop the agent.
    void Refuse(CloudResponse& response, const char* source, int line, const char* text);

    void SetRange(uint64_t offset, uint64_t length) {
        rangeOffset_ = offset;
        rangeLength_ = length;
    }

    uint64_t rangeOffset_ = 0;
    uint64_t rangeLength_ = 0;
    // Of the object being uploaded; -1: unknown.
    int64_t totalSize_ = -1;
    std::string itemPath_;
    std::string action_;
    bool log_ = true;
    // The logged reply shows "RESP_BODY: {...} size %z" only.
    bool hideBody_ = false;
    std::vector<std::pair<std::string, std::string>> query_;
    std::map<std::string, std::string> headers_;

private:
    bool refused_ = false;
};

// An address Graph handed out, used as it stands and without
// "Authorization": its own query authorises it.
class ODPreAuthRequest : public ODRequest {
public:
    HttpRequest BuildHttpRequest(const ODCredentials& credentials) final;
    Urls BuildUrl(const ODCredentials& credentials) const override;
    virtual HttpRequest BuildPreAuthHttpRequest() = 0;

    const std::string& GetPreAuthUrl() const { return preAuthUrl_; }
    // Scheme, host (and port) and path of an address: no query, no user.
    static std::string LogFormOf(const std::string& url);

protected:
    explicit ODPreAuthRequest(std::string url);
    // With empty credentials: no token, the address unchanged.
    HttpRequest MakePreAuthHttpRequest(HttpMethod method, const uint8_t* body, size_t size, ContentType type) const;
    HttpRequest MakePreAuthHttpRequest(HttpMethod method) const {
        return MakePreAuthHttpRequest(method, nullptr, 0, CONTENT_TYPE_NONE);
    }

    std::string preAuthUrl_;
};
