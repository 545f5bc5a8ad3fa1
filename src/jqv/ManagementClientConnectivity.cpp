// The connectivity step of a policy: the events servers, the keep-alive
// interval, and the trackers, relays and push proxies that become the
// core's default folder configuration once their host names are resolved.
//
// Core thread, under the core lock: the step runs inside the policy's
// application; the lookup runs on the resolver's "dns" worker and its
// completion comes back through the resolver's completion queue.

#include <cstdlib>
#include <memory>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/state/FolderConfig.h"
#include "core/base/RunContext.h"
#include "jqv/ManagementClient.h"
#include "jqv/MCEventHandler.h"
#include "jqv/PolicyApplication.h"
#include "net/util/DnsResolver.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kConnectivityLog = 0x10200000;
constexpr uint32_t kConnectivityFailureLog = 0x40200000;
// The console connection times out after this many keep-alive intervals
// without a frame.
constexpr int64_t kTimeoutPerPingInterval = 3;
// A lookup that cannot be queued at all.
constexpr int32_t kNoResolver = -1;

}  // namespace

PolicyStatus ManagedClient::ProcessConnectivitySettings(const BencodedDict& settings, int64_t id,
                                                        std::shared_ptr<PolicyApplication::DeferredReport> join) {
    serviceAddresses_.clear();
    const std::string consoleAddress = GetServerAddressText();
    const std::vector<std::string> servers = Connectivity::ReadEventsServers(settings, consoleAddress);

    const uint32_t old = pingInterval_;
    pingInterval_ = Connectivity::ReadPingInterval(settings);
    // Every change reaches the pipe, a return to the default included, so
    // that the time-out always follows the interval in force.
    if (pingInterval_ != old) socket_.SetTimeout(kTimeoutPerPingInterval * static_cast<int64_t>(pingInterval_));

    ApplyEventsServers(servers);
    serviceAddresses_ = Connectivity::ReadServiceAddresses(settings, consoleAddress);

    // The lookup holds the client until it has finished. Called at once
    // (nothing to resolve), the result is the step's status and the
    // application reports; later, the join reports.
    ServicesApplier apply = [self = shared_from_this(), id, join = std::move(join)](
                                int32_t error, const ServiceAddressMap& services) -> PolicyStatus {
        PolicyStatus step = kPolicyFailed;
        if (error != 0) {
            // The previous configuration stays.
            LogPrintMasked(kConnectivityFailureLog,
                           "JQV[%p]: ManagedClient: failed to lookup received DNS adresses, err = %d",
                           static_cast<void*>(self.get()), static_cast<int>(error));
        } else {
            step = self->ApplyConnectivitySettings(services);
            LogPrintMasked(kConnectivityLog,
                           "JQV[%p]: JQV[%s][%Ld]: applying - connectivity_settings applying status: %d",
                           static_cast<void*>(self.get()), self->LogPrefixState(),
                           static_cast<long long>(self->context_.policyId), static_cast<int>(step));
        }
        if (join)
            if (const std::optional<PolicyStatus> joined = join->DeferredDone(step))
                self->ReportPolicyApplied(id, *joined);
        return step;
    };
    const std::optional<PolicyStatus> result = UpdateServicesAddresses(std::move(apply));
    return result ? *result : kPolicyReportedLater;
}

std::optional<PolicyStatus> ManagedClient::UpdateServicesAddresses(ServicesApplier apply) {
    std::vector<std::string> hosts = Connectivity::HostNamesToResolve(serviceAddresses_);
    if (hosts.empty()) return apply(0, serviceAddresses_);
    std::shared_ptr<DnsResolver> resolver = runContext_ ? runContext_->dnsResolver : nullptr;
    if (!resolver) return apply(kNoResolver, serviceAddresses_);
    auto services = std::make_shared<ServiceAddressMap>(serviceAddresses_);
    auto request = std::make_shared<BatchDnsRequest>(
        std::move(hosts), [services, apply = std::move(apply)](BatchDnsRequest* done) {
            // The resolver may complete on its worker while the core thread
            // is blocked; the client is touched under the core lock only.
            CoreLockGuard lock;
            if (done->error != 0) {
                apply(done->error, *services);
                return;
            }
            Connectivity::SubstituteResolved(*services, done->results);
            apply(0, *services);
        });
    resolver->Resolve(std::move(request));
    return std::nullopt;
}

PolicyStatus ManagedClient::ApplyConnectivitySettings(const ServiceAddressMap& services) {
    FolderConfigCache& cache = FolderConfigCache::Instance();
    if (Connectivity::HasNoServices(services)) {
        // Refused when none is installed or the configuration file's stays.
        if (!cache.SetDefault(nullptr)) return kPolicyApplied;
        LogPrintMasked(kConnectivityLog, "JQV[%p]: ApplyConnectivitySettings: remove the current connectivity settings",
                       static_cast<void*>(this));
        context_.serviceConfig.reset();
        return kPolicyNetworkChanged;
    }
    const std::shared_ptr<FolderConfig> candidate =
        Connectivity::MakeFolderConfig(FolderConfig::kSourceDomain, services);
    if (context_.serviceConfig && *context_.serviceConfig == *candidate) return kPolicyApplied;
    context_.serviceConfig = Connectivity::MakeFolderConfig(FolderConfig::kSourceConsole, services);
    const bool set = cache.SetDefault(context_.serviceConfig);
    LogPrintMasked(kConnectivityLog,
                   "JQV[%p]: ApplyConnectivitySettings: new settins are applied, folder config set: %d",
                   static_cast<void*>(this), set ? 1 : 0);
    return state_ == CONNECTED ? kPolicyNetworkChanged : kPolicyApplied;
}

void ManagedClient::ApplyEventsServers(const std::vector<std::string>& servers) {
    const Connectivity::EventsRoute route = Connectivity::ChooseEventsRoute(
        servers, context_.eventsServerUrl, [](size_t count) { return static_cast<size_t>(std::rand()) % count; });
    if (route.overConsoleConnection) {
        LogPrintMasked(kConnectivityLog, "JQV[%p]: console events go over the console connection",
                       static_cast<void*>(this));
        if (eventHandler_) eventHandler_->SetEventsSender(GetEventsSenderFunc());
        return;
    }
    if (!route.serverUrl) return;
    context_.eventsServerUrl = *route.serverUrl;
    LogPrintMasked(kConnectivityLog, "JQV[%p]: console events go to \"%s\"", static_cast<void*>(this),
                   context_.eventsServerUrl.c_str());
    if (eventHandler_) eventHandler_->SetEventsServerUrl(context_.eventsServerUrl);
}

std::string ManagedClient::ExpandManagementHost(const std::string& text) const {
    return Connectivity::ExpandManagementHost(text, GetServerAddressText());
}

std::string ManagedClient::GetServerAddressText() const { return context_.addresses.DirectTarget().GetText(); }

void ManagedClient::Socket::SetTimeout(int64_t seconds) {
    if (!current_) return;
    SyncMessageSocket* socket = current_->socket;
    socket->RunOnNetworkThread([socket, seconds, alive = std::weak_ptr<DataPipe>(current_->pipe)] {
        if (!alive.expired()) socket->ArmTimeout(seconds);
    });
}
