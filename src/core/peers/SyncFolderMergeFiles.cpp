// The file exchange of a merge: "files" batches from the current generator,
// received entries sorted into new, newer, equal and older, "get_files"
// answered from path forms, and the master's choice of the next step.

#include <algorithm>
#include <utility>

#include "core/peers/MergeEntryGenerators.h"
#include "core/peers/PeerMessageConnection.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncFolderMergeController.h"
#include "core/peers/SyncPeer.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/string/StringSerializable.h"

namespace {

// The local entry at a received entry's place: its names followed down from
// the root; null when one is missing.
SyncFileEntry* FindMergeLocalEntry(SyncFileEntry& root, const SyncFileEntry& received) {
    const SyncFileEntry::RootRecord* record = received.GetRootRecord();
    SyncFileEntry* current = &root;
    if (record == nullptr) return current;
    for (std::string_view name : record->relativePath) {
        const FileEntryArray* children = current->GetChildrenArray();
        current = children != nullptr ? children->Find(name) : nullptr;
        if (current == nullptr) return nullptr;
    }
    return current;
}

}  // namespace

uint64_t SyncFolderMergeController::EncodedStringBytes(uint64_t length) {
    uint64_t digits = 1;
    for (uint64_t v = length; v >= 10; v /= 10) ++digits;
    return digits + 1 + length;
}

uint64_t SyncFolderMergeController::MessageByteLimit() const {
    return maxMessageBytes_ != 0 ? maxMessageBytes_ : PeerMessageConnection::kMaxPacketLength;
}

bool SyncFolderMergeController::StillAttached(Request& request) {
    const std::shared_ptr<SyncFilesController> filesController = filesController_.lock();
    if (filesController != nullptr && !filesController->IsStopping()) return true;
    Fail(request, SE_MC_HASH_CHANGED_DURING_MERGE, "Failed process message. Hash was changed during merge");
    request.reply = BencodedDict();
    return false;
}

void SyncFolderMergeController::FailOversizedMessage(Request& request, const char* what, uint64_t bytes) {
    LogAlways("%s would take more than %Lu bytes (%Lu), stopping", what, MessageByteLimit(), bytes);
    request.reply = BencodedDict();
    BadMessage(request);
}

void SyncFolderMergeController::InstallGenerator(std::unique_ptr<MergeEntryGenerator> generator) {
    generator_ = std::move(generator);
}

std::unique_ptr<MergeEntryGenerator> SyncFolderMergeController::MakeRequestedPathsGenerator(
    std::vector<std::string>&& paths) {
    return MakePathsGenerator(tree_, std::move(paths), !peer_version::Above1_4_65535(remoteVersion_),
                              [this](const std::string& path) {
                                  LogAlways("get_files - no entries for path \"%s\"", path.c_str());
                              });
}

bool SyncFolderMergeController::HasPendingWork() const {
    // The remote's owner times are kept until the master's own fast-merge
    // batch has gone: a send-back before it must not end the merge.
    return !filesToRequest_.empty() || !entriesToSendBack_.empty() || !filesToSend_.empty() ||
           !pendingNodes_.empty() || !remoteOwnerTimes_.empty();
}

void SyncFolderMergeController::AppendEntry(BencodedList& files, const SyncFileEntry& entry) const {
    if (peer_version::Above2_255_65535(remoteVersion_)) {
        // One scratch buffer for every entry of the core thread's batches.
        static thread_local ByteVector net;
        entry.WriteNet(net);
        files.AppendString(net.data(), net.size());
    } else {
        entry.WriteBencoded(files.AppendDict(), *shareContext_);
    }
}

CoTask::EagerTask SyncFolderMergeController::SendFiles(Request& request) {
    SendConvTables(request.reply);
    request.reply.InsertCString("m", "files");
    BencodedList& files = request.reply.InsertList("files");
    const int limit = Setting<int>(tsid::merge_max_message_files);
    int added = 0;
    while (generator_ && added < limit) {
        SyncFileEntry* entry = nullptr;
        const MergeEntryGenerator::Step step = generator_->Next(&entry);
        if (step == MergeEntryGenerator::Step::kEntry) {
            AppendEntry(files, *entry);
            ++added;
        } else if (step == MergeEntryGenerator::Step::kFinished) {
            generator_.reset();
        } else {
            generator_->Park();
            co_await CoUtil::Scheduler::YieldAwaiter{false};
            if (!StillAttached(request)) {
                InstallGenerator(nullptr);
                co_return;
            }
        }
    }
    // The next batch comes after other messages, which may change the tree.
    if (generator_) generator_->Park();
    Log("sending %z files, more: %d", uint64_t(files.GetCount()), int(generator_ != nullptr));
    // A send-back in the middle of receiving says "more" to the end, so the
    // remote asks on and hears "get_files_next" for the rest of its own.
    if (generator_ || (isMaster_ && HasPendingWork()) || sendBackPending_) request.reply.InsertInt("more", 1);
    request.result = added > 0;
}

CoTask::EagerTask SyncFolderMergeController::OnFiles(Request& request) {
    if (!ReceiveConvTables(request)) co_return;
    const BencEntity* filesValue = request.message.Get("files");
    if (filesValue == nullptr || filesValue->GetType() != BENC_LIST) {
        receivedEntries_.clear();
        BadMessage(request);
        co_return;
    }
    const auto& files = static_cast<const BencodedList&>(*filesValue);
    Log("processing files message with %z files", uint64_t(files.GetCount()));

    const ShareContext& ctx = *shareContext_;
    const bool netForm = peer_version::Above2_255_65535(remoteVersion_);
    const std::shared_ptr<SyncFilesController> filesController = filesController_.lock();
    const bool preferOwnerTime = filesController != nullptr && filesController->IsContinuousTransfer();
    // The per-entry lines build paths: only when someone reads them.
    const bool logOn = IsLogMaskEnabled(kLogMask);
    SyncFileEntry& root = tree_->Root();
    receivedEntries_.reserve(receivedEntries_.size() + files.GetCount());
    for (size_t i = 0; i < files.GetCount(); ++i) {
        const BencEntity& element = *files.At(i);
        SyncFileEntry& received = receivedEntries_.emplace_back();
        bool read = false;
        if (netForm) {
            if (element.GetType() == BENC_STRING) {
                const std::string_view bytes = element.GetStringView();
                read = received.ConstructFromNet(ctx, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                                 remotePeerID_, nullptr);
            }
        } else if (element.GetType() == BENC_DICT) {
            read = received.ReadBencoded(ctx, static_cast<const BencodedDict&>(element));
        }
        // A record this agent cannot read is as malformed as one of the
        // wrong kind: nothing of the message goes on.
        if (!read || !received.CheckConsistency(ctx)) {
            receivedEntries_.clear();
            BadMessage(request);
            co_return;
        }
        received.GetRootRecord()->root = ctx.GetRootPathShared();

        SyncFileEntry* local = FindMergeLocalEntry(root, received);
        if (local == nullptr) {
            ++receivedCount_;
            continue;
        }
        const bool sameVersion = local->EqualsMetadata(received);
        if (sameVersion) continue;
        const PeerID* localOwner = local->GetOwner(ctx);
        const PeerID* remoteOwner = received.GetOwner(ctx);
        if (local->IsNewerThan(received, ctx, preferOwnerTime)) {
            if (logOn)
                Log("Local file %O is newer than remote t:%d/%d ot:%Lu/%Lu o:%H/%H", local->GetPathFmt().get(),
                int(local->GetTime()), int(received.GetTime()), local->GetOwnerTime(), received.GetOwnerTime(),
                localOwner != nullptr ? localOwner->bytes.data() : nullptr,
                remoteOwner != nullptr ? remoteOwner->bytes.data() : nullptr);
            if (peer_ && !peer_->fullMergeActive) {
                peer_->fullMergePending = true;
                Log("don't expect older files during fast merge, will fallback to full merge next time");
            }
            if (logOn) Log("will send file %s", local->GetSlashPath().c_str());
            entriesToSendBack_.emplace_back(local);
            receivedEntries_.pop_back();
        } else {
            if (logOn)
                Log("Local file %O is older than remote t:%d/%d ot:%Lu/%Lu o:%H/%H", local->GetPathFmt().get(),
                int(local->GetTime()), int(received.GetTime()), local->GetOwnerTime(), received.GetOwnerTime(),
                localOwner != nullptr ? localOwner->bytes.data() : nullptr,
                remoteOwner != nullptr ? remoteOwner->bytes.data() : nullptr);
            ++receivedCount_;
        }
    }

    if (request.message.GetInt64("more", 0) < 1) {
        co_await ContinueMerge(request);
    } else if (entriesToSendBack_.size() > size_t(std::max(Setting<int>(tsid::merge_max_message_files), 0))) {
        sendBackPending_ = true;
        InstallGenerator(MakeEntryListGenerator(std::move(entriesToSendBack_)));
        entriesToSendBack_.clear();
        co_await SendFiles(request);
        request.result = true;
    } else {
        request.reply.InsertCString("m", "get_files_next");
        request.result = true;
    }
}

CoTask::EagerTask SyncFolderMergeController::OnGetFilesNext(Request& request) {
    if (generator_) {
        co_await SendFiles(request);
        // Done with a batch, or failed (no reply left).
        if (request.result || request.reply.Get("m") == nullptr) co_return;
    }
    if (sendBackPending_) {
        // After an empty last batch the reply is that "files"; its "more"
        // brings the remote's next "get_files_next", answered below then.
        if (request.reply.Get("m") == nullptr) {
            sendBackPending_ = false;
            request.reply.InsertCString("m", "get_files_next");
        }
        request.result = true;
        co_return;
    }
    co_await ContinueMerge(request);
}

CoTask::EagerTask SyncFolderMergeController::OnGetFiles(Request& request) {
    const BencEntity* pathsValue = request.message.Get("paths");
    if (pathsValue == nullptr || pathsValue->GetType() != BENC_LIST) {
        BadMessage(request);
        co_return;
    }
    const auto& list = static_cast<const BencodedList&>(*pathsValue);
    Log("processing get_files message with %z paths", uint64_t(list.GetCount()));
    std::vector<std::string> paths;
    paths.reserve(list.GetCount());
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencEntity& element = *list.At(i);
        const std::string_view path = element.GetType() == BENC_STRING ? element.GetStringView() : std::string_view();
        if (path.empty()) {
            BadMessage(request);
            co_return;
        }
        paths.emplace_back(path);
        Log("will send files for %s", paths.back().c_str());
    }
    InstallGenerator(MakeRequestedPathsGenerator(std::move(paths)));
    co_await SendFiles(request);
}

CoTask::EagerTask SyncFolderMergeController::ContinueMerge(Request& request) {
    request.result = true;
    if (!isMaster_) co_return;
    if (!filesToRequest_.empty()) {
        SendGetFiles(request);
        co_return;
    }
    if (!entriesToSendBack_.empty()) {
        InstallGenerator(MakeEntryListGenerator(std::move(entriesToSendBack_)));
        entriesToSendBack_.clear();
        co_await SendFiles(request);
        request.result = true;
        co_return;
    }
    if (!filesToSend_.empty()) {
        InstallGenerator(MakeRequestedPathsGenerator(std::move(filesToSend_)));
        filesToSend_.clear();
        co_await SendFiles(request);
        request.result = true;
        co_return;
    }
    if (!pendingNodes_.empty()) {
        SendGetNodes(request);
        co_return;
    }
    if (!remoteOwnerTimes_.empty()) {
        bool sent = false;
        if (HasNewerOwnerTimes(tree_->GetLatestOwnerTimes(), remoteOwnerTimes_)) {
            InstallGenerator(MakeFastMergeGenerator(std::move(remoteOwnerTimes_)));
            co_await SendFiles(request);
            sent = request.result;
            request.result = true;
            if (!sent) {
                Log("failed to find files to send for fast merge");
                request.reply = BencodedDict();
            }
        }
        remoteOwnerTimes_.clear();
        // Nothing came and nothing goes: the tree hashes decide.
        if (receivedCount_ == 0 && !sent) FallbackToFullMerge(request);
    }
}

void SyncFolderMergeController::SendGetFiles(Request& request) {
    Log("sending get_files message");
    const size_t count = peer_version::Above2_6_65535(remoteVersion_)
                             ? std::min(filesToRequest_.size(),
                                        size_t(std::max(Setting<int>(tsid::merge_max_message_requests), 0)))
                             : std::min(filesToRequest_.size(), kOldAgentMaxPaths);
    uint64_t bytes = 0;
    for (size_t i = 0; i < count; ++i) bytes += EncodedStringBytes(filesToRequest_[i].size());
    if (bytes > MessageByteLimit()) {
        FailOversizedMessage(request, "get_files", bytes);
        return;
    }
    request.reply.InsertCString("m", "get_files");
    BencodedList& paths = request.reply.InsertList("paths");
    paths.Reserve(count);
    for (size_t i = 0; i < count; ++i) {
        BencEntity path;
        path.SetStringMove(std::move(filesToRequest_[i]));
        paths.Append(std::move(path));
    }
    // The rest keep their order for the next round.
    filesToRequest_.erase(filesToRequest_.begin(), filesToRequest_.begin() + std::ptrdiff_t(count));
}
