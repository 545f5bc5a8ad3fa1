#pragma once
// The network's link to the core as a test without a core has it: the message
// thread runs, there are no settings or resolver, and nothing is reported.
// Tests that record a report override that call.

#include <cstdint>
#include <memory>
#include <string>

#include "net/NetCoreLink.h"
#include "util/net/SockAddr.h"

class QuietCoreLink : public NetCoreLink {
public:
    void OnBindFailed(const SockAddr&, const std::string&, int, const std::string&) override {}
    void OnSocketBufferTooSmall(const std::string&, const std::string&) override {}
    bool IsMessageThreadRunning() override { return true; }
    std::shared_ptr<TransferSettings> GetRootSettings() override { return nullptr; }
    std::shared_ptr<DnsResolver> GetDnsResolver() override { return nullptr; }
    void PostShutdown(int32_t, const std::string&) override {}
};
