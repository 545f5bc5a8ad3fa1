#pragma once
// OneDrive and SharePoint requests through Microsoft Graph: the access
// token of an application (OAuth2 client credentials) from the identity
// endpoint, and the sites, drives and drive items Graph lists with that
// token as bearer authorisation. Replies are JSON; a reply that is not
// fails the request, it never stops the agent.
//
// A request follows a listing's "@odata.nextLink" only back to the Graph
// address it was sent to: the bearer token never goes to another host.
//
// Threads: a request is used by one thread at a time (the one running the
// exchange).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/CloudRequests.h"
#include "cloud/CloudResponse.h"
#include "fs/util/FileInfo.h"
#include "net/http/HttpOutgoingMessage.h"
#include "transfer/CloudCredentials.h"

class HttpServerResponse;

// The identity platform's host; reached over HTTPS.
inline constexpr char kODIdentityHost[] = "login.microsoftonline.com";
// What an application token is asked for: Graph with the permissions granted.
inline constexpr char kODGraphScope[] = "https://graph.microsoft.com/.default";

// Points the token requests at a double on this machine, over plain HTTP
// ("127.0.0.1:port"); an endpoint that is not a loopback one is refused
// (false, nothing changed). Empty restores the identity host.
bool SetODIdentityEndpointForTesting(const std::string& endpoint);

class ODResponse : public CloudResponse {
public:
    ODResponse() = default;
    explicit ODResponse(const HttpServerResponse& reply) : CloudResponse(reply) {}
};

class ODRequest {
public:
    virtual ~ODRequest();
    ODRequest(const ODRequest&) = delete;
    ODRequest& operator=(const ODRequest&) = delete;

    virtual HttpRequest BuildHttpRequest(const ODCredentials& credentials) = 0;
    // True when the call is finished, false when a further page is to be
    // built and sent at once.
    virtual bool OnResponse(const HttpServerResponse& reply) = 0;
    // Before a repeated attempt: forget what earlier attempts gathered.
    virtual void Reset() {}

    // proto "://" endpoint: where the Graph requests of the record go.
    static std::string GraphBase(const ODCredentials& credentials);

protected:
    ODRequest() = default;
    // A Graph request with the record's token as bearer authorisation.
    static HttpRequest MakeGraphRequest(HttpMethod method, const std::string& url, const ODCredentials& credentials);
};

class ODGetAccessTokenResponse : public ODResponse {
public:
    ODGetAccessTokenResponse() = default;
    explicit ODGetAccessTokenResponse(const HttpServerResponse& reply);
    ~ODGetAccessTokenResponse() override;

    Secrets::String accessToken;
    // Seconds the token lives.
    int64_t expiresIn = 0;
};

// POST "/<tenant>/oauth2/v2.0/token" with the client id, the secret and the
// scope URL-encoded in the form.
class ODGetAccessTokenRequest final : public ODRequest {
public:
    ODGetAccessTokenRequest() = default;
    HttpRequest BuildHttpRequest(const ODCredentials& credentials) override;
    bool OnResponse(const HttpServerResponse& reply) override;

    // The form body as sent (its bytes are wiped with the request).
    static std::string FormBody(const ODCredentials& credentials);

    ODGetAccessTokenResponse response;
};

struct ODSite {
    std::string name;
    std::string displayName;
    // The second of the three comma-separated parts of the site's "id".
    std::string id;
};

class ODListSitesResponse : public ODResponse {
public:
    using ODResponse::ODResponse;
    std::vector<ODSite> sites;
};

// The sites the application sees, every page of them.
class ODListSitesRequest final : public ODRequest {
public:
    // pageSize -1: none ("$top"); an empty search text is not sent.
    ODListSitesRequest(int32_t pageSize, std::string search) : pageSize_(pageSize), search_(std::move(search)) {}
    HttpRequest BuildHttpRequest(const ODCredentials& credentials) override;
    bool OnResponse(const HttpServerResponse& reply) override;
    void Reset() override;

    ODListSitesResponse response;

private:
    int32_t pageSize_;
    std::string search_;
    // Where the pages may come from: the Graph address of the record.
    std::string base_;
    // The next page's URL; empty for the first.
    std::string next_;
};

struct ODDrive {
    std::string name;
    std::string id;
};

class ODListDrivesResponse : public ODResponse {
public:
    using ODResponse::ODResponse;
    std::vector<ODDrive> drives;
};

// The drives of the record's site, one page.
class ODListDrivesRequest final : public ODRequest {
public:
    ODListDrivesRequest() = default;
    HttpRequest BuildHttpRequest(const ODCredentials& credentials) override;
    bool OnResponse(const HttpServerResponse& reply) override;

    ODListDrivesResponse response;
};

// One child of a drive folder as the listing gives it.
struct ODDriveItem {
    std::string name;
    // FT_FILE or FT_DIRECTORY.
    FileType type = FT_NONE;
    int64_t size = 0;
    // Seconds since 1970 (UTC); -1 when absent or unreadable.
    int64_t modificationTime = -1;
    int64_t creationTime = -1;
    std::string etag;
    FileType GetType() const { return type; }
};

class ODListDriveItemsResponse : public ODResponse {
public:
    using ODResponse::ODResponse;
    std::vector<ODDriveItem> items;
    // "$skiptoken" of the next page; empty at the end.
    std::string nextSkipToken;
};

// The children of a folder of the record's drive, one page.
class ODListDriveItemsRequest final : public ODRequest {
public:
    static constexpr int32_t kMaxCount = 5000;
    static constexpr char kSelect[] = "eTag,name,size,fileSystemInfo,folder,file";

    // path: inside the drive, "/"-separated, empty for its root; count 1 to
    // kMaxCount or -1 (none sent); an empty skip token is not sent.
    ODListDriveItemsRequest(std::string path, int32_t count, std::string skipToken);
    HttpRequest BuildHttpRequest(const ODCredentials& credentials) override;
    bool OnResponse(const HttpServerResponse& reply) override;

    ODListDriveItemsResponse response;

private:
    std::string path_;
    int32_t count_;
    std::string skipToken_;
};

// A folder item made under `parent` of the credentials' drive; its requests
// come with the OneDrive bridge: until then it is answered without traffic.
class ODCreateDriveItemRequest final : public CloudRequest {
public:
    ODCreateDriveItemRequest(std::string parentPath, std::string itemName, int itemKind, int64_t created,
                             int64_t modified)
        : parent(std::move(parentPath)), name(std::move(itemName)), kind(itemKind), ctime(created), mtime(modified) {}
    std::string parent;
    std::string name;
    int kind;
    int64_t ctime;
    int64_t mtime;
};
