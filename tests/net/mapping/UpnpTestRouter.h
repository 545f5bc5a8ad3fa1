/*
 * Turns HTTP requests into UpnpRequest values and answers them from an in-memory table, so a test
 * can check both what was asked and what the table holds afterwards. A request goes through Serve
 * and UpnpTestRequestOf to Answer, which records it and picks the reply under one mutex. The
 * public flags and strings that shape the replies are read under that mutex too, so set them
 * before requests start or while holding it.
 */
#pragma once
// The router side of the UPnP tests: an HTTP server on a loopback address
// with a description and a table of mappings, answering the device
// sequence's requests as a gateway does.

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/mapping/UpnpHosts.h"
#include "support/HttpTestServer.h"

// Lists Layer3Forwarding ahead of the requested service, so a client that simply took the first
// controlURL would post to /ctl/L3F. Both arguments go in unescaped.
inline std::string UpnpTestDescription(const std::string& serviceType, const std::string& controlUrl = "/ctl/IPConn") {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
           "<friendlyName>Test Gateway</friendlyName><manufacturer>Test Maker</manufacturer>"
           "<modelName>TG</modelName><modelNumber>1</modelNumber><serviceList><service>"
           "<serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
           "<controlURL>/ctl/L3F</controlURL></service><service><serviceType>" +
           serviceType + "</serviceType><controlURL>" + controlUrl +
           "</controlURL></service></serviceList></device></root>";
}

inline std::string UpnpTestEnvelope(const std::string& inner, const std::string& body = "s:Body") {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><" + body + ">" +
           inner + "</" + body + "></s:Envelope>";
}

inline std::string UpnpTestFault(int code) {
    return UpnpTestEnvelope("<s:Fault><detail><UPnPError><errorCode>" + std::to_string(code) +
                            "</errorCode></UPnPError></detail></s:Fault>");
}

// Matches only a plain opening tag without attributes, and gives an empty string when there is
// none. For "<A>5</A>" and "A", start is 0, from is 3 (the name plus two brackets), the closing
// tag is at 4, and the result is "5".
inline std::string UpnpTestTag(const std::string& body, const std::string& name) {
    const size_t start = body.find("<" + name + ">");
    if (start == std::string::npos) return {};
    const size_t from = start + name.size() + 2;
    return body.substr(from, body.find("</" + name + ">", from) - from);
}

// An HTTP test server's request as the router reads it.
inline UpnpRequest UpnpTestRequestOf(const std::string& head, const std::string& body, const std::string& base) {
    UpnpRequest request;
    request.post = head.rfind("POST ", 0) == 0;
    // For "GET /d.xml HTTP/1.1" the first space is at 3, so target is 4; the next space is at 10,
    // which leaves the six characters "/d.xml".
    const size_t target = head.find(' ') + 1;
    request.url = base + head.substr(target, head.find(' ', target) - target);
    size_t at = head.find("\r\n") + 2;
    while (at < head.size()) {
        const size_t end = head.find("\r\n", at);
        // An empty line ends the headers.
        if (end == std::string::npos || end == at) break;
        const std::string line = head.substr(at, end - at);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // Header names are case-insensitive in HTTP; upper case lets Answer compare with
            // "SOAPACTION" however the client wrote it.
            std::transform(name.begin(), name.end(), name.begin(), ::toupper);
            request.headers.emplace_back(name, line.substr(line.find_first_not_of(' ', colon + 1)));
        }
        at = end + 2;
    }
    request.body = body;
    return request;
}

// The router: answers the device sequence's requests from its table of
// mappings; every request closes its connection.
class UpnpTestRouter {
public:
    struct Mapping {
        std::string client;
        int externalPort;
        int internalPort;
        std::string protocol;
    };
    explicit UpnpTestRouter(const char* host = "127.0.0.1")
        : server_([this](const HttpTestServer::Request& r) { return Serve(r); }, host) {}

    std::string Url(const std::string& path) const { return server_.Url(path); }
    uint16_t port() const { return server_.port(); }
    HttpTestServer& server() { return server_; }

    UpnpResponse Answer(const UpnpRequest& request) {
        std::lock_guard<std::mutex> hold(lock);
        requests.push_back(request);
        UpnpResponse response;
        response.status = 200;
        if (!request.post) {
            response.body = description;
            return response;
        }
        std::string action;
        // The value is quoted, so the count leaves out the closing quote: "x#Add" with its quotes
        // has 7 characters and '#' at 2, which gives 3 characters from position 3, "Add".
        for (const auto& [name, value] : request.headers)
            if (name == "SOAPACTION") action = value.substr(value.find('#') + 1, value.size() - value.find('#') - 2);
        actions.push_back(action);
        if (action == "GetGenericPortMappingEntry") {
            const int index = std::stoi(UpnpTestTag(request.body, "NewPortMappingIndex"));
            // Takes precedence over endless and ignores the index, so a client walking the table
            // gets the first row again and again. With an empty table it has no effect.
            if (repeatEntry && !table.empty()) return Entry(table.front(), response);
            // Makes up a row for whatever index is asked, such as port 10005 for index 5, so the
            // walk never meets the 713 that ends it below.
            if (endless) return Entry(Mapping{"10.0.0.9", 10000 + index, 10000 + index, "TCP"}, response);
            if (index >= static_cast<int>(table.size())) {
                response.status = 500;
                response.body = UpnpTestFault(713);
                return response;
            }
            return Entry(table[index], response);
        }
        if (action == "AddPortMapping") {
            // Rows are appended without a check for duplicates, so adding the same port twice
            // leaves two.
            table.push_back(Mapping{UpnpTestTag(request.body, "NewInternalClient"),
                                    std::stoi(UpnpTestTag(request.body, "NewExternalPort")),
                                    std::stoi(UpnpTestTag(request.body, "NewInternalPort")),
                                    UpnpTestTag(request.body, "NewProtocol")});
            response.body = UpnpTestEnvelope("<u:AddPortMappingResponse/>");
            return response;
        }
        if (action == "DeletePortMapping") {
            const int port = std::stoi(UpnpTestTag(request.body, "NewExternalPort"));
            const std::string protocol = UpnpTestTag(request.body, "NewProtocol");
            // Port and protocol must both match: deleting TCP 5000 keeps UDP 5000. The reply
            // reports success even when no row matched.
            std::erase_if(table, [&](const Mapping& m) { return m.externalPort == port && m.protocol == protocol; });
            response.body = UpnpTestEnvelope("<u:DeletePortMappingResponse/>");
            return response;
        }
        // Any other action, or a POST with no SOAPACTION header, gets the external address.
        response.body = UpnpTestEnvelope(
            "<u:GetExternalIPAddressResponse><NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>"
            "</u:GetExternalIPAddressResponse>");
        return response;
    }
    // Runs with the lock held by Answer. It returns the reference it was given, and Answer returns
    // by value, so the response is copied out before the local one ends.
    UpnpResponse& Entry(const Mapping& m, UpnpResponse& response) {
        response.body = UpnpTestEnvelope(
            (entryBody.empty() ? std::string() : entryBody) + "<u:GetGenericPortMappingEntryResponse><NewRemoteHost/>"
            "<NewExternalPort>" + std::to_string(m.externalPort) + "</NewExternalPort><NewProtocol>" + m.protocol +
                "</NewProtocol><NewInternalPort>" + std::to_string(m.internalPort) + "</NewInternalPort>"
                "<NewInternalClient>" + m.client + "</NewInternalClient></u:GetGenericPortMappingEntryResponse>",
            soapBodyTag);
        return response;
    }

    std::vector<std::string> Actions() {
        std::lock_guard<std::mutex> hold(lock);
        return actions;
    }
    std::vector<UpnpRequest> Requests() {
        std::lock_guard<std::mutex> hold(lock);
        return requests;
    }
    size_t Count(const std::string& action) {
        // Actions takes the lock itself and std::mutex is not recursive, so a caller must not hold
        // it here.
        const std::vector<std::string> all = Actions();
        return static_cast<size_t>(std::count(all.begin(), all.end(), action));
    }

    std::mutex lock;
    std::string description = UpnpTestDescription("urn:schemas-upnp-org:service:WANIPConnection:1");
    std::vector<Mapping> table;
    bool repeatEntry = false;
    bool endless = false;
    std::string entryBody;
    std::string soapBodyTag = "s:Body";
    std::vector<UpnpRequest> requests;
    std::vector<std::string> actions;

private:
    HttpTestServer::Reply Serve(const HttpTestServer::Request& r) {
        const UpnpResponse response = Answer(UpnpTestRequestOf(r.head, r.body, server_.Url("")));
        HttpTestServer::Reply reply = HttpTestServer::Ok(response.body, "Content-Type: text/xml\r\n");
        // Relies on the reply starting with "HTTP/1.1 200 OK": the status begins at offset 9 and
        // "200 OK" is 6 characters long.
        if (response.status != 200) reply.bytes.replace(9, 6, "500 Internal Server Error");
        reply.close = true;
        return reply;
    }

    // Last: its threads end before the table goes.
    HttpTestServer server_;
};

