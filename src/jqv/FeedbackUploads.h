#pragma once
// The feedback uploads that console actions start: the agent's logs, its
// folders' events logs and the files list exported from a folder warning,
// each kept under the token of the action that started it. The uploads
// themselves belong to the feedback reports, a layer above, which the
// program installs here.
//
// Threads: installed before the core starts and removed after it stops;
// every call on the core thread under the core lock.

#include <cstdint>
#include <memory>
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

// Why a console-given upload URL is refused, empty when it is accepted:
// only http and https, and plain http only to the management server's host.
// serverAddressText: the management server's address ("host:port").
std::string CheckUploadUrl(const std::string& url, const std::string& serverAddressText);
