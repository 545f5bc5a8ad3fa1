#pragma once
// The console's short notices ("m": "event"): "transfer_completed" tells a
// transfer job that its transfer is finished, "scanTransferPath" asks a
// synchronised folder to rescan itself or one path in it. The follow-up
// runs as a message on the folder's files controller.
//
// Threads: Process runs on the core thread with the core lock held; the
// queued messages run where the files controller runs its messages, on the
// core thread. They hold only a weak reference: once the client (and with
// it this object) is gone they do nothing.

#include <functional>
#include <memory>
#include <optional>
#include <string>

class BaseTransfer;
class BencodedDict;
class PolicyJobs;

class ConsoleEvents : public std::enable_shared_from_this<ConsoleEvents> {
public:
    struct Links {
        // A status report for this transfer alone.
        std::function<void(BaseTransfer*)> sendTransferStatus;
        // Every folder-scan session sends its "scans" at once.
        std::function<void()> sendFolderScanStatsNow;
    };

    // The reason a console rescan carries.
    static constexpr const char* kScanReason = "Manually initiated";

    // jobs: the client's job list, which outlives this object.
    ConsoleEvents(PolicyJobs& jobs, Links links);
    ConsoleEvents(const ConsoleEvents&) = delete;
    ConsoleEvents& operator=(const ConsoleEvents&) = delete;

    // 1 when it acted, else 0 (unknown events, unknown ids, transfers of the
    // wrong kind and paths outside the folder are logged and ignored).
    int Process(const BencodedDict& event);

    // path inside the folder at root, relative to it ("" for the root
    // itself); a relative path is taken from the root. nullopt when the
    // normalised path leaves the folder.
    static std::optional<std::string> PathInFolder(const std::string& root, const std::string& path);

private:
    int TransferCompleted(const std::string& id);
    int ScanTransferPath(const std::string& id, const std::string& path);
    // The queued end of "transfer_completed".
    void CompleteTransfer(const std::string& id);

    PolicyJobs& jobs_;
    Links links_;
};
