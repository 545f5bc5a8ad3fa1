#pragma once
// The agent's logs as a report: the rotated log archives of a time interval
// and, when asked, one list of every file entry per folder. SyncFeedback adds
// the user's "feedback.txt" and extra files; the console's log upload adds
// crash dumps (AgentFeedback.h).
//
// Threads: constructors on the caller's thread with the core lock held; the
// folder lists are a snapshot taken there, the archives are written by the
// preparation on a disk worker.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "feedback/BaseFeedback.h"
#include "util/memory/ByteVector.h"

// Log archives (time, path), oldest first: those to send for the interval
// [from, to] (0: open at that end), none made after limit, and the first
// archive closed after the interval's end as the last, since it holds the
// interval's last lines.
std::vector<std::string> SelectLogArchives(const std::vector<std::pair<int64_t, std::string>>& archives,
                                           int64_t limit, int64_t from, int64_t to);

// The usage statistics' common request parameters (key to text) for the
// report's "Params:" lines. The statistics live above this library, so the
// desktop shell installs the source; without one the map is empty. Install
// before reports are made; it is called with the core lock held.
using StatisticsParamsSource = std::map<std::string, std::string> (*)();
void SetStatisticsParamsSource(StatisticsParamsSource source);

class AllLogsFeedback : public BaseFeedback {
public:
    // One folder's records, as its tree had them when the report was made.
    struct FolderList {
        ByteVector records;
        uint64_t count = 0;
    };

    // Core lock held: the folder lists are taken now when fileLists is set.
    AllLogsFeedback(std::shared_ptr<RunContext> context, int32_t queue, std::string url, bool fileLists,
                    std::pair<int64_t, int64_t> interval, std::string token);

    uint64_t GetFilesCount() override;
    void PreparePartOfFeedback() override;

    // Archive path -> records, byte-wise order of the paths.
    const std::map<std::string, FolderList>& GetFolderLists() const { return folderLists_; }

protected:
    // Queues the masked copies of the selected log archives.
    void PrepareLogArchives();
    void PrepareFolderLists();

private:
    std::pair<int64_t, int64_t> interval_;
    std::map<std::string, FolderList> folderLists_;
};

class SyncFeedback final : public AllLogsFeedback {
public:
    // Core lock held. An empty email is an anonymous report.
    SyncFeedback(std::shared_ptr<RunContext> context, int32_t queue, const std::string& email,
                 const std::string& issue, const std::string& text, bool sendLogs, std::vector<std::string> extraFiles);

    void PreparePartOfFeedback() override;
    const std::string& GetReportText() const { return reportText_; }

    // The text of "feedback.txt".
    static std::string MakeReportText(const std::string& email, const std::string& issue, const std::string& text,
                                      bool sendLogs);

private:
    bool sendLogs_;
    std::string reportText_;
    std::vector<std::string> extraFiles_;
};
