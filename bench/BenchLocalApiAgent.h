/*
 * Starts a real agent binary in a temporary home directory and waits until its API can be used,
 * all within the constructor. Failures do not throw: the constructor returns early and ok() stays
 * false, so a benchmark checks it before using the port and token. The destructor copes with
 * whatever stage was reached.
 */
#pragma once
// The agent as a process for the local API benchmarks: the local API on a
// free loopback port, an empty web UI password allowed (this server's own
// Host is let in), no folders; the REST token read from its file. Made and
// used on the benchmark's thread.

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/AgentProcess.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"

namespace benchsupport {

class LocalApiBenchAgent {
public:
    LocalApiBenchAgent() {
        // mkdtemp replaces the X's in place, so the pattern then holds the real path. home_ is set
        // only on success, and the destructor removes nothing while it is empty.
        std::string pattern = "/tmp/bench_local_api_agent_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        home_ = pattern;
        storage_ = home_ + "/storage";
        ::mkdir(storage_.c_str(), 0700);
        // Both ports are reserved before either is released, so that the API and the peer listener
        // get different numbers. They are let go before the process starts, because the agent has
        // to bind them itself.
        testsupport::HeldLoopbackPort api;
        testsupport::HeldLoopbackPort peer;
        port_ = api.port();
        const uint16_t peerPort = peer.port();
        api.Release();
        peer.Release();
        const std::string config = home_ + "/agent.json";
        FILE* file = std::fopen(config.c_str(), "w");
        if (file == nullptr) return;
        std::fprintf(file,
                     "{\"client_api_enabled\": true, \"client_api_port\": %u,\n"
                     " \"webui\": {\"allow_empty_password\": true},\n"
                     " \"device_name\": \"bench\", \"use_gui\": false, \"storage_path\": \"%s\",\n"
                     " \"listening_port\": %u, \"use_upnp\": false, \"bind_interface\": \"127.0.0.1\",\n"
                     " \"use_only_bind_interface\": true, \"management_server\": {\"host\": \"127.0.0.1:1\"},\n"
                     " \"shared_folders\": []}\n",
                     unsigned(port_), storage_.c_str(), unsigned(peerPort));
        std::fclose(file);
        process_ = std::make_unique<testsupport::AgentProcess>(QUORBEL_AGENT_BINARY, home_,
                                                               std::vector<std::string>{"--config", config});
        if (!testsupport::WaitAgentStarted(*process_, storage_, std::chrono::seconds(60))) return;
        // Up to 600 tries 50 ms apart, about 30 seconds plus the time of the attempts. Running out
        // does not return; the token check below decides the result.
        for (int i = 0; i < 600 && !testsupport::ConnectsToLoopback(port_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        token_ = testsupport::ReadFile(storage_ + "/client_api.token");
        // Only the length is checked, and it covers the whole file content, so even a trailing
        // newline would make it differ from 26.
        ok_ = token_.size() == 26;
    }
    ~LocalApiBenchAgent() {
        // The agent is stopped before its home is deleted, since its storage lies inside. process_
        // is null if the constructor returned before the launch.
        if (process_) testsupport::StopAgent(*process_, SIGTERM, std::chrono::seconds(60));
        process_.reset();
        // FTW_DEPTH visits a directory after its contents, as remove needs it empty; FTW_PHYS
        // keeps the walk from following symbolic links out of the home.
        if (!home_.empty())
            ::nftw(
                home_.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
                16, FTW_DEPTH | FTW_PHYS);
    }
    bool ok() const { return ok_; }
    uint16_t Port() const { return port_; }
    const std::string& Token() const { return token_; }

private:
    std::string home_;
    std::string storage_;
    uint16_t port_ = 0;
    std::string token_;
    bool ok_ = false;
    std::unique_ptr<testsupport::AgentProcess> process_;
};

}  // namespace benchsupport
