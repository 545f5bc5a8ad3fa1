// "exportFilesFromError": every file behind one folder warning, written as
// CSV on the service disk pool and handed with the action's token to the
// feedback upload, which sends it to the console-given server. The action
// answers once: a refusal, or "Files list is serialized. Sending..." when
// the upload starts.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/status/TransferError.h"
#include "fs/DiskIO.h"
#include "jqv/FeedbackUploads.h"
#include "jqv/MCActionsHandler.h"
#include "jqv/actions/ErrorFilesList.h"
#include "util/print/LogPrint.h"

namespace {
namespace export_files_from_error {

constexpr const char* kSource = QS_ASSERT_SOURCE("jqv/actions/MCActionExportFilesFromError");
constexpr char kFailedText[] = "Failed to serialize files list";

// Appends a cell: every cell after the first of its line is preceded by ",".
void AppendCell(std::string& line, bool first, const std::string& cell) {
    if (!first) line += ',';
    line += cell;
}

std::string CellOf(const BencEntity& value) {
    switch (value.GetType()) {
        case BENC_INT:
        case BENC_BIGINT: return std::to_string(value.GetInt64(0));
        case BENC_BOOL: return value.GetBool(false) ? "true" : "false";
        case BENC_STRING: return QuoteCsvCell(value.GetString());
        default: ReportAssertFailure(kSource, __LINE__, kAssertCode); return std::string();
    }
}

class SerializeFilesListToCSVJob final : public MCActionsHandler::BaseMCActionJob {
public:
    SerializeFilesListToCSVJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token,
                               BencodedDict files, std::string url)
        : BaseMCActionJob(handler, std::move(token)), url_(std::move(url)), files_(std::move(files)) {}

    const char* GetName() override { return "SerializeFilesListToCSVJob"; }

    // Disk pool thread: touches only the job's own fields.
    bool Perform() override {
        const BencEntity* files = files_.Get("files");
        if (files != nullptr && files->GetType() == BENC_LIST)
            csv_ = FilesListToCsv(static_cast<const BencodedList&>(*files));
        files_ = BencodedDict();
        return true;
    }

    bool Complete() override {
        const std::shared_ptr<MCActionsHandler> handler = LockHandler();
        Unregister();
        if (IsCancelled() || !handler) return true;
        if (csv_.empty()) {
            handler->SendActionError(GetToken(), kFailedText);
            return true;
        }
        const std::shared_ptr<FeedbackUploads> uploads = Feedback::Get();
        if (!uploads) {
            handler->SendActionError(GetToken(), "Uploads are not available on this agent");
            return true;
        }
        // The one reply: the upload goes on under the feedback machinery,
        // which carries the token to the server.
        handler->SendActionInfo(GetToken(), "Files list is serialized. Sending...", "action", BencodedDict(), true);
        uploads->StartErrorFilesListUpload(url_, GetToken(), std::move(csv_));
        return true;
    }

private:
    std::string url_;
    BencodedDict files_;
    ByteVector csv_;
};

}  // namespace export_files_from_error
}  // namespace

std::string QuoteCsvCell(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

ByteVector FilesListToCsv(const BencodedList& files) {
    using namespace export_files_from_error;
    std::vector<std::string> lines;
    for (size_t i = 0; i < files.GetCount(); ++i) {
        const BencEntity* element = files.At(i);
        if (element == nullptr) continue;
        std::string row;
        if (element->GetType() == BENC_DICT) {
            const BencDictMap& map = element->GetDictMap();
            if (lines.empty()) {
                std::string header;
                bool first = true;
                for (const auto& [key, value] : map) {
                    AppendCell(header, first, QuoteCsvCell(key));
                    first = false;
                }
                lines.push_back(std::move(header));
            }
            bool first = true;
            for (const auto& [key, value] : map) {
                AppendCell(row, first, CellOf(value));
                first = false;
            }
        } else {
            const std::string text = element->GetType() == BENC_STRING ? element->GetString() : std::string();
            if (text.empty()) {
                ReportAssertFailure(kSource, __LINE__, kAssertCode);
                continue;
            }
            if (lines.empty()) lines.emplace_back("path");
            row = QuoteCsvCell(text);
        }
        lines.push_back(std::move(row));
    }
    ByteVector csv;
    size_t total = 0;
    for (const std::string& line : lines) total += line.size() + 1;
    csv.reserve(total);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) csv.push_back('\n');
        csv.insert(csv.end(), lines[i].begin(), lines[i].end());
    }
    return csv;
}

bool MCActionsHandler::ActionExportFilesFromError(const std::string& token, const BencodedDict& request) {
    using namespace export_files_from_error;
    const std::string url = ExpandManagementHost(request.GetStringCopy("server"));
    if (url.empty()) {
        SendActionError(token, "Target server URL cannot be empty");
        return false;
    }
    const std::string refused = CheckUploadUrl(url, GetServerAddress());
    if (!refused.empty()) {
        SendActionError(token, refused);
        return false;
    }
    BaseTransfer* transfer = nullptr;
    const std::shared_ptr<BaseTransferError> entry = FindFilesListError(*this, token, request, &transfer);
    if (!entry) return false;
    BencodedDict files;
    entry->SerializeData(files, transfer, 0);
    const BencEntity* list = files.Get("files");
    if (list == nullptr || list->GetType() != BENC_LIST || static_cast<const BencodedList&>(*list).GetCount() == 0) {
        ReportAssertFailure(kSource, __LINE__, kAssertCode);
        SendActionError(token, kFailedText);
        return false;
    }
    const std::shared_ptr<DiskIO> diskIo = GetPools().diskIo.lock();
    if (!diskIo) {
        SendActionError(token, "Can't acquire thread pool, seems like I'm about to shutdown");
        return false;
    }
    diskIo->QueueJob(std::make_unique<SerializeFilesListToCSVJob>(shared_from_this(), token, std::move(files), url),
                     DiskIO::kServicePoolId, true);
    return true;
}
