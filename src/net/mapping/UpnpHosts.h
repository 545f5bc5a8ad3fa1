#pragma once
// One UPnP device: its description (read with a small tokenizer, no XML
// parser), its WAN connection service (WANIPConnection version 1 or 2, else
// WANPPPConnection), the listing of the mappings it holds, the choice of the
// external port, and the SOAP requests that delete and add this agent's
// mappings and read the external address. Each step sends one request whose
// answer runs the next step.
//
// Threads: the service pool's network thread only (the Upnp module's).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class HttpClientConnection;
class Upnp;

// What the device sequence sends and receives over HTTP.
struct UpnpRequest {
    bool post = false;
    std::string url;
    // Sent in this order, after the client's own headers.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct UpnpResponse {
    // A connection or protocol failure: no status.
    bool transportError = false;
    int status = 0;
    std::string statusText;
    std::string body;
};

// The tokens of an XML-like text: opening tags, closing tags (name without
// the "/") and text runs; names end at the first space.
enum class UpnpToken { kOpen, kClose, kText };
void UpnpTokenize(std::string_view body, const std::function<void(UpnpToken, std::string_view)>& onToken);

class UpnpHosts {
public:
    enum Action {
        kAddPortMapping = 1,
        kDeletePortMapping = 2,
        kGetGenericPortMappingEntry = 3,
        kGetExternalIPAddress = 4,
    };
    // Entries asked for at most: indexes 0 to 256.
    static constexpr int kMaxEntryIndex = 256;

    struct Entry {
        uint32_t internalClient = 0;
        uint16_t externalPort = 0;
        uint16_t internalPort = 0;
        bool tcp = false;
    };
    struct SoapResult {
        int errorCode = -1;
        int element = 0;
        int entryIndex = 0;
        uint32_t internalClient = 0;
        uint16_t externalPort = 0;
        uint16_t internalPort = 0;
        bool tcp = false;
    };
    using ResponseAction = std::function<void(UpnpResponse&&)>;

    UpnpHosts(Upnp& module, std::string url) : descriptionUrl(std::move(url)), module_(&module) {}

    // The device sequence.
    void OnDescription(UpnpResponse&& response);
    void OnDiscoverUrl(const std::string& url);
    void RemoveDefaultPortMapping(bool thenAdd);
    void SendSoapRequest(Action action);
    bool ParseSoapResponse(const UpnpResponse& response);
    void OnDeviceError(int code);
    // The SOAP body and the SOAPACTION value of an action.
    std::string SoapBody(Action action) const;
    std::string ServiceType() const;
    static const char* ActionName(Action action);
    static const char* ErrorText(int code);

    std::string descriptionUrl;
    std::string controlUrl;
    uint16_t mappedTcp = 0;
    uint16_t mappedUdp = 0;
    bool fetchStarted = false;
    bool ppp = false;
    std::string version;
    // Newest first.
    std::vector<Entry> entries;
    std::string friendlyName;
    std::string manufacturer;
    std::string modelName;
    std::string modelNumber;
    ResponseAction pending;
    // The request in flight; ForceClose ends it without its completion.
    std::shared_ptr<HttpClientConnection> request;
    SoapResult soap;
    uint16_t desiredExternalPort = 0;
    uint16_t internalPort = 0;
    uint32_t internalClient = 0;
    bool currentTcp = true;
    uint16_t deletionPort = 0;
    bool deletionTcp = true;
    bool retryAllowed = false;
    std::function<void()> completion;

private:
    void Send(Action action, ResponseAction next);
    // Reads the body into soap; the error code stays -1 without a SOAP body element.
    void Tokenize(const UpnpResponse& response);
    void OnEntry(UpnpResponse&& response);
    void OnDelete(bool thenAdd, UpnpResponse&& response);
    void OnAdd(UpnpResponse&& response);
    void OnExternalIp(UpnpResponse&& response);
    void PrepareUdp();
    void GetExternalIP();
    void SendAdd();
    uint16_t& HostMapped(bool tcp) { return tcp ? mappedTcp : mappedUdp; }

    Upnp* module_;
};
