// The fast merge of SyncFolderMergeController: both sides compare their
// per-owner highest owner times and send exactly the entries the other has
// not seen, read from the tree's change list; a fast merge that finds nothing
// to exchange while the tree hashes differ turns into a full merge.
#include <string_view>
#include <utility>

#include "core/peers/MergeEntryGenerators.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncFolderMergeController.h"
#include "core/peers/SyncPeer.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ConversionTableStorage.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"

namespace {

// A dead entry (a stub) carries this owner id and owns nothing.
constexpr uint32_t kSendFilesDeadOwner = 0xFFFFFFFF;
// The walk gives the core thread back when (visited + 1) has no bits under
// this mask, as the merge handlers do.
constexpr uint64_t kSendFilesYieldMask = 8191;

// Walks the change list in two passes. Going from the newest entry towards
// the oldest it looks for the point before which the remote has seen every
// owner's changes; from there towards the newest it yields each entry whose
// owner time the remote lacks. The last entry visited is held weakly between
// calls: when it changed or left the tree meanwhile, its links can no longer
// be followed, and the walk starts again from the oldest entry.
class SendFilesGenerator final : public MergeEntryGenerator {
public:
    SendFilesGenerator(SyncFileEntryTree* tree, std::vector<uint64_t>&& remote, std::function<void()> logRestart)
        : tree_(tree), remote_(std::move(remote)), logRestart_(std::move(logRestart)) {
        const std::vector<uint64_t>& local = tree_->GetLatestOwnerTimes();
        at_ = &tree_->Root();
        if (local.size() > remote_.size()) {
            // An owner the remote knows nothing of: everything may be new to it.
            phase_ = Phase::kSend;
            return;
        }
        seen_.assign(remote_.begin(), remote_.begin() + static_cast<ptrdiff_t>(local.size()));
        done_.resize(local.size(), 0);
        for (size_t i = 0; i < local.size(); ++i) {
            if (seen_[i] >= local[i])
                done_[i] = 1;
            else
                ++undone_;
        }
        phase_ = Phase::kFindStart;
    }

    Step Next(SyncFileEntry** entry) override {
        if (phase_ == Phase::kDone) return Step::kFinished;
        SyncFileEntry* const root = &tree_->Root();
        if (!tree_->IsChangeListActive()) {
            phase_ = Phase::kDone;
            return Step::kFinished;
        }
        if (at_ != root && (!held_.IsValid() || SyncFileEntryTree::ChangeListNext(at_) == nullptr)) {
            if (logRestart_) logRestart_();
            phase_ = Phase::kSend;
            at_ = root;
            revisit_ = false;
        }
        for (;;) {
            if (suspendDue_) {
                suspendDue_ = false;
                held_.Reset(at_);
                return Step::kSuspend;
            }
            if (phase_ == Phase::kFindStart) {
                SyncFileEntry* e = SyncFileEntryTree::ChangeListPrev(at_);
                if (e == root) {
                    // Passed the oldest entry: start there.
                    phase_ = Phase::kSend;
                    at_ = root;
                    continue;
                }
                at_ = e;
                Visited();
                const uint32_t owner = e->GetOwnerID();
                if (owner < done_.size() && done_[owner] == 0 && seen_[owner] >= e->GetOwnerTime()) {
                    done_[owner] = 1;
                    --undone_;
                }
                if (undone_ == 0) {
                    phase_ = Phase::kSend;
                    revisit_ = true;
                }
                continue;
            }
            SyncFileEntry* e;
            if (revisit_) {
                revisit_ = false;
                e = at_;
            } else {
                e = SyncFileEntryTree::ChangeListNext(at_);
                if (e == root) {
                    phase_ = Phase::kDone;
                    held_.Reset(nullptr);
                    return Step::kFinished;
                }
                at_ = e;
                Visited();
            }
            const uint32_t owner = e->GetOwnerID();
            if (owner == kSendFilesDeadOwner) continue;
            const uint64_t otime = e->GetOwnerTime();
            if (owner < remote_.size() && remote_[owner] >= otime) continue;
            if (sent_.size() <= owner) sent_.resize(size_t{owner} + 1, 0);
            if (otime < sent_[owner]) continue;
            sent_[owner] = otime;
            held_.Reset(e);
            *entry = e;
            return Step::kEntry;
        }
    }

private:
    enum class Phase { kFindStart, kSend, kDone };

    void Visited() {
        ++visited_;
        if (((visited_ + 1) & kSendFilesYieldMask) == 0) suspendDue_ = true;
    }

    SyncFileEntryTree* tree_;
    // R: the remote's owner times by local owner id.
    std::vector<uint64_t> remote_;
    // S: per owner the highest owner time yielded so far.
    std::vector<uint64_t> sent_;
    // W and its marks: owners whose changes the remote has seen up to the
    // point the backward walk has reached.
    std::vector<uint64_t> seen_;
    std::vector<uint8_t> done_;
    size_t undone_ = 0;
    Phase phase_ = Phase::kDone;
    // The last entry visited; the tree's root stands before the oldest and
    // after the newest entry.
    SyncFileEntry* at_ = nullptr;
    FileEntryWeakPtr held_;
    // The send pass begins at the entry the backward walk stopped at.
    bool revisit_ = false;
    bool suspendDue_ = false;
    uint64_t visited_ = 0;
    std::function<void()> logRestart_;
};

std::string_view MergeFastHashView(const ByteVector& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::unique_ptr<MergeEntryGenerator> MakeSendFilesGenerator(SyncFileEntryTree* tree,
                                                            std::vector<uint64_t>&& remoteOwnerTimes,
                                                            std::function<void()> logRestart) {
    return std::make_unique<SendFilesGenerator>(tree, std::move(remoteOwnerTimes), std::move(logRestart));
}

std::unique_ptr<MergeEntryGenerator> SyncFolderMergeController::MakeFastMergeGenerator(
    std::vector<uint64_t>&& remoteOwnerTimes) {
    return MakeSendFilesGenerator(tree_, std::move(remoteOwnerTimes),
                                  [this] { Log("SendFilesGenerator: iterator invalidated, restarting"); });
}

bool SyncFolderMergeController::IsFastMergeAllowed() {
    const int mode = Setting<int>(tsid::merge_full);
    if (mode == 2) return true;
    if (mode == 1) return false;
    // Asked for by either side: the last merge brought entries that left the
    // tree as it was, which owner times alone would offer again unchanged.
    // So did one whose entries waited for folders that never came: a fast
    // merge offers only what is newer than the owner times already seen,
    // and a folder below them (an owner restarted within the second it was
    // killed in numbers its entries again) would never come.
    const bool pending = peer_ && (peer_->fullMergePending || peer_->mergeTreeFlushed);
    if (!pending && !forceFullMerge_) return true;
    if (peer_) {
        peer_->fullMergePending = false;
        peer_->mergeTreeFlushed = false;
        peer_->fullMergeActive = true;
    }
    return false;
}

std::vector<uint64_t> SyncFolderMergeController::ParseOwnerTimes(const BencodedDict& message) {
    std::vector<uint64_t> times;
    const BencEntity* value = message.Get("owner_times");
    if (value == nullptr || value->GetType() != BENC_LIST) return times;
    ConversionTableStorage* table = shareContext_ ? shareContext_->conversionTables.get() : nullptr;
    if (table == nullptr) return times;
    const auto& list = static_cast<const BencodedList&>(*value);
    const size_t count = list.GetCount();
    for (size_t i = 0; i < count; ++i) {
        // Beyond what we know of the remote's peer table nothing maps.
        const uint32_t local =
            table->Get(ConversionTableStorage::kOwnerIds, static_cast<uint32_t>(i), remotePeerIndex_);
        if (local == ConversionTableStorage::kNoId) break;
        if (times.size() <= local) times.resize(size_t{local} + 1, 0);
        times[local] = static_cast<uint64_t>(list.GetInt64(i, 0));
    }
    return times;
}

bool SyncFolderMergeController::HasNewerOwnerTimes(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    for (size_t i = 0; i < a.size(); ++i) {
        const uint64_t other = i < b.size() ? b[i] : 0;
        if (a[i] > other) return true;
    }
    return false;
}

void SyncFolderMergeController::AddOwnerTimes(BencodedDict& reply) const {
    auto [value, inserted] = reply.Emplace("owner_times", BencodedList());
    if (!inserted) return;
    auto& list = static_cast<BencodedList&>(*value);
    const std::vector<uint64_t>& times = tree_->GetLatestOwnerTimes();
    list.Reserve(times.size());
    for (const uint64_t t : times) list.AppendInt64(static_cast<int64_t>(t));
}

void SyncFolderMergeController::SendGetFiles2(Request& request) {
    Log("sending get_files2 message");
    request.reply.InsertCString("m", "get_files2");
    AddOwnerTimes(request.reply);
}

CoTask::EagerTask SyncFolderMergeController::OnStartFullMerge(Request& request) {
    const BencodedDict& message = request.message;
    if (message.GetStringView("hash").empty()) {
        BadMessage(request);
        co_return;
    }
    // Set again below when this merge falls back.
    if (peer_) peer_->fellBackToFullMerge = false;
    if (message.Get("owner_times") != nullptr && IsFastMergeAllowed()) {
        remoteHash_ = message.GetBytes("hash");
        const std::vector<uint64_t> local = tree_->GetLatestOwnerTimes();
        remoteOwnerTimes_ = ParseOwnerTimes(message);
        if (HasNewerOwnerTimes(remoteOwnerTimes_, local)) {
            // The slave sends first; remoteOwnerTimes_ stays for our part.
            SendGetFiles2(request);
            request.result = true;
            co_return;
        }
        if (HasNewerOwnerTimes(local, remoteOwnerTimes_)) {
            InstallGenerator(MakeFastMergeGenerator(std::exchange(remoteOwnerTimes_, {})));
            co_await SendFiles(request);
            // A batch that failed (the folder went away meanwhile) ends the merge.
            if (errorCode_ != SE_NO_ERROR) co_return;
            if (!request.result) {
                Log("failed to find files to send for fast merge");
                request.reply = BencodedDict();
                FallbackToFullMerge(request);
            }
            request.result = true;
            co_return;
        }
        FallbackToFullMerge(request);
        request.result = true;
        co_return;
    }
    StartFullMerge(request);
    request.result = true;
}

CoTask::EagerTask SyncFolderMergeController::OnGetFiles2(Request& request) {
    InstallGenerator(MakeFastMergeGenerator(ParseOwnerTimes(request.message)));
    co_await SendFiles(request);
    if (errorCode_ != SE_NO_ERROR) co_return;
    // An empty batch tells the master we have nothing newer.
    request.result = true;
}

bool SyncFolderMergeController::FallbackToFullMerge(Request& request) {
    if (!isMaster_ || (peer_ && peer_->fullMergeActive)) return false;
    Log("no files to exchange using fast merge");
    const ByteVector local = CurrentTreeHash();
    if (SyncFileEntryTree::FixedHashEquals(MergeFastHashView(local), MergeFastHashView(remoteHash_)) ||
        tree_->IsStaleMarker(local) ||
        tree_->IsStaleMarker(remoteHash_)) {
        Log("tree hashes are equal or not yet calculated %B/%B, skipping full merge", &local, &remoteHash_);
        // Ours is calculated soon: its change starts the next merge, which
        // compares real hashes. Left uncalculated, no merge would ever look.
        if (tree_->IsStaleMarker(local))
            if (const std::shared_ptr<SyncFilesController> fc = filesController_.lock())
                fc->Saving().ScheduleTreeHashForNewFiles();
        return false;
    }
    Log("tree hashes are different %B/%B, falling back to full merge", &local, &remoteHash_);
    if (Setting<int>(tsid::merge_full) == 2) {
        Log("full merge is disabled");
        return false;
    }
    if (peer_) peer_->fellBackToFullMerge = true;
    StartFullMerge(request);
    return true;
}
