#include "jqv/FeedbackUploads.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

#include "fs/util/osfile/TempNames.h"
#include "jqv/ConnectivitySettings.h"
#include "net/util/Url.h"
#include "util/archive/ZipArchive.h"
#include "util/print/LogPrint.h"
#include "util/string/StringHelpers.h"

namespace {

constexpr uint32_t kFeedbackLog = 0x8000;

std::mutex& InstalledMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<FeedbackUploads>& Installed() {
    static std::shared_ptr<FeedbackUploads> uploads;
    return uploads;
}

}  // namespace

namespace Feedback {

void Install(std::shared_ptr<FeedbackUploads> uploads) {
    std::lock_guard<std::mutex> lock(InstalledMutex());
    Installed() = std::move(uploads);
}

std::shared_ptr<FeedbackUploads> Get() {
    std::lock_guard<std::mutex> lock(InstalledMutex());
    return Installed();
}

}  // namespace Feedback

ByteVector PackErrorFilesList(const ByteVector& csv) {
    std::string path;
    std::string extension = "zip";
    GetTempFileName(&path, &extension);
    ByteVector archive;
    if (path.empty() || !ZipBuffer(csv, "files.csv", path)) return archive;
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path.c_str());
    archive.Assign(bytes.data(), bytes.size());
    return archive;
}

std::string CheckUploadUrl(const std::string& url, const std::string& serverAddressText) {
    const Url parsed(url);
    if (!parsed.IsValid() || (parsed.GetScheme() != "http" && parsed.GetScheme() != "https"))
        return "Upload server URL must be http or https";
    if (parsed.IsSecure()) return std::string();
    // Plain http only where the console itself is: elsewhere the token and
    // the logs would cross the network readable.
    if (parsed.GetHost().empty() || parsed.GetHost() != ToLower(Connectivity::ConsoleHost(serverAddressText)))
        return "Upload server URL must be https for a host other than the management server";
    return std::string();
}

// ---------------------------------------------------------------- record

void FeedbackUploadsRecord::StartLogsUpload(const std::string& server, const std::string& pingUrl,
                                            const std::string& token, bool includeFileTree,
                                            std::pair<int64_t, int64_t> interval, bool includeDumps) {
    Upload upload;
    upload.kind = Kind::kLogs;
    upload.server = server;
    upload.token = token;
    upload.pingUrl = pingUrl;
    upload.includeFileTree = includeFileTree;
    upload.interval = interval;
    upload.includeDumps = includeDumps;
    Add(std::move(upload));
}

void FeedbackUploadsRecord::StartEventsLogsUpload(const std::string& server, const std::string& token,
                                                  const std::vector<std::string>& folders,
                                                  std::shared_ptr<const BencodedDict> rules, bool estimate) {
    Upload upload;
    upload.kind = Kind::kEventsLogs;
    upload.server = server;
    upload.token = token;
    upload.folders = folders;
    upload.rules = std::move(rules);
    upload.estimate = estimate;
    Add(std::move(upload));
}

void FeedbackUploadsRecord::StartErrorFilesListUpload(const std::string& url, const std::string& token,
                                                      ByteVector csv) {
    Upload upload;
    upload.kind = Kind::kErrorFilesList;
    upload.server = url;
    upload.token = token;
    upload.archive = PackErrorFilesList(csv);
    if (upload.archive.empty()) LogPrintMasked(kFeedbackLog, "FEEDBACK: Failed to send files list exported from error");
    Add(std::move(upload));
}

void FeedbackUploadsRecord::CancelUploads(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(uploads_, [&](const Upload& upload) { return upload.token == token; });
}

std::vector<FeedbackUploadsRecord::Upload> FeedbackUploadsRecord::Uploads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploads_;
}

void FeedbackUploadsRecord::Add(Upload upload) {
    // Neither the token nor the URL: the console's tokens stay out of the log.
    static constexpr const char* kKindNames[] = {"logs", "events logs", "error files list"};
    LogPrintMasked(kFeedbackLog, "FEEDBACK: %s upload recorded, nothing is sent yet",
                   kKindNames[static_cast<int>(upload.kind)]);
    std::lock_guard<std::mutex> lock(mutex_);
    uploads_.push_back(std::move(upload));
}
