#pragma once
// The feedback uploads that console actions start: the agent's logs, its
// folders' events logs and the files list exported from a folder warning,
// each kept under the token of the action that started it. The uploads
// themselves belong to the desktop shell; until it hands in its list, the
// program installs FeedbackUploadsRecord, which keeps what was asked and
// uploads nothing.
//
// Threads: installed before the core starts and removed after it stops;
// every call on the core thread under the core lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"

class FeedbackUploads {
public:
    virtual ~FeedbackUploads() = default;

    // interval: the "logs_interval_from" and "logs_interval_to" pair.
    virtual void StartLogsUpload(const std::string& server, const std::string& pingUrl, const std::string& token,
                                 bool includeFileTree, std::pair<int64_t, int64_t> interval,
                                 bool includeDumps) = 0;
    // rules: "ranges" and "masks", or null; estimate only adds up the size.
    virtual void StartEventsLogsUpload(const std::string& server, const std::string& token,
                                       const std::vector<std::string>& folders,
                                       std::shared_ptr<const BencodedDict> rules, bool estimate) = 0;
    // The CSV goes as the single entry "files.csv" of a ZIP archive.
    virtual void StartErrorFilesListUpload(const std::string& url, const std::string& token, ByteVector csv) = 0;
    // Every upload whose token equals token (an empty one only the empty).
    virtual void CancelUploads(const std::string& token) = 0;
};

namespace Feedback {
// Null removes it; the actions then start nothing.
void Install(std::shared_ptr<FeedbackUploads> uploads);
std::shared_ptr<FeedbackUploads> Get();
}  // namespace Feedback

// The uploads asked for, kept in order; an error files list keeps its ZIP
// archive as the upload would send it. Cancelling drops the records.
class FeedbackUploadsRecord final : public FeedbackUploads {
public:
    enum class Kind { kLogs, kEventsLogs, kErrorFilesList };
    struct Upload {
        Kind kind = Kind::kLogs;
        std::string server;
        std::string token;
        std::string pingUrl;
        bool includeFileTree = false;
        bool includeDumps = false;
        std::pair<int64_t, int64_t> interval{0, 0};
        std::vector<std::string> folders;
        std::shared_ptr<const BencodedDict> rules;
        bool estimate = false;
        // The archive holding "files.csv"; empty when it could not be made.
        ByteVector archive;
    };

    void StartLogsUpload(const std::string& server, const std::string& pingUrl, const std::string& token,
                         bool includeFileTree, std::pair<int64_t, int64_t> interval, bool includeDumps) override;
    void StartEventsLogsUpload(const std::string& server, const std::string& token,
                               const std::vector<std::string>& folders, std::shared_ptr<const BencodedDict> rules,
                               bool estimate) override;
    void StartErrorFilesListUpload(const std::string& url, const std::string& token, ByteVector csv) override;
    void CancelUploads(const std::string& token) override;

    // Any thread.
    std::vector<Upload> Uploads() const;

private:
    void Add(Upload upload);

    mutable std::mutex mutex_;
    std::vector<Upload> uploads_;
};

// The upload's ZIP archive: the bytes as the single entry "files.csv";
// empty when it cannot be written.
ByteVector PackErrorFilesList(const ByteVector& csv);

// Why a console-given upload URL is refused, empty when it is accepted:
// only http and https, and plain http only to the management server's host.
// serverAddressText: the management server's address ("host:port").
std::string CheckUploadUrl(const std::string& url, const std::string& serverAddressText);
