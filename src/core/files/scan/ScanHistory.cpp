/*
 * Turns the shared state of a scan into a bencoded dictionary and back, and builds two local API
 * answers from a controller. Writer and reader use the same keys, so a key changed on one side
 * must change on the other. Roots are shortened against the folder's path on the way out and
 * joined to it again on the way in. The status decides how much is written, and the reader fills
 * what is absent with defaults.
 */
#include "core/files/scan/ScanHistory.h"

#include <vector>

#include "core/files/folder/ScanContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "errors/SyncErrors.h"
#include "util/bencode/bencoding.h"
#include "util/path/Paths.h"
#include "util/posix/PosixFiles.h"
#include "util/time/CoreClock.h"

namespace {

void InsertText(BencodedDict& out, const char* key, const std::string& text) {
    out.InsertString(key, text.data(), static_cast<int64_t>(text.size()));
}

// With basePath "/data/share", the root "/data/share" gives an empty string, "/data/share/a/b"
// gives "a/b" and "/data/other" stays absolute. The + 1 drops the separator after basePath, so
// basePath is taken to end without one.
std::string RecordRoot(const std::string& root, const std::string& basePath) {
    if (basePath.empty()) return root;
    if (root == basePath) return {};
    if (IsStrictParentPath(basePath, root)) return root.substr(basePath.size() + 1);
    return root;
}

}  // namespace

void WriteScanRecord(const SharedScanState& state, BencodedDict& out, const std::string& basePath) {
    out.InsertInt("id", state.id);
    InsertText(out, "root", RecordRoot(state.root, basePath));
    InsertText(out, "reason", state.reason);
    InsertText(out, "abort_reason", state.abort_reason);
    out.InsertBool("user", state.user);
    out.InsertBool("periodic", state.periodic);
    out.InsertBool("hot", state.hot);
    // Read once, so that the status written and the choice of fields below agree.
    const int32_t status = state.GetStatus();
    out.InsertInt("status", status);
    out.InsertInt64("start_time", state.start_time);
    if (status == SharedScanState::kNotStarted || status == SharedScanState::kAborted) return;
    // Only a finished scan has a final duration. For a running one the time since its start tick
    // is written: CoreNow at 1050 and start_tick at 1000 give 50.
    const int64_t duration = status == SharedScanState::kFinished
                                 ? state.duration
                                 : CoreNow.load(std::memory_order_relaxed) - state.start_tick;
    out.InsertInt64("duration", duration);
    out.InsertInt64("files", state.files.Get());
    out.InsertInt64("ignored_files", state.ignored_files.Get());
    out.InsertInt64("folders", state.folders.Get());
    out.InsertInt64("ignored_folders", state.ignored_folders.Get());
    out.InsertInt64("failed_folders", state.failed_folders.Get());
    out.InsertInt64("streams", state.streams.Get());
    out.InsertInt64("size", state.size.Get());
    out.InsertInt64("ignored_size", state.ignored_size.Get());
    out.InsertInt64("size_indexed", state.size_indexed.Get());
}

SharedScanState ReadScanRecord(const BencodedDict& record, const std::string& rootPath) {
    SharedScanState state;
    state.id = record.GetInt("id", 0);
    const std::string root = record.GetStringCopy("root");
    // An empty root is what RecordRoot writes for the folder itself.
    if (root.empty()) {
        state.root = rootPath;
    } else if (IsAbsolutePath(root.data(), root.size())) {
        state.root = root;
    } else {
        state.root.reserve(rootPath.size() + 1 + root.size());
        // The separator follows rootPath: one that begins with a backslash is joined with a
        // backslash, and all others, an empty one included, with a slash.
        JoinPathInto(state.root, !rootPath.empty() && rootPath[0] == '\\' ? '\\' : '/', rootPath, root);
    }
    state.reason = record.GetStringCopy("reason");
    state.abort_reason = record.GetStringCopy("abort_reason");
    state.user = record.GetBoolFromInt("user", false);
    state.periodic = record.GetBoolFromInt("periodic", false);
    state.hot = record.GetBoolFromInt("hot", false);
    int32_t status = record.GetInt("status", 0);
    if (status == SharedScanState::kRunning) {
        // It did not survive the restart.
        status = SharedScanState::kAborted;
        // Replaces the abort_reason read above, so this step must stay after that read.
        state.abort_reason = "shutdown";
    }
    state.SetStatus(status);
    state.start_time = record.GetInt64("start_time", 0);
    // Duration and counters are absent from a record written before its scan started or after it
    // was aborted, and then read as 0. A record turned from running to aborted above keeps its
    // figures in memory, but WriteScanRecord leaves them out when it is written again.
    state.duration = record.GetInt64("duration", 0);
    state.files = record.GetInt64("files", 0);
    state.ignored_files = record.GetInt64("ignored_files", 0);
    state.folders = record.GetInt64("folders", 0);
    state.ignored_folders = record.GetInt64("ignored_folders", 0);
    state.failed_folders = record.GetInt64("failed_folders", 0);
    state.streams = record.GetInt64("streams", 0);
    state.size = record.GetInt64("size", 0);
    state.ignored_size = record.GetInt64("ignored_size", 0);
    state.size_indexed = record.GetInt64("size_indexed", 0);
    return state;
}

BencodedDict AnswerFolderScansRequest(const SyncFilesController* controller) {
    BencodedDict answer;
    if (controller == nullptr) {
        // This answer has no "scans" list, so a reader of it has to look at "error" first.
        answer.InsertInt64("error", static_cast<int64_t>(SE_INVALID_PARAMETER_VALUE));
        return answer;
    }
    BencodedList& scans = answer.InsertList("scans");
    const std::string& base = controller->GetPath();
    for (const SharedScanState& state : controller->GetScanHistory()) WriteScanRecord(state, scans.AppendDict(), base);
    answer.InsertInt64("error", 0);
    return answer;
}

bool AnswerLazyIndexingRequest(SyncFilesController* controller, bool lazy) {
    // The result tells only whether there was a folder, not whether the setting changed.
    if (controller == nullptr) return false;
    controller->SetLazyIndexing(lazy);
    return true;
}
