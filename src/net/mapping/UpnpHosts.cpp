#include "net/mapping/UpnpHosts.h"

#include <cstdlib>
#include <strings.h>

#include "net/Socket.h"
#include "net/mapping/Upnp.h"
#include "net/util/Url.h"
#include "util/codec/TextCodecs.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace {

constexpr uint32_t kUpnpHostsLog = LOG_MAPPING;
constexpr uint32_t kUpnpHostsErrorLog = LOG_ERROR | LOG_MAPPING;
constexpr size_t kUpnpSlotChars = 127;
constexpr size_t kUpnpAddressChars = 29;
constexpr uint32_t kUpnpNoAddress = 0xFFFFFFFFu;

bool UpnpNameIs(std::string_view name, std::string_view wanted) {
    return name.size() == wanted.size() && ::strncasecmp(name.data(), wanted.data(), name.size()) == 0;
}

bool UpnpStartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

int UpnpDecimal(std::string_view run) { return std::atoi(std::string(run).c_str()); }

// One pass over a description, looking for one service type.
struct UpnpDescriptionScan {
    enum Slot { kNone, kServiceType, kControlUrl, kEventSubUrl, kScpdUrl, kUnused, kUrlBase, kFriendlyName,
                kManufacturer, kModelName, kModelNumber, kSlots };

    explicit UpnpDescriptionScan(bool pppPass) : ppp(pppPass) {}

    void Run(std::string_view body) {
        UpnpTokenize(body, [this](UpnpToken kind, std::string_view text) {
            if (kind == UpnpToken::kOpen) {
                Open(text);
            } else if (kind == UpnpToken::kText) {
                if (slot != kNone) slots[slot] = std::string(text.substr(0, kUpnpSlotChars));
                slot = kNone;
            } else if (!found && UpnpNameIs(text, "service")) {
                Close();
            }
        });
    }
    void Open(std::string_view name) {
        static constexpr std::pair<std::string_view, Slot> kAlways[] = {
            {"urlbase", kUrlBase}, {"friendlyname", kFriendlyName}, {"manufacturer", kManufacturer},
            {"modelname", kModelName}, {"modelnumber", kModelNumber}};
        static constexpr std::pair<std::string_view, Slot> kService[] = {
            {"servicetype", kServiceType}, {"controlurl", kControlUrl}, {"eventsuburl", kEventSubUrl},
            {"scpdurl", kScpdUrl}};
        slot = kNone;
        for (const auto& [tag, to] : kAlways)
            if (UpnpNameIs(name, tag)) slot = to;
        if (slot != kNone || found) return;
        for (const auto& [tag, to] : kService)
            if (UpnpNameIs(name, tag)) slot = to;
        if (UpnpNameIs(name, "service"))
            for (int i = kServiceType; i <= kUnused; ++i) slots[i].clear();
    }
    void Close() {
        const std::string_view prefix = ppp ? Upnp::kPppPrefix : Upnp::kIpPrefix;
        const std::string& type = slots[kServiceType];
        if (type.size() <= prefix.size() || !UpnpStartsWith(type, prefix)) return;
        const char digit = type[prefix.size()];
        if (digit != '1' && digit != '2') return;
        version.assign(1, digit);
        found = true;
    }

    Slot slot = kNone;
    bool found = false;
    bool ppp;
    std::string slots[kSlots];
    std::string version;
};

}  // namespace

void UpnpTokenize(std::string_view body, const std::function<void(UpnpToken, std::string_view)>& onToken) {
    size_t at = 0;
    while (at < body.size()) {
        if (body[at] != '<') {
            const size_t end = std::min(body.find('<', at), body.size());
            onToken(UpnpToken::kText, body.substr(at, end - at));
            at = end;
            continue;
        }
        const size_t end = std::min(body.find('>', at + 1), body.size());
        std::string_view tag = body.substr(at + 1, end - at - 1);
        at = end + 1;
        const bool closing = !tag.empty() && tag[0] == '/';
        if (closing) tag.remove_prefix(1);
        tag = tag.substr(0, std::min(tag.find(' '), tag.size()));
        onToken(closing ? UpnpToken::kClose : UpnpToken::kOpen, tag);
    }
}

const char* UpnpHosts::ActionName(Action action) {
    switch (action) {
        case kAddPortMapping:
            return "AddPortMapping";
        case kDeletePortMapping:
            return "DeletePortMapping";
        case kGetGenericPortMappingEntry:
            return "GetGenericPortMappingEntry";
        case kGetExternalIPAddress:
            return "GetExternalIPAddress";
    }
    return "";
}

const char* UpnpHosts::ErrorText(int code) {
    switch (code) {
        case 402:
            return "Invalid Arguments";
        case 501:
            return "Action Failed";
        case 714:
            return "The specified value does not exist in the array";
        case 715:
            return "The source IP address cannot be wild-carded";
        case 716:
            return "The external port cannot be wild-carded";
        case 718:
            return "The port mapping entry specified conflicts with a mapping assigned previously to another client";
        case 724:
            return "Internal and External port values must be the same";
        case 725:
            return "The NAT implementation only supports permanent lease times on port mappings";
        case 726:
            return "RemoteHost must be a wildcard and cannot be a specific IP address or DNS name";
        case 727:
            return "ExternalPort must be a wildcard and cannot be a specific port ";
        default:
            return "Unknown result code (UPnP protocol violation?)";
    }
}

std::string UpnpHosts::ServiceType() const { return std::string(ppp ? Upnp::kPppPrefix : Upnp::kIpPrefix) + version; }

std::string UpnpHosts::SoapBody(Action action) const {
    const char* name = ActionName(action);
    std::string arguments;
    switch (action) {
        case kAddPortMapping: {
            const char* protocol = currentTcp ? "TCP" : "UDP";
            arguments = StrFormat(
                "<NewRemoteHost></NewRemoteHost><NewExternalPort>%d</NewExternalPort><NewProtocol>%s</NewProtocol>"
                "<NewInternalPort>%d</NewInternalPort><NewInternalClient>%I</NewInternalClient>"
                "<NewEnabled>1</NewEnabled><NewPortMappingDescription>Orvanti Quorbel Agent (%s)"
                "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>",
                int(desiredExternalPort), protocol, int(internalPort), unsigned(internalClient), protocol);
            break;
        }
        case kDeletePortMapping:
            arguments = StrFormat(
                "<NewRemoteHost></NewRemoteHost><NewExternalPort>%d</NewExternalPort><NewProtocol>%s</NewProtocol>",
                int(deletionPort), deletionTcp ? "TCP" : "UDP");
            break;
        case kGetGenericPortMappingEntry:
            arguments = StrFormat("<NewPortMappingIndex>%d</NewPortMappingIndex>", soap.entryIndex);
            break;
        case kGetExternalIPAddress:
            break;
    }
    return std::string("<?xml version=\"1.0\"?>\r\n") +
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n" +
           "<s:Body>\r\n" + StrFormat("<u:%s xmlns:u=\"%s\">\r\n", name, ServiceType().c_str()) + arguments +
           StrFormat("</u:%s>\r\n</s:Body>\r\n</s:Envelope>\r\n", name);
}

void UpnpHosts::SendSoapRequest(Action action) {
    UpnpRequest request;
    request.post = true;
    request.url = controlUrl;
    request.headers.emplace_back("CONTENT-TYPE", "text/xml; charset=\"utf-8\"");
    request.headers.emplace_back("SOAPACTION", "\"" + ServiceType() + "#" + ActionName(action) + "\"");
    request.body = SoapBody(action);
    LogPrint(kUpnpHostsLog, "UPnP: Sending SOAP Data: %S", request.body.c_str());
    module_->SendRequest(*this, std::move(request));
}

void UpnpHosts::Send(Action action, ResponseAction next) {
    pending = std::move(next);
    SendSoapRequest(action);
}

// ---- Description

void UpnpHosts::OnDescription(UpnpResponse&& response) {
    UpnpDescriptionScan first(false);
    first.Run(response.body);
    UpnpDescriptionScan second(true);
    if (!first.found) second.Run(response.body);
    ppp = !first.found;
    const UpnpDescriptionScan& scan = second.found ? second : first;
    friendlyName = scan.slots[UpnpDescriptionScan::kFriendlyName];
    manufacturer = scan.slots[UpnpDescriptionScan::kManufacturer];
    modelName = scan.slots[UpnpDescriptionScan::kModelName];
    modelNumber = scan.slots[UpnpDescriptionScan::kModelNumber];
    version = scan.version;
    if (!scan.found) {
        LogPrintMasked(kUpnpHostsLog, "UPnP: The device \"%S\" is not a UPnP router (%S)", friendlyName.c_str(),
                       descriptionUrl.c_str());
        OnDeviceError(-2);
        return;
    }
    const std::string& control = scan.slots[UpnpDescriptionScan::kControlUrl];
    std::string url = control;
    if (!UpnpStartsWith(control, "http:")) {
        Url base(descriptionUrl);
        base.SetPathAndQuery(control);
        url = base.ToString();
    }
    // Only the device that described itself is ever asked to map.
    const Url parsed(url);
    if (!parsed.IsValid() || parsed.GetHost() != Url(descriptionUrl).GetHost()) {
        LogPrint(kUpnpHostsLog, "UPnP: Control URL %S of \"%S\" is not on the device's host. Ignoring.", url.c_str(),
                 descriptionUrl.c_str());
        pending = nullptr;
        return;
    }
    OnDiscoverUrl(url);
}

void UpnpHosts::OnDiscoverUrl(const std::string& url) {
    if (controlUrl.empty())
        LogPrint(kUpnpHostsLog, "UPnP: Discovered new device: \"%S\" %S", friendlyName.c_str(), url.c_str());
    controlUrl = url;
    desiredExternalPort = module_->port_;
    internalPort = module_->port_;
    internalClient = module_->OwnAddress();
    currentTcp = true;
    if (module_->port_ == 0) return;
    // A listing describes the device as it is now.
    entries.clear();
    soap.entryIndex = 0;
    Send(kGetGenericPortMappingEntry, [this](UpnpResponse&& r) { OnEntry(std::move(r)); });
}

// ---- SOAP answers

void UpnpHosts::Tokenize(const UpnpResponse& response) {
    soap.errorCode = -1;
    soap.element = 0;
    soap.internalClient = 0;
    soap.externalPort = 0;
    soap.internalPort = 0;
    soap.tcp = false;
    UpnpTokenize(response.body, [this](UpnpToken kind, std::string_view text) {
        if (kind == UpnpToken::kOpen) {
            static constexpr std::string_view kElements[] = {"NewExternalPort", "NewProtocol", "NewInternalPort",
                                                             "NewInternalClient", "NewExternalIPAddress", "errorcode"};
            soap.element = 0;
            for (int i = 0; i < 6; ++i)
                if (UpnpNameIs(text, kElements[i])) soap.element = i + 1;
            return;
        }
        if (kind == UpnpToken::kClose) {
            soap.element = 0;
            if (text.size() > 4 && UpnpNameIs(text.substr(text.size() - 5), ":body") && soap.errorCode == -1)
                soap.errorCode = 0;
            return;
        }
        switch (soap.element) {
            case 1:
                soap.externalPort = static_cast<uint16_t>(UpnpDecimal(text));
                break;
            case 2:
                soap.tcp = UpnpNameIs(text, "tcp");
                break;
            case 3:
                soap.internalPort = static_cast<uint16_t>(UpnpDecimal(text));
                break;
            case 4:
                if (text.size() <= kUpnpAddressChars) soap.internalClient = ParseIPv4(text.data(), text.size());
                break;
            case 5:
                if (text.size() <= kUpnpAddressChars) {
                    const uint32_t address = ParseIPv4(text.data(), text.size());
                    module_->externalAddress_.store(address, std::memory_order_release);
                    module_->SetExternalIpSetting(address != 0 ? std::string(text) : std::string());
                }
                break;
            case 6:
                soap.errorCode = UpnpDecimal(text);
                break;
            default:
                break;
        }
    });
}

bool UpnpHosts::ParseSoapResponse(const UpnpResponse& response) {
    Tokenize(response);
    if (soap.errorCode == 0) return true;
    OnDeviceError(soap.errorCode);
    return false;
}

void UpnpHosts::OnDeviceError(int code) {
    const std::string text = code > 0 ? NetErrorText(code) : std::string();
    LogPrintMasked(kUpnpHostsErrorLog, "UPnP: Device error \"%S\": (%d) %s", descriptionUrl.c_str(), code,
                   text.c_str());
    if (module_->GetCachedHost() == descriptionUrl) module_->SetCachedHost(std::string());
    pending = nullptr;
}

// ---- The mapping sequence

void UpnpHosts::OnEntry(UpnpResponse&& response) {
    Tokenize(response);
    if (soap.errorCode == -1) {
        OnDeviceError(-1);
        return;
    }
    if (soap.internalClient != 0 && soap.internalClient != kUpnpNoAddress) {
        const Entry entry{soap.internalClient, soap.externalPort, soap.internalPort, soap.tcp};
        if (entries.size() < 2 || entry.externalPort != entries.front().externalPort || entry.tcp != entries.front().tcp) {
            entries.insert(entries.begin(), entry);
            if (soap.entryIndex++ < kMaxEntryIndex) {
                Send(kGetGenericPortMappingEntry, [this](UpnpResponse&& r) { OnEntry(std::move(r)); });
                return;
            }
        }
    }

    const Entry* existing = nullptr;
    for (int restarts = 0; restarts < 256 && existing == nullptr;) {
        bool moved = false;
        for (const Entry& entry : entries) {
            if (entry.tcp != currentTcp) continue;
            if (entry.internalClient == internalClient && entry.internalPort == internalPort) {
                existing = &entry;
                break;
            }
            if (entry.externalPort == desiredExternalPort) {
                desiredExternalPort = desiredExternalPort == 65535 ? 1025 : desiredExternalPort + 1;
                ++restarts;
                moved = true;
                break;
            }
        }
        if (!moved) break;
    }

    if (existing == nullptr) {
        retryAllowed = true;
        if (HostMapped(currentTcp) != 0) {
            deletionTcp = currentTcp;
            deletionPort = HostMapped(currentTcp);
            HostMapped(currentTcp) = 0;
            RemoveDefaultPortMapping(true);
        } else {
            SendAdd();
        }
        return;
    }

    desiredExternalPort = existing->externalPort;
    HostMapped(currentTcp) = existing->externalPort;
    (currentTcp ? module_->mappedTcp_ : module_->mappedUdp_).store(existing->externalPort, std::memory_order_release);
    const std::string text = StrFormat("%s port %d -> %I:%d", currentTcp ? "TCP" : "UDP", int(existing->externalPort),
                                       unsigned(existing->internalClient), int(existing->internalPort));
    LogPrint(kUpnpHostsLog, "UPnP: %S is already mapped. Not re-mapping.", text.c_str());
    if (currentTcp && !module_->tcpOnly_) {
        PrepareUdp();
        return;
    }
    GetExternalIP();
}

void UpnpHosts::PrepareUdp() {
    desiredExternalPort = module_->port_;
    internalPort = module_->port_;
    internalClient = module_->OwnAddress();
    currentTcp = false;
    entries.clear();
    soap.entryIndex = 0;
    Send(kGetGenericPortMappingEntry, [this](UpnpResponse&& r) { OnEntry(std::move(r)); });
}

void UpnpHosts::GetExternalIP() {
    LogPrint(kUpnpHostsLog, "UPnP: Getting external IP");
    Send(kGetExternalIPAddress, [this](UpnpResponse&& r) { OnExternalIp(std::move(r)); });
}

void UpnpHosts::SendAdd() {
    Send(kAddPortMapping, [this](UpnpResponse&& r) { OnAdd(std::move(r)); });
}

void UpnpHosts::RemoveDefaultPortMapping(bool thenAdd) {
    Send(kDeletePortMapping, [this, thenAdd](UpnpResponse&& r) { OnDelete(thenAdd, std::move(r)); });
}

void UpnpHosts::OnDelete(bool thenAdd, UpnpResponse&& response) {
    const bool removed = ParseSoapResponse(response);
    const std::string text = StrFormat("%s port %d", deletionTcp ? "TCP" : "UDP", int(deletionPort));
    if (removed) {
        LogPrint(kUpnpHostsLog, "UPnP: Removed %S", text.c_str());
    } else {
        LogPrintMasked(kUpnpHostsErrorLog, "UPnP: ERROR removing %S: (%d) %S", text.c_str(), soap.errorCode,
                       ErrorText(soap.errorCode));
    }
    if (thenAdd) {
        SendAdd();
        return;
    }
    if (deletionTcp && mappedUdp != 0) {
        deletionTcp = false;
        deletionPort = mappedUdp;
        mappedUdp = 0;
        RemoveDefaultPortMapping(false);
    }
}

void UpnpHosts::OnAdd(UpnpResponse&& response) {
    const bool added = ParseSoapResponse(response);
    const std::string text = StrFormat("%s port %d -> %I:%d", currentTcp ? "TCP" : "UDP", int(desiredExternalPort),
                                       unsigned(internalClient), int(internalPort));
    if (!added) {
        if (retryAllowed) {
            LogPrintMasked(kUpnpHostsErrorLog, "UPnP: ERROR mapping %S. Deleting mapping and trying again: (%d) %S",
                           text.c_str(), soap.errorCode, ErrorText(soap.errorCode));
            retryAllowed = false;
            deletionTcp = currentTcp;
            deletionPort = desiredExternalPort;
            RemoveDefaultPortMapping(true);
        } else {
            LogPrintMasked(kUpnpHostsErrorLog, "UPnP: ERROR mapping %S: (%d) %S", text.c_str(), soap.errorCode,
                           ErrorText(soap.errorCode));
        }
        return;
    }
    LogPrint(kUpnpHostsLog, "UPnP: Mapped %S", text.c_str());
    retryAllowed = false;
    HostMapped(currentTcp) = desiredExternalPort;
    (currentTcp ? module_->mappedTcp_ : module_->mappedUdp_).store(desiredExternalPort, std::memory_order_release);
    LogPrint(kUpnpHostsLog, "UPnP: %S mapped successfully.", text.c_str());
    if (currentTcp && !module_->tcpOnly_) {
        PrepareUdp();
        return;
    }
    if (module_->env_.routerInfo) module_->env_.routerInfo(RouterInfo{friendlyName, manufacturer, modelName, modelNumber});
    module_->SetCachedHost(descriptionUrl);
    LogPrint(kUpnpHostsLog, "UPnP: Host '%S' added to cache.", descriptionUrl.c_str());
    GetExternalIP();
}

void UpnpHosts::OnExternalIp(UpnpResponse&& response) {
    if (!ParseSoapResponse(response)) return;
    const uint32_t address = module_->externalAddress_.load(std::memory_order_acquire);
    if (address == 0) {
        LogPrintMasked(kUpnpHostsErrorLog, "UPnP: Unable to get external IP.");
        return;
    }
    LogPrint(kUpnpHostsLog, "UPnP: Got external IP: %I", unsigned(address));
    if (module_->env_.externalAddress) module_->env_.externalAddress(SockAddr::FromIPv4(address, 0));
}
