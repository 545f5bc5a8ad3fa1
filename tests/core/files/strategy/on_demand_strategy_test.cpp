// On-demand folders: which strategy the factory builds, what reaches the
// volume and what the strategy still decides itself, how an access change
// moves the running volume and the policy state, and the file-policy cache's
// disk space, removal and update-download answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/files/strategy/StrategyFolder.h"
#include "core/files/folder/BaseEntryJob.h"
#include "core/transfer/BaseTransfer.h"
#include "core/status/ErrorHandler.h"
#include "core/agent/FileSync.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/status/TransferError.h"
#include "core/files/folder/TransferSize.h"
#include "core/files/policy/FilePolicyCacheController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilePolicyCacheROStrategy.h"
#include "core/files/strategy/FilePolicyCacheRWStrategy.h"
#include "core/files/strategy/FuseSelectiveROStrategy.h"
#include "core/files/strategy/FuseSelectiveRWStrategy.h"
#include "core/files/strategy/FuseVolume.h"
#include "core/files/strategy/ReadWriteStrategy.h"
#include "crypto/FolderKey.h"
#include "fs/FSBridge.h"
#include "fs/FileEntryExtra.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/FileInfo.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"

namespace on_demand_strategy_test {

// Records what it is asked, as "operation:relative path"; answers as set.
class DoubleVolume final : public FuseVolume {
public:
    explicit DoubleVolume(std::string mountPath) : mountPath_(std::move(mountPath)) {}

    std::vector<std::string> calls;
    // Answer of CanFreeUpFileSpace. When it is false, RemovePath on the strategy queues no removal
    // job.
    bool freeUp = true;
    bool knownState = false;
    bool noHandles = true;
    // Answer of GetState. The strategy calls the folder accessible above 1, so the default of 2
    // means accessible.
    int state = 2;
    SyncFileEntry::ErrorStatus applyStatus;
    // Entries that OnDownloadCancelled hands back to the strategy, which then sends cancel
    // messages for them too. The pointers are weak, so the list keeps no entry alive.
    std::vector<FileEntryWeakPtr> waiting;

    void Start() override { calls.emplace_back("Start"); }
    void Stop() override { calls.emplace_back("Stop"); }
    void OnEntryDownloaded(SyncFileEntry* e) override { Note("OnEntryDownloaded", e); }
    void OnEntryDownloadFailed(SyncFileEntry* e) override { Note("OnEntryDownloadFailed", e); }
    // Notes the remote entry rather than the local one, so the recorded path is the remote path.
    void OnGotFileFromRemote(SyncFileEntry*, SyncFileEntry* remote) override { Note("OnGotFileFromRemote", remote); }
    void OnInsertedFileFromRemote(SyncFileEntry* e, bool, bool) override { Note("OnInsertedFileFromRemote", e); }
    bool ShouldPerformFileEntryJobForInsertedEntry(SyncFileEntry* e, const PeerID*) override {
        Note("ShouldPerform", e);
        return true;
    }
    bool CanPerformJobForKnownState(SyncFileEntry* e, const PVInfo&) override {
        Note("CanPerformJobForKnownState", e);
        return knownState;
    }
    void CheckFreeUpByTimeout(SyncFileEntry* e, const SyncFileInfo&, bool) override { Note("CheckFreeUpByTimeout", e); }
    bool CanFreeUpFileSpace(SyncFileEntry* e, bool) override {
        Note("CanFreeUpFileSpace", e);
        return freeUp;
    }
    SyncFileEntry::ErrorStatus ApplyEntryState(SyncFileEntry* e, const SyncFileInfo&, const SyncFileInfo&,
                                               FileID&) override {
        Note("ApplyEntryState", e);
        return applyStatus;
    }
    std::vector<FileEntryWeakPtr> OnDownloadCancelled(SyncFileEntry* e) override {
        Note("OnDownloadCancelled", e);
        return waiting;
    }
    void OnPeriodicScanFinished(const ScanContext&) override { calls.emplace_back("OnPeriodicScanFinished"); }
    void OnTimer() override { calls.emplace_back("OnTimer"); }
    // Completes at once and notes nothing, so scanned folders leave no trace in calls.
    CoTask::LazyTask CoOnFolderScanned(const ScanContext*, std::string, const ScannedChildren&,
                                       CoUtil::Scheduler&) override {
        co_return;
    }
    void OnTorrentUnloaded(SyncFileEntry* e) override { Note("OnTorrentUnloaded", e); }
    void OnEntryHasRemoteCopy(SyncFileEntry* e) override { Note("OnEntryHasRemoteCopy", e); }
    void OnCacheSizeExceeded(uint64_t bytes) override { calls.push_back("OnCacheSizeExceeded:" + std::to_string(bytes)); }
    // The plain getters from here on are not recorded, so the exact comparisons of calls do not
    // depend on how often the strategy asks them.
    bool HasNoOpenHandles() const override { return noHandles; }
    int GetState() const override { return state; }
    const std::string& GetMountPath() const override { return mountPath_; }
    std::vector<PendingRequest> GetPendingRequests() const override { return {}; }

private:
    // Produces entries such as "ApplyEntryState:d/a". A null entry is written as "null" instead of
    // being dereferenced.
    void Note(const char* what, const SyncFileEntry* e) {
        calls.push_back(std::string(what) + ":" + (e != nullptr ? e->GetPath() : std::string("null")));
    }
    std::string mountPath_;
};

// A selective folder whose jobs are kept instead of run.
class OnDemandController final : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;
    // Drops the kept jobs while the controller is still whole, before its members and its base are
    // destroyed.
    ~OnDemandController() override { queued.clear(); }

    bool IsSelectiveSync() const override { return true; }
    // Keeps the job instead of running it, so a test sees what the strategy decided without the
    // effects of the job. A null job is ignored.
    void QueueJob(int32_t /*activity*/, std::unique_ptr<BaseEntryJob> job, const QueueJobParams& /*params*/) override {
        if (job) queued.push_back(std::move(job));
    }
    void SelectChildrenForDownload(bool on) { childrenSelectedForDownload = on; }
    // Returns the names in queue order and empties the queue, so a second call reports only jobs
    // queued since the first.
    std::vector<std::string> TakeQueuedNames() {
        std::vector<std::string> names;
        for (const auto& job : queued) names.emplace_back(job->GetName());
        queued.clear();
        return names;
    }

    std::vector<std::unique_ptr<BaseEntryJob>> queued;
};

// Reports the counters the test sets.
class SizeListener final : public FilesControllerListenerStub {
public:
    // Returns a reference to the public member, so whatever a test adds to size is seen the next
    // time the strategy asks.
    const TransferSize& GetTransferSize() override { return size; }
    TransferSize size;
};


// The pinning text is pasted into the JSON as it stands, so callers bring their own quotes:
// R"("keep")" gives "pinning": ["keep"]. The exclusion list is always ["secret"], which the ignore
// and move tests rely on.
BencodedDict PolicyDict(const std::string& pinning, int64_t limit) {
    BencEntity value = BencJson::FromJson(R"({"pinning": [)" + pinning +
                                          R"(], "hydration": [], "exclusion": ["secret"], "sizeLimit": )"
                                          R"({"type": "absolute", "value": )" +
                                          std::to_string(limit) + "}}");
    EXPECT_EQ(value.GetType(), BENC_DICT);
    // Returns a copy, since the parsed value ends with this function.
    return static_cast<const BencodedDict&>(value);
}

// DoubleVolume just stores this path and returns it, so nothing is mounted here.
const char kMountPath[] = "/mnt/od";

struct FolderOptions {
    bool readWrite = true;
    // The pinning list of the folder's policy; empty: no policy.
    const char* policyPinning = "";
    int64_t policyLimit = 4096;
    // When false, FuseVolume keeps no maker. The factory then returns null and reports an error,
    // and the folder is left without a strategy.
    bool withMaker = true;
};

// An on-demand folder on a temporary directory. Its settings are a layer of
// their own over the registry, as a folder's are.
struct OnDemandFolder {
    // Declared first, so the directory is destroyed last, after the controller that works in it.
    testsupport::TempDir dir{"qondemand"};
    std::shared_ptr<TransferSettings> registry;
    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<ShareContext> ctx = std::make_shared<ShareContext>();
    std::shared_ptr<OnDemandController> fc;
    std::shared_ptr<strategy_test::StrategyErrorSink> errors = std::make_shared<strategy_test::StrategyErrorSink>();
    // Declared after fc and therefore destroyed before it, which is why the destructor detaches it
    // from the controller first.
    SizeListener listener;
    // Every volume made, newest last.
    std::vector<std::weak_ptr<DoubleVolume>> volumes;

    // The order matters. The key and settings go into the context before the controller is built
    // on it, and the maker is set before the factory runs, because the factory needs it to make a
    // volume.
    explicit OnDemandFolder(const FolderOptions& options = {}) {
        registry = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*registry);
        settings = TransferSettings::CreateChild(*registry);
        std::shared_ptr<FolderKey> key = testsupport::TestFolderKey(7, testsupport::CountingPeer(1));
        if (!options.readWrite) key = key->CreateReadOnlyCopy();
        ctx->SetKeyAndSettings(key, settings);
        fc = std::make_shared<OnDemandController>(settings, ctx);
        strategy_test::PrepareStrategyController(*fc, dir.path(), &listener);
        if (options.withMaker) {
            // The maker captures this, so it must not outlive the folder; the destructor clears
            // it. Since the maker is static, two of these folders alive at once would share the
            // later one's maker.
            FuseVolume::SetMaker([this](SyncFilesController*, const std::string& path, std::weak_ptr<ErrorHandler>) {
                auto volume = std::make_shared<DoubleVolume>(path);
                // Kept as a weak pointer so that the strategy alone decides how long a volume
                // lives. A strong one would spoil the checks of the live volume count.
                volumes.push_back(volume);
                return volume;
            });
        }
        // Make returns null when no volume can be made, so the folder may end up with no strategy;
        // strategy() must not be called then.
        fc->InstallStrategy(Make(options.readWrite, options.policyPinning, options.policyLimit));
    }
    // Undoes the setup in reverse. The strategy goes first and with it the volume, then the kept
    // jobs, then the listener that would otherwise be destroyed under the controller. Last comes
    // the maker that points to this object.
    ~OnDemandFolder() {
        fc->InstallStrategy(nullptr);
        fc->queued.clear();
        fc->SetListener(nullptr);
        FuseVolume::SetMaker({});
    }

    // What the factory builds for the folder now.
    std::shared_ptr<FilesControllerStrategy> Make(bool readWrite, const std::string& pinning, int64_t limit) {
        // Besides building a strategy, this switches the folder's key to the requested access. The
        // key is derived from the same seed each time, so the folder changes its access and not
        // its identity.
        std::shared_ptr<FolderKey> key = testsupport::TestFolderKey(7, testsupport::CountingPeer(1));
        if (!readWrite) key = key->CreateReadOnlyCopy();
        ctx->folderKey = key;
        AddTransferParams params;
        params.secondPath = kMountPath;
        // With an empty pinning text no policy is passed at all and limit is ignored. The factory
        // may then take over the policy of the strategy that is still installed.
        if (!pinning.empty()) params.filePolicy = std::make_shared<BencodedDict>(PolicyDict(pinning, limit));
        return FilesControllerStrategy::Create(fc.get(), params, true, errors);
    }
    // The counters a file-policy cache binds to its state, as a database load makes them.
    void LoadCounters() {
        // The folders with a policy need this call before Init, and with their strategy already
        // installed; see the death test on counters of the wrong kind. The collected entries are
        // not used here.
        std::vector<SyncFileEntry*> withStatuses;
        ASSERT_TRUE(fc->Database().Read(*fc->GetTree(), withStatuses));
    }

    // Dereferences the installed strategy, so one has to be installed.
    FilesControllerStrategy& strategy() { return *fc->GetStrategy(); }
    // The newest volume, or null when none was made or it is already gone. After a second Make
    // this is the new volume and not the running one, so tests that need the old one fetch it
    // earlier.
    std::shared_ptr<DoubleVolume> volume() { return volumes.empty() ? nullptr : volumes.back().lock(); }
    // Adds an entry to the tree alone; no file is written to disk, although the entry is marked as
    // existing. The local object ends here, so callers must use the returned pointer. A file with
    // a size also gets a fixed hash of 20 bytes, while directories, links and empty files take the
    // shorter constructor.
    SyncFileEntry* Add(const std::string& path, FileType type, uint64_t size = 0) {
        const PathVectorT<std::string> vector(path, '/');
        std::unique_ptr<SyncFileEntry> e;
        if (type == FT_FILE && size != 0)
            e = std::make_unique<SyncFileEntry>(*ctx, vector, ByteVector(std::string(20, 'h')), 1, size, type);
        else
            e = std::make_unique<SyncFileEntry>(*ctx, vector, type);
        e->SetMTime(1000);
        e->SetSelected(true);
        e->SetExists(true, 0, *ctx);
        return fc->InsertEntry(*e);
    }
};

template <class T>
bool Is(const std::shared_ptr<FilesControllerStrategy>& s) {
    // Compares the exact dynamic type. A dynamic_cast would not do, because the policy cache
    // strategies derive from the plain on-demand ones and would pass for them.
    if (!s) return false;
    const FilesControllerStrategy& ref = *s;
    return std::type_index(typeid(ref)) == std::type_index(typeid(T));
}

TEST(OnDemandStrategy, FactoryBuildsTheClassOfTheAccessAndPolicyOnceAVolumeCanBeMade) {
    struct Row {
        const char* name;
        FolderOptions options;
        std::function<bool(const std::shared_ptr<FilesControllerStrategy>&)> is;
        // Null when a strategy is made.
        const char* error;
    } rows[] = {
        {"read-write, empty policy", {}, Is<FuseSelectiveRWStrategy>, nullptr},
        {"read-only, empty policy", {.readWrite = false}, Is<FuseSelectiveROStrategy>, nullptr},
        {"read-write with a policy", {.policyPinning = R"("keep")"}, Is<FilePolicyCacheRWStrategy>, nullptr},
        {"read-only with a policy", {.readWrite = false, .policyPinning = R"("keep")"},
         Is<FilePolicyCacheROStrategy>, nullptr},
        {"no volume yet", {.withMaker = false}, nullptr, "this build has no FuseSelectiveRWStrategy"},
        {"no volume yet, with a policy", {.readWrite = false, .policyPinning = R"("keep")", .withMaker = false},
         nullptr, "this build has no FilePolicyCacheROStrategy"},
    };
    for (const Row& r : rows) {
        // The counter is shared by the whole process, so it is compared with its value before the
        // row and not with zero.
        const int64_t before = SyncManager::liveFuseVolumes.load();
        {
            // The folder lives in an inner scope so that the count can be read once more after its
            // destruction. The local s is destroyed before f, so f releases the last hold on the
            // strategy.
            OnDemandFolder f(r.options);
            const std::shared_ptr<FilesControllerStrategy> s = f.fc->GetStrategy();
            if (r.error != nullptr) {
                EXPECT_EQ(s, nullptr) << r.name;
                // A failed build leaves no strategy, exactly one reported error and no volume in
                // the count.
                ASSERT_EQ(f.errors->errors.size(), 1u) << r.name;
                const std::string text = f.errors->errors[0]->GetDescription();
                EXPECT_NE(text.find(r.error), std::string::npos) << r.name << ": " << text;
                EXPECT_EQ(SyncManager::liveFuseVolumes.load(), before) << r.name;
                continue;
            }
            ASSERT_NE(s, nullptr) << r.name;
            EXPECT_TRUE(r.is(s)) << r.name;
            EXPECT_TRUE(f.errors->errors.empty()) << r.name;
            EXPECT_TRUE(s->IsFuse()) << r.name;
            // GetStrategy on the strategy reports the access as a number: 0 for read-write and 1
            // for read-only.
            EXPECT_EQ(s->GetStrategy(), r.options.readWrite ? 0 : 1) << r.name;
            EXPECT_EQ(s->GetFolderPath(), kMountPath) << r.name;
            // A non-empty pinning text means that a policy was passed, and this is what makes the
            // folder a gateway cache.
            EXPECT_EQ(s->IsGatewayCache(), *r.options.policyPinning != '\0') << r.name;
            // The volume is counted while a strategy holds it.
            EXPECT_EQ(SyncManager::liveFuseVolumes.load(), before + 1) << r.name;
        }
        EXPECT_EQ(SyncManager::liveFuseVolumes.load(), before) << r.name;
    }
}

TEST(OnDemandStrategy, RebuildWithoutAPolicyKeepsTheGatewayCachePolicy) {
    OnDemandFolder f({.policyPinning = R"("keep")"});
    f.LoadCounters();
    f.strategy().Init();
    // The access change brings empty parameters.
    const std::shared_ptr<FilesControllerStrategy> next = f.Make(false, "", 0);
    ASSERT_TRUE(Is<FilePolicyCacheROStrategy>(next));
    EXPECT_TRUE(next->GetAppliedFilePolicy().Equals(PolicyDict(R"("keep")", 4096)));
}

TEST(OnDemandStrategy, VolumeDecidesWhatItOwnsAndTheStrategyTheRest) {
    struct Row {
        const char* name;
        // Prepares the volume's answers before act runs. volumeCalls and queued are then compared
        // as complete lists, so an additional call or job fails the row as well.
        std::function<void(DoubleVolume&)> set;
        std::function<void(OnDemandFolder&, SyncFileEntry*)> act;
        std::vector<std::string> volumeCalls;
        std::vector<std::string> queued;
        // Looks at "d/a" after act. Rows that care about "top" make their checks inside act
        // instead.
        std::function<bool(SyncFileEntry*)> entryCheck;
    } rows[] = {
        {"volume lets the file go: the removal runs",
         [](DoubleVolume& v) { v.freeUp = true; },
         [](OnDemandFolder& f, SyncFileEntry* e) { f.strategy().RemovePath(e, false); },
         {"CanFreeUpFileSpace:d/a"}, {"RemovePathJob"}, nullptr},
        {"not on the priority peers yet: nothing is removed",
         [](DoubleVolume& v) { v.freeUp = false; },
         [](OnDemandFolder& f, SyncFileEntry* e) { f.strategy().RemovePath(e, false); },
         {"CanFreeUpFileSpace:d/a"}, {}, nullptr},
        {"volume status after a clean base step",
         [](DoubleVolume& v) { v.applyStatus = SyncFileEntry::ErrorStatus(7); },
         [](OnDemandFolder& f, SyncFileEntry* e) {
             FileID id;
             // The base step reports no error here, so the code 7 set on the volume can only have
             // come from the volume.
             EXPECT_EQ(f.strategy().ApplyEntryState(e, SyncFileInfo(), SyncFileInfo(), id).code, 7);
         },
         {"ApplyEntryState:d/a"}, {}, nullptr},
        {"known state with a type: the volume says yes",
         [](DoubleVolume& v) { v.knownState = true; },
         [](OnDemandFolder& f, SyncFileEntry* e) {
             EXPECT_TRUE(f.strategy().CanPerformJobForKnownState(e, PVInfo(), PVInfo(), false));
         },
         {"CanPerformJobForKnownState:d/a"}, {}, nullptr},
        {"a cancel: the volume first, then every entry its requests waited for, each once",
         [](DoubleVolume&) {},
         [](OnDemandFolder& f, SyncFileEntry* e) {
             // The list names "d/a" itself as well as "top". Sending a message for the cancelled
             // entry and one for each list element would give three; the expected two show that
             // "d/a" is not repeated.
             f.volume()->waiting = {FileEntryWeakPtr(e), FileEntryWeakPtr(f.fc->FindEntryByRelativePath("top"))};
             f.strategy().StopDownloadingEntry(e);
         },
         {"OnDownloadCancelled:d/a"}, {"CancelDownloadingEntryMessage", "CancelDownloadingEntryMessage"}, nullptr},
        {"inserted below a folder: not selected by the children rule",
         [](DoubleVolume&) {},
         [](OnDemandFolder& f, SyncFileEntry* e) {
             // The children rule is on, but "d/a" sits below "d" and not at the root, so it must
             // stay without the lasting selection. Add selects entries, which is why the selection
             // is cleared first.
             f.fc->SelectChildrenForDownload(true);
             e->SetSelected(false);
             f.strategy().OnInsertedFileFromRemote(e, false, true);
         },
         {"OnInsertedFileFromRemote:d/a"}, {},
         [](SyncFileEntry* e) { return !e->IsAlwaysSelectedForDownload(false); }},
        {"inserted at the root with children selected: selected for good",
         [](DoubleVolume&) {},
         [](OnDemandFolder& f, SyncFileEntry*) {
             // Same rule, but "top" lies directly in the root, so the rule applies. Starting
             // unselected shows that the handler sets the selection.
             f.fc->SelectChildrenForDownload(true);
             SyncFileEntry* top = f.fc->FindEntryByRelativePath("top");
             top->SetSelected(false);
             f.strategy().OnInsertedFileFromRemote(top, false, true);
             EXPECT_TRUE(top->IsAlwaysSelectedForDownload(false));
             EXPECT_TRUE(top->IsSelected());
         },
         {"OnInsertedFileFromRemote:top"}, {}, nullptr},
        {"inserted at the root without the children rule: left as it is",
         [](DoubleVolume&) {},
         [](OnDemandFolder& f, SyncFileEntry*) {
             SyncFileEntry* top = f.fc->FindEntryByRelativePath("top");
             // Add has already selected "top", so IsSelected would say nothing here. Only the
             // lasting mark shows whether the handler changed the entry.
             f.strategy().OnInsertedFileFromRemote(top, false, true);
             EXPECT_FALSE(top->IsAlwaysSelectedForDownload(false));
         },
         {"OnInsertedFileFromRemote:top"}, {}, nullptr},
    };
    for (const Row& r : rows) {
        OnDemandFolder f;
        f.Add("d", FT_DIRECTORY);
        SyncFileEntry* e = f.Add("d/a", FT_FILE, 10);
        f.Add("top", FT_FILE, 10);
        // Adding entries may have queued jobs of its own; they are dropped so that the comparison
        // sees just those of act.
        f.fc->queued.clear();
        std::shared_ptr<DoubleVolume> v = f.volume();
        ASSERT_NE(v, nullptr);
        r.set(*v);
        r.act(f, e);
        // Init is not called in this test, so no "Start" comes before the recorded calls.
        EXPECT_EQ(v->calls, r.volumeCalls) << r.name;
        EXPECT_EQ(f.fc->TakeQueuedNames(), r.queued) << r.name;
        if (r.entryCheck) {
            EXPECT_TRUE(r.entryCheck(e)) << r.name;
        }
    }
}

TEST(OnDemandStrategy, RefusedLinkStopsBeforeTheVolume) {
    OnDemandFolder f;
    SyncFileEntry* link = f.Add("out", FT_SYMLINK);
    // The entry sits in the folder's root, so the first ".." already leaves the folder.
    link->SetLink("../../elsewhere");
    const SyncFileInfo target = f.fc->GetFSBridge()->GetFileInfo(f.fc->GetFullPath("out"), 0);
    FileID id;
    EXPECT_EQ(f.strategy().ApplyEntryState(link, SyncFileInfo(), target, id).code,
              FilesControllerStrategy::kErrorInvalidSymlink);
    // Not even ApplyEntryState was forwarded: the link is refused in the strategy before the
    // volume is asked.
    EXPECT_TRUE(f.volume()->calls.empty());
}

TEST(OnDemandStrategy, AccessAndMountAnswersComeFromTheVolume) {
    OnDemandFolder f;
    std::shared_ptr<DoubleVolume> v = f.volume();
    // States 0 and 1 mean not accessible, 2 and 3 accessible. The strategy reads the state at each
    // call, so changing the field is enough.
    for (int state : {0, 1, 2, 3}) {
        v->state = state;
        EXPECT_EQ(f.strategy().IsFolderAccessible(), state > 1) << state;
    }
    v->noHandles = false;
    EXPECT_FALSE(f.strategy().CanSwitchFSBridge());
    v->noHandles = true;
    EXPECT_TRUE(f.strategy().CanSwitchFSBridge());
    EXPECT_EQ(f.strategy().GetFileIDTrackingMode(), 2);
    EXPECT_FALSE(f.strategy().CheckCanProceedRename(SyncFileInfo(), SyncFileInfo(), nullptr, nullptr));
}

TEST(OnDemandStrategy, AccessChangeHandsTheRunningVolumeToTheNewStrategy) {
    struct Row {
        const char* name;
        FolderOptions from;
        bool policy;
    } rows[] = {
        {"read-write to read-only", {}, false},
        {"read-only to read-write", {.readWrite = false}, false},
        {"policy cache, read-write to read-only", {.policyPinning = R"("keep")"}, true},
        {"policy cache, read-only to read-write", {.readWrite = false, .policyPinning = R"("keep")"}, true},
    };
    for (const Row& r : rows) {
        OnDemandFolder f(r.from);
        f.LoadCounters();
        f.strategy().Init();
        const std::shared_ptr<FilesControllerStrategy> old = f.fc->GetStrategy();
        const std::shared_ptr<DoubleVolume> running = f.volume();
        // Init is what starts the volume, and exactly once. The pointer is fetched before the
        // second Make, after which f.volume() would return the newer volume.
        ASSERT_EQ(running->calls, std::vector<std::string>{"Start"}) << r.name;
        FilePolicyCacheController* state = nullptr;
        if (r.policy) {
            // The two accesses have separate classes with no common type used here, so the access
            // picks the cast. A cast to a reference throws on the wrong class instead of giving
            // null.
            state = r.from.readWrite ? dynamic_cast<FilePolicyCacheRWStrategy&>(*old).GetPolicyState()
                                     : dynamic_cast<FilePolicyCacheROStrategy&>(*old).GetPolicyState();
            ASSERT_NE(state, nullptr) << r.name;
        }
        // Read before the new strategy is built. Make raises the count by one with a second
        // volume, and the migration has to bring it back to this value.
        const int64_t live = SyncManager::liveFuseVolumes.load();
        std::shared_ptr<FilesControllerStrategy> next = f.Make(!r.from.readWrite, "", 0);
        ASSERT_NE(next, nullptr) << r.name;
        // Starts as false, so the true expected below must have been set by the migration.
        bool rescan = false;
        next->MigrateOnPermissionChange(old, rescan);
        // The volume made for the new strategy is gone; the running one moved.
        EXPECT_EQ(SyncManager::liveFuseVolumes.load(), live) << r.name;
        // Two casts cover the four on-demand classes, because the cache strategies derive from the
        // plain ones of the same access. Null means that the strategy holds no volume or is of
        // some other class.
        auto moved = [](const std::shared_ptr<FilesControllerStrategy>& s) -> FuseVolume* {
            if (auto* rw = dynamic_cast<FuseSelectiveRWStrategy*>(s.get())) return rw->GetVolume().get();
            if (auto* ro = dynamic_cast<FuseSelectiveROStrategy*>(s.get())) return ro->GetVolume().get();
            return nullptr;
        };
        EXPECT_EQ(moved(next), running.get()) << r.name;
        EXPECT_EQ(moved(old), nullptr) << r.name;
        EXPECT_TRUE(rescan) << r.name;
        if (r.policy) {
            FilePolicyCacheController* now = r.from.readWrite
                                                 ? dynamic_cast<FilePolicyCacheROStrategy&>(*next).GetPolicyState()
                                                 : dynamic_cast<FilePolicyCacheRWStrategy&>(*next).GetPolicyState();
            // The same object and not an equal copy: the policy state moves over as the volume
            // does.
            EXPECT_EQ(now, state) << r.name;
        }
        // The new strategy is installed and then shut down. The list shows one "Start" and one
        // "Stop", so the volume was neither stopped nor started again during the change of access.
        f.fc->InstallStrategy(next);
        next->OnShutdown();
        EXPECT_EQ(running->calls, (std::vector<std::string>{"Start", "Stop"})) << r.name;
    }
}

TEST(OnDemandStrategyDeathTest, MigrationFromAnUnexpectedClassStops) {
    // In this style googletest runs the test binary again for the child process instead of
    // continuing from a plain fork, which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        const char* name;
        FolderOptions to;
        // Builds the replaced strategy in the folder.
        std::function<std::shared_ptr<FilesControllerStrategy>(OnDemandFolder&)> from;
        // Chooses the call under test: true goes to MigrateOnPermissionChange, false to
        // MigrateOnStrategyChange, where the access is expected to stay the same.
        bool permission;
    } rows[] = {
        {"on-demand from a regular read-write strategy", {.readWrite = false},
         [](OnDemandFolder& f) { return std::make_shared<ReadWriteStrategy>(f.fc.get()); }, true},
        {"on-demand from the same access", {},
         [](OnDemandFolder& f) { return f.Make(true, "", 0); }, true},
        {"policy cache from a plain on-demand strategy", {.policyPinning = R"("keep")"},
         [](OnDemandFolder& f) {
             return std::make_shared<FuseSelectiveROStrategy>(f.fc.get(), std::make_shared<DoubleVolume>("/x"));
         },
         true},
        {"policy cache rebuilt from the other access", {.policyPinning = R"("keep")"},
         [](OnDemandFolder& f) { return f.Make(false, R"("keep")", 4096); }, false},
    };
    for (const Row& r : rows) {
        // The folder is built inside the statement, so it exists in the child process alone. The
        // empty pattern accepts any output, so the check is just that the process dies.
        EXPECT_DEATH(
            {
                OnDemandFolder f(r.to);
                const std::shared_ptr<FilesControllerStrategy> old = r.from(f);
                bool rescan = false;
                if (r.permission) {
                    f.strategy().MigrateOnPermissionChange(old, rescan);
                } else {
                    f.strategy().MigrateOnStrategyChange(old);
                }
            },
            "")
            << r.name;
    }
}

TEST(OnDemandStrategyDeathTest, PolicyCacheStopsOnCountersOfTheWrongKind) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Repeats the usual steps in the wrong order. Elsewhere the counters are loaded while the
    // cache strategy is installed; here they are loaded with none installed, and Init must stop
    // when it meets them.
    EXPECT_DEATH(
        {
            OnDemandFolder f({.policyPinning = R"("keep")"});
            // Counters made before the strategy existed: plain ones.
            f.fc->InstallStrategy(nullptr);
            f.LoadCounters();
            f.fc->InstallStrategy(f.Make(true, R"("keep")", 4096));
            f.strategy().Init();
        },
        "");
}

TEST(FilePolicyCacheStrategy, DiskSpaceFollowsTheAppliedPolicyAndNeverGoesNegative) {
    struct Row {
        const char* name;
        // Whether Init runs before the questions are asked. Until then the policy has not been
        // applied.
        bool init;
        const char* pinning;
        uint64_t onDisk;
        uint64_t ask;
        uint64_t total;
        uint64_t free;
        bool available;
    } rows[] = {
        {"before Init: no policy applied, whatever the sizes", false, R"("keep")", 0, 1, ~uint64_t{0}, ~uint64_t{0},
         false},
        {"refused policy", true, R"("(open")", 0, 1, 0, 0, false},
        {"room left", true, R"("keep")", 1000, 3095, 4096, 3096, true},
        {"exactly the room left", true, R"("keep")", 1000, 3096, 4096, 3096, false},
        {"cache over its limit", true, R"("keep")", 5000, 0, 4096, 0, false},
    };
    // With a limit of 4096 and 1000 bytes on disk, 3096 are free. Asking for 3095 succeeds and
    // asking for 3096 does not, so a request has to stay below the free space. With 5000 on disk
    // the unsigned subtraction would wrap around, but the answer is 0.
    for (const Row& r : rows) {
        OnDemandFolder f({.policyPinning = r.pinning});
        ASSERT_NE(f.fc->GetStrategy(), nullptr) << r.name;
        f.LoadCounters();
        if (r.init) f.strategy().Init();
        if (r.onDisk != 0) {
            SyncFileEntry* e = f.Add("big", FT_FILE, r.onDisk);
            // The strategy learns the used space from the listener's counters, so the entry is
            // added to them by hand; inserting it into the tree is not enough here.
            ASSERT_TRUE(f.listener.size.AddEntry(e, false, false)) << r.name;
        }
        EXPECT_EQ(f.strategy().GetTotalDiskSpace(), r.total) << r.name;
        EXPECT_EQ(f.strategy().GetFreeDiskSpace(), r.free) << r.name;
        EXPECT_EQ(f.strategy().HasAvailableDiskSpace(r.ask), r.available) << r.name;
    }
}

TEST(FilePolicyCacheStrategy, OnlyAcceptedPoliciesReplaceTheAppliedOne) {
    OnDemandFolder f({.policyPinning = R"("keep")"});
    f.LoadCounters();
    // Before Init the dictionary waits for the state.
    f.strategy().ApplyFilePolicy(PolicyDict(R"("first")", 4096));
    EXPECT_TRUE(f.strategy().GetAppliedFilePolicy().Equals(PolicyDict(R"("first")", 4096)));
    f.strategy().Init();
    // No space is available before a policy is applied, so a yes shows that Init has put the
    // waiting policy into force.
    EXPECT_TRUE(f.strategy().HasAvailableDiskSpace(1));
    // The unclosed parenthesis gets the policy refused, and the previous one stays in place
    // unchanged.
    f.strategy().ApplyFilePolicy(PolicyDict(R"("(open")", 4096));
    EXPECT_TRUE(f.strategy().GetAppliedFilePolicy().Equals(PolicyDict(R"("first")", 4096)));
    f.strategy().ApplyFilePolicy(PolicyDict(R"("second")", 100));
    EXPECT_TRUE(f.strategy().GetAppliedFilePolicy().Equals(PolicyDict(R"("second")", 100)));
    // The total follows the limit of the newly accepted policy, 100, and no longer the earlier
    // 4096.
    EXPECT_EQ(f.strategy().GetTotalDiskSpace(), 100u);
    // The excluded name matches a folder in the middle of the path, not just the whole path or its
    // start.
    EXPECT_TRUE(f.strategy().IsFileIgnored(std::string_view("a/secret/b")));
    EXPECT_FALSE(f.strategy().IsFileIgnored(std::string_view("a/public/b")));
}

TEST(FilePolicyCacheStrategy, MovedEntriesGetThePolicyBeforeTheCallerHearsOfThem) {
    OnDemandFolder f({.policyPinning = R"("keep")"});
    f.LoadCounters();
    f.strategy().Init();
    f.Add("docs", FT_DIRECTORY);
    f.Add("docs/a.txt", FT_FILE, 10);
    // The move already happened on disk.
    std::filesystem::create_directories(f.fc->GetFullPath("secret"));
    ASSERT_TRUE(testsupport::WriteFile(f.fc->GetFullPath("secret/a.txt"), "content"));
    std::vector<std::string> heard;
    // The flag is read at the moment of the callback and kept as text. Had the policy been applied
    // after the callback, the line would say "kept". Directories are left out of the list.
    auto callback = [&heard](SyncFileEntry*, SyncFileEntry* to) {
        if (to->GetType() == FT_FILE)
            heard.push_back(to->GetPath() + (to->HasFlag(SyncFileEntry::ignored) ? " ignored" : " kept"));
    };
    ASSERT_NE(f.strategy().MoveBranch(f.fc->GetFullPath("docs"), f.fc->GetFullPath("secret"), std::string(),
                                      ScanContext(), callback),
              nullptr);
    // The target folder has the excluded name "secret", so the moved file has to arrive already
    // ignored.
    EXPECT_EQ(heard, std::vector<std::string>{"secret/a.txt ignored"});
}

// A rename the volume made on disk: the read-write strategy moves the tree
// branch, the read-only one leaves the tree as it is.
TEST(OnDemandStrategy, AVolumeRenameMovesTheBranchOnlyInAReadWriteFolder) {
    for (const bool readWrite : {true, false}) {
        SCOPED_TRACE(readWrite ? "read-write" : "read-only");
        OnDemandFolder f({.readWrite = readWrite});
        f.Add("docs", FT_DIRECTORY);
        f.Add("docs/a.txt", FT_FILE, 10);
        // The disk is set up as after the rename, while the tree still has "docs".
        std::filesystem::create_directories(f.fc->GetFullPath("moved"));
        ASSERT_TRUE(testsupport::WriteFile(f.fc->GetFullPath("moved/a.txt"), "content"));
        SyncFileEntry* moved =
            f.strategy().OnEntryRenamed(f.fc->GetFullPath("docs"), f.fc->GetFullPath("moved"), "moved", ScanContext());
        // A null result is the read-only answer and not a failure.
        EXPECT_EQ(moved != nullptr, readWrite);
        // May be null for the read-only folder, so the pointer is tested before it is used.
        const SyncFileEntry* file = f.fc->FindEntryByRelativePath("moved/a.txt");
        EXPECT_EQ(file != nullptr && file->IsCreated(true), readWrite);
        // The old entry can still be found after the move, which is why it is dereferenced without
        // a check; it just no longer counts as created.
        EXPECT_EQ(f.fc->FindEntryByRelativePath("docs")->IsCreated(false), !readWrite);
    }
}

TEST(FilePolicyCacheStrategy, RemovalWithoutTheFlagMarksTheFileDehydratedFirst) {
    for (bool flag : {false, true}) {
        OnDemandFolder f({.policyPinning = R"("keep")"});
        f.LoadCounters();
        f.strategy().Init();
        SyncFileEntry* e = f.Add("a", FT_FILE, 10);
        f.strategy().RemoveEntry(e, flag);
        // Looked up again by path instead of trusting the pointer held from before the removal.
        // The entry stays in the tree for both values of the flag.
        SyncFileEntry* after = f.fc->FindEntryByRelativePath("a");
        ASSERT_NE(after, nullptr) << flag;
        // With the flag false the file is marked dehydrated, and with it true it is not. In both
        // cases it no longer counts as being on disk.
        EXPECT_EQ(after->IsDehydrated(), !flag) << flag;
        EXPECT_FALSE(after->ExistsOnDisk(false)) << flag;
    }
}

TEST(FilePolicyCacheStrategy, DownloadsUpdatesUnlessTheFolderItselfSaysNo) {
    // kUnset leaves the folder's own settings layer untouched, so the value falls through to the
    // registry. That is a different case from a false set on the folder.
    enum class Own { kUnset, kFalse, kTrue };
    struct Row {
        const char* name;
        bool cache;
        Own own;
        bool downloads;
    } rows[] = {
        {"cache, unset", true, Own::kUnset, true},
        {"cache, set to false", true, Own::kFalse, false},
        {"cache, set to true", true, Own::kTrue, true},
        {"on-demand, unset", false, Own::kUnset, false},
        {"on-demand, set to false", false, Own::kFalse, false},
        {"on-demand, set to true", false, Own::kTrue, true},
    };
    for (const Row& r : rows) {
        // The pinning text alone decides the class: with it the factory builds a policy cache,
        // without it a plain on-demand strategy.
        OnDemandFolder f({.policyPinning = r.cache ? R"("keep")" : ""});
        // Set after the strategy was built and still honoured, so the setting is read when the
        // question is asked. The cache turns just the unset case into yes; a false set on the
        // folder itself still wins.
        if (r.own != Own::kUnset) f.settings->Set<bool>(tsid::tss_download_file_updates, r.own == Own::kTrue);
        EXPECT_EQ(f.strategy().ShouldDownloadFileUpdates(), r.downloads) << r.name;
    }
}

}  // namespace on_demand_strategy_test
