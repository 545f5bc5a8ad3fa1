#pragma once
// A folder's side of a shared-locks server for the tests: the local file
// versions the test sets, a core-thread queue the test runs (RunPosted), and
// the reports the server posted, one line each.
//
// Threads: the test thread stands for the core thread.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/Hashes.h"
#include "shared-locks/SharedLocksServer.h"
#include "util/bencode/bencoding.h"
#include "util/time/CoreClock.h"

namespace sltest {

class TestHost final : public SharedLocksHost {
public:
    std::map<std::string, SLFileVersion> files;
    std::vector<std::string> heard;
    std::vector<std::string> lookedUp;

    bool PostToCore(std::function<void()> task) override {
        posted_.push_back(std::move(task));
        return true;
    }
    std::optional<SLFileVersion> FindLocalVersion(const std::string& path) override {
        lookedUp.push_back(path);
        auto it = files.find(path);
        return it != files.end() ? std::optional<SLFileVersion>(it->second) : std::nullopt;
    }
    void MarkRejected(const std::string& path) override { heard.push_back("rejected:" + path); }
    void ClearRejected(const std::string& path) override { heard.push_back("cleared:" + path); }
    void ReportOpen(const std::string& path, const SLClientLock& lock,
                    const std::shared_ptr<const SharedLocksUserInfo>&) override {
        heard.push_back("open:" + path + ":" + std::to_string(lock.access) + "/" + std::to_string(lock.share));
    }
    void ReportClose(const std::string& path, uint32_t access) override {
        heard.push_back("close:" + path + ":" + std::to_string(access));
    }
    void ReportRevoke(const std::string& path, uint64_t modes, bool byTimeout) override {
        heard.push_back("revoke:" + path + ":" + std::to_string(modes & 0xFFFFFFFF) + "/" +
                        std::to_string(modes >> 32) + (byTimeout ? ":timeout" : ":console"));
    }

    // Runs what was posted; the reports heard since the last call.
    std::vector<std::string> RunPosted() {
        auto tasks = std::exchange(posted_, {});
        for (auto& task : tasks) task();
        return std::exchange(heard, {});
    }
    size_t PendingPosts() const { return posted_.size(); }

private:
    std::vector<std::function<void()>> posted_;
};

inline PeerID Peer(uint8_t fill) {
    PeerID id;
    id.bytes.fill(fill);
    return id;
}

// Sets CoreNow for a test and puts it back after.
class ClockAt {
public:
    explicit ClockAt(int64_t now) : saved_(CoreNow.load()) { CoreNow.store(now); }
    ~ClockAt() { CoreNow.store(saved_); }
    void Set(int64_t now) { CoreNow.store(now); }

private:
    int64_t saved_;
};

inline std::shared_ptr<SharedLocksServer> MakeServer(const std::shared_ptr<TestHost>& host,
                                                     int64_t processStart = 1000, PeerID self = Peer(0xAA)) {
    SharedLocksServer::Options options;
    options.logId = "test";
    options.hashes = &GetSha1Provider();
    options.selfId = self;
    options.deviceName = "server";
    options.processStartSeconds = processStart;
    options.maxPathLength = 64;
    return SharedLocksServer::Create(host, options);
}

// {"c": "locks", "startup_token": token, "n": n}
inline BencodedDict LocksMessage(uint32_t token, const BencodedDict& n) {
    BencodedDict m;
    m.InsertCString("c", "locks");
    m.InsertInt64("startup_token", token);
    m.Insert("n", n);
    return m;
}

// "n" holding one handle at path (components joined by '/').
inline BencodedDict Handle(const std::string& path, int64_t a, int64_t s,
                           const std::function<void(BencodedDict&)>& more = {}) {
    BencodedDict n;
    BencodedDict* at = &n;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        const std::string name = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        BencodedDict& d = at->InsertDict(name.c_str());
        if (end == std::string::npos) {
            d.InsertInt64("a", a);
            d.InsertInt64("s", s);
            if (more) more(d);
            break;
        }
        at = &d.InsertDict("n");
        start = end + 1;
    }
    return n;
}

}  // namespace sltest
