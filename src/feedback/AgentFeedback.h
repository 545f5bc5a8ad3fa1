#pragma once
// The uploads the management console asks for: the agent's logs (with the
// folder lists and, where the local setting allows, crash dumps), its
// folders' events logs, and the files list of a folder warning. Every
// request carries the console action's token; a log upload also pings the
// console's second address with its progress every 10 seconds.
//
// Threads: constructors on the caller's thread with the core lock held (the
// events-log selection reads the core's folders and archive index); the
// preparation on a disk worker; the ping on the core thread's timers.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "feedback/LogFeedback.h"
#include "util/memory/ByteVector.h"

class BencodedDict;
class CoarseThreadTimer;
class PingFeedbackSender;

// The console variants' URL: the report's keys, then the token
// percent-encoded as a whole.
std::string WithToken(const std::string& url, const std::string& token);

struct CrashReportFile {
    std::string folder;  // normalised, ending with "/"
    std::string name;
    uint64_t modified = 0;
};

class AgentLogsFeedback final : public AllLogsFeedback {
public:
    static constexpr int64_t kPingSeconds = 10;

    // includeDumps is what the console asked; the dumps go only while the
    // local setting send_crash_dumps allows them as well.
    AgentLogsFeedback(std::shared_ptr<RunContext> context, int32_t queue, std::string url, std::string pingUrl,
                      std::string token, bool includeFileTree, std::pair<int64_t, int64_t> interval,
                      bool includeDumps);
    ~AgentLogsFeedback() override;

    uint64_t GetFilesCount() override;
    void PrepareFeedback() override;
    void PreparePartOfFeedback() override;
    std::string GetUrl() override;

    // The storage folder's "*.dmp" files.
    static std::vector<CrashReportFile> CollectCrashReports();

    bool IncludesDumps() const { return includeDumps_; }
    // Core thread: the ping timer is armed.
    bool IsPinging() const { return pingTimer_ != nullptr; }
    // When the armed ping fires, in milliseconds of the coarse timers' clock;
    // 0 when none is armed.
    int64_t PingDue() const;
    void PingTick();

protected:
    void OnStart() override;
    void OnCancel() override;

private:
    void StopPing();

    std::string pingUrl_;
    bool includeDumps_;
    std::shared_ptr<CoarseThreadTimer> pingTimer_;
    std::shared_ptr<PingFeedbackSender> pingSender_;
    std::vector<CrashReportFile> crashReports_;
};

class AgentEventsLogsFeedback final : public BaseFeedback {
public:
    // Core lock held: the logs to send are chosen now. rules: "ranges"
    // ({"start", "end"}) and "masks" ({"day", "mask"}), or null for all.
    AgentEventsLogsFeedback(std::shared_ptr<RunContext> context, int32_t queue, std::string url, std::string token,
                            std::vector<std::string> folders, const BencodedDict* rules, bool estimateOnly);

    void PreparePartOfFeedback() override;
    std::string GetUrl() override;

    const std::deque<std::string>& GetCurrentLogs() const { return currentLogs_; }
    const std::deque<std::string>& GetArchivedLogs() const { return archivedLogs_; }

private:
    std::vector<std::string> folders_;
    std::deque<std::string> currentLogs_;
    std::deque<std::string> archivedLogs_;
    bool estimateOnly_;
};

class AgentErrorFilesListFeedback final : public BaseFeedback {
public:
    AgentErrorFilesListFeedback(std::shared_ptr<RunContext> context, int32_t queue, std::string url,
                                std::string token, ByteVector csv);

    void PreparePartOfFeedback() override;
    std::string GetUrl() override;

private:
    ByteVector csv_;
};
