/*
 * Tests how a BaseTransfer derives its state number, status text, progress figures, setting
 * reactions and number of active peers. A transfer subclass and a peer subclass replace only the
 * outside inputs (tunnel rates, connection state, bytes to exchange), so the calculations under
 * test are the real ones. Tests write those inputs straight into the transfer's fields and its
 * settings layer, call one method, and then read the result back from the transfer, from the
 * captured log or from a recording listener. Reactions to a changed setting need Listen() to be
 * called before the setting is changed. Where time matters, a scoped clock has to be in place
 * before the fields that hold times are filled.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/status/FolderState.h"
#include "core/peers/SyncPeer.h"
#include "core/status/TransferError.h"
#include "core/files/folder/TransferSize.h"
#include "core/TreeFilesController.h"
#include "errors/SyncErrors.h"
#include "events/SyncCoreListener.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "core/transfer/RunStateTestTransfer.h"
#include "util/bencode/bencoding.h"
#include "util/time/CoreClock.h"

namespace {

using runstate::ScopedCoreClock;

// Different values of n give different ids, since every byte after the kind byte is n plus its
// index, cut to eight bits. For n = 1 the bytes after the kind run 2, 3, 4 and so on.
PeerID StatusPeerId(uint8_t n) {
    PeerID id;
    id.bytes[0] = PeerID::kDeviceKind;
    for (size_t i = 1; i < PeerID::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(n + i);
    return id;
}

// A peer with a live connection unless told otherwise, and what it has to
// exchange with this agent.
class StatusPeer final : public SyncPeer {
public:
    StatusPeer(BaseTransfer& transfer, uint8_t n)
        : SyncPeer(transfer.GetRunContext()->settings, StatusPeerId(n), &transfer, kPeerPlain, nullptr) {}
    bool IsOnline() const override { return online; }
    uint64_t GetBytesToDownload() const override { return toDownload; }
    uint64_t GetBytesToUpload() const override { return toUpload; }

    bool online = true;
    uint64_t toDownload = 0;
    uint64_t toUpload = 0;
};

// The real setting reactions and status code, with tunnel rates the test sets.
class StatusTransfer final : public runstate::TestTransfer {
public:
    // Names the BaseTransfer version explicitly, so the reactions run even if the test base class
    // overrides this method with something lighter.
    void ApplySettings(uint64_t id, const TransferSettings::BaseVal* now,
                       const TransferSettings::BaseVal* old) override {
        BaseTransfer::ApplySettings(id, now, old);
    }
    // A peer without an entry in the map reports failure and leaves both out parameters untouched,
    // so a caller must not read them after false.
    bool GetPeerTunnelRates(const SyncPeer& peer, uint64_t& down, uint64_t& up) const override {
        const auto found = rates.find(peer.GetPeerID());
        if (found == rates.end()) return false;
        down = found->second.first;
        up = found->second.second;
        return true;
    }
    // Makes the transfer a listener of its own settings layer. The tests of setting reactions call
    // it first, so that a later Set on the layer arrives at ApplySettings.
    void Listen() { runContext->settings->AddListener(this); }
    TransferSettings& Layer() { return *runContext->settings; }
    // Appends directly to the peer list and leaves stats.everConnected as it was, so a test that
    // needs a transfer which has been connected sets that flag itself. The transfer and the caller
    // share ownership, which lets a test change or inspect the peer afterwards.
    std::shared_ptr<StatusPeer> AddPeer(uint8_t n) {
        auto peer = std::make_shared<StatusPeer>(*this, n);
        peers.push_back(peer);
        return peer;
    }
    // Goes through the stored form of the sizes, a dictionary with three keys, and replaces the
    // whole TransferSize object. A pointer to the previous object is dangling after this call.
    void SetSizes(uint64_t selected, uint64_t current, uint64_t payload) {
        BencodedDict dict;
        dict.InsertInt64("selectedSizeOnPeer_size", static_cast<int64_t>(selected));
        dict.InsertInt64("currentSizeOnDisk_size", static_cast<int64_t>(current));
        dict.InsertInt64("payloadSizeOnDisk_size", static_cast<int64_t>(payload));
        transferSize = std::make_unique<TransferSize>(dict);
    }

    using BaseTransfer::connectionLimit;
    using BaseTransfer::lastLimitRaise;
    using BaseTransfer::localSync;
    using BaseTransfer::PinReadOnlySettings;
    using BaseTransfer::priorityPeers;
    using BaseTransfer::restartRequiredSettings;
    using BaseTransfer::stats;
    using BaseTransfer::statusStr;
    // Bytes per second by peer id, download first and upload second. Tests that think in KiB/s
    // shift by 10 before storing.
    std::map<PeerID, std::pair<uint64_t, uint64_t>> rates;
};

// Records the events in the order they arrive, as short strings, so one comparison checks both
// which events came and their order. The flags passed with pause and resume are not recorded.
class Told final : public SyncCoreListener {
public:
    void OnTransferStatusChanged(BaseTransfer*) override { lines.push_back("status"); }
    void OnTransferError(BaseTransfer*, const ErrorInfo& error) override {
        lines.push_back("error:" + std::to_string(error.code));
    }
    void OnTransferPaused(BaseTransfer*, bool) override { lines.push_back("paused"); }
    void OnTransferResumed(BaseTransfer*, bool) override { lines.push_back("resumed"); }
    // Hands over the lines and leaves the list empty, so each check sees only what came after the
    // previous one.
    std::vector<std::string> Take() { return std::exchange(lines, {}); }
    std::vector<std::string> lines;
};

class TransferStatusTest : public ::testing::Test {
protected:
    // Only the transfer built with the fixture gets the listener. A test that assigns a new
    // transfer hears nothing through told unless it registers again.
    void SetUp() override { transfer->AddListener(&told, "told"); }
    // Counts matching lines, not matches: a line that holds the text twice still adds one.
    int CountLines(const std::string& text) {
        int n = 0;
        for (const std::string& line : log.Lines()) n += line.find(text) != std::string::npos;
        return n;
    }

    // Members are destroyed in reverse order, so the transfer goes first, while the listener it
    // points to, the tree and the core lock still exist. Keep the lock first and the transfer
    // last.
    CoreLockGuard lock;
    tree_fixture::Tree tree;
    // A reference to a capture object that lives outside the fixture, which is why tests clear it
    // just before the step whose lines they count.
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    Told told;
    std::unique_ptr<StatusTransfer> transfer = std::make_unique<StatusTransfer>();
};

// ---- State and status

struct StateCase {
    const char* name;
    bool stopped;
    bool paused;
    bool everConnected;
    int peers;                // online peers added
    bool priorityConfigured;  // "priority_peers" lists an agent
    bool priorityServer;      // the first peer is ranked as one
    // There is something to get when selected is above current: 9 against 5 leaves 4, while 5
    // against 5 leaves nothing.
    uint64_t selected;
    uint64_t current;
    // Counts as downloading on its own: the row with sizes 5 and 5 and this flag set still expects
    // state 3.
    bool downChanged;
    // Not enough for an uploading state by itself. With 100 pending and no peer that needs bytes,
    // the row expects 7 rather than 4.
    int64_t pendingUpload;
    bool fullAvailability;
    uint64_t peerHas;    // bytes the first peer has for us
    uint64_t peerNeeds;  // bytes the first peer needs from us
    // As the rows show: 1 paused, 2 stopped, 3 downloading, 4 uploading, 5 both, 6 waiting for a
    // source, 7 in sync, 8 no usable peers, 11 never connected.
    int expected;
};

// The rows also fix the order of precedence: stopped beats paused, both beat the checks on peers,
// and a transfer that was never connected reads 11 even when it has a peer and bytes to get.
TEST_F(TransferStatusTest, StateNumbers) {
    const StateCase cases[] = {
        {"stopped wins over paused", true, true, true, 1, false, false, 0, 0, false, 0, false, 0, 0, 2},
        {"paused", false, true, true, 1, false, false, 0, 0, false, 0, false, 0, 0, 1},
        {"no peer ever added", false, false, false, 0, false, false, 10, 0, false, 0, false, 0, 0, 11},
        {"peers but never connected", false, false, false, 1, false, false, 10, 0, false, 0, false, 0, 0, 11},
        {"no peers", false, false, true, 0, false, false, 0, 0, false, 0, false, 0, 0, 8},
        {"priority peers, none ranked, nothing to get", false, false, true, 1, true, false, 5, 5, false, 0, false, 0,
         0, 8},
        {"in sync", false, false, true, 1, false, false, 5, 5, false, 0, false, 0, 0, 7},
        {"something to get, source connected", false, false, true, 1, false, false, 9, 5, false, 0, false, 0, 0, 3},
        {"bytes arriving", false, false, true, 1, false, false, 5, 5, true, 0, false, 0, 0, 3},
        {"full availability, nobody has it", false, false, true, 1, false, false, 9, 5, false, 0, true, 0, 0, 6},
        {"full availability, peer has it", false, false, true, 1, false, false, 9, 5, false, 0, true, 7, 0, 3},
        {"uploading only", false, false, true, 1, false, false, 5, 5, false, 100, true, 0, 50, 4},
        {"downloading and uploading", false, false, true, 1, false, false, 9, 5, false, 100, true, 7, 50, 5},
        {"waiting for a source, uploading", false, false, true, 1, false, false, 9, 5, false, 100, true, 0, 50, 4},
        {"upload waits, nobody needs it", false, false, true, 1, false, false, 5, 5, false, 100, true, 0, 0, 7},
        {"upload without full availability needs priority peers", false, false, true, 1, false, false, 5, 5, false,
         100, false, 0, 50, 7},
        {"priority server ready to receive", false, false, true, 1, true, true, 5, 5, false, 100, false, 0, 50, 4},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new transfer for each row, since stop and pause sources, peers and settings would
        // otherwise carry over into the next one.
        transfer = std::make_unique<StatusTransfer>();
        if (c.stopped) transfer->State().AddStopSources(FolderState::kStopUser);
        if (c.paused) transfer->State().AddPauseSources(FolderState::kPauseUser);
        transfer->stats.everConnected = c.everConnected;
        for (int i = 0; i < c.peers; ++i) {
            auto peer = transfer->AddPeer(static_cast<uint8_t>(i + 1));
            peer->toDownload = c.peerHas;
            peer->toUpload = c.peerNeeds;
            peer->SetPriorityServer(c.priorityServer);
        }
        // Id 9 belongs to none of the peers added above, so this only makes the list non-empty.
        // Whether a peer counts as a priority server comes from SetPriorityServer alone.
        if (c.priorityConfigured) transfer->priorityPeers.emplace_back(StatusPeerId(9));
        transfer->SetSizes(c.selected, c.current, c.current);
        transfer->stats.downChanged = c.downChanged;
        transfer->stats.pendingUploadBytes = c.pendingUpload;
        // Full availability counts only with a files controller.
        if (c.fullAvailability) {
            transfer->filesController = std::make_shared<testsupport::TreeFilesController>(tree);
            transfer->Layer().Set<bool>(tsid::merge_full_availability, true);
        }
        EXPECT_EQ(transfer->GetState(), c.expected);
    }
}

// A text set explicitly wins over the one derived from the state: "custom" is returned although
// the folder is still paused.
TEST_F(TransferStatusTest, StatusTextAndItsUpdate) {
    EXPECT_EQ(transfer->GetStatusText(), "");
    transfer->State().AddPauseSources(FolderState::kPauseUser);
    EXPECT_EQ(transfer->GetStatusText(), "paused");
    transfer->statusStr = "custom";
    EXPECT_EQ(transfer->GetStatusText(), "custom");

    log.Clear();
    // Setting the text it already has is a no-op, with neither a log line nor an event. The empty
    // listener also shows that adding a pause source directly to the state, as above, tells
    // listeners nothing.
    transfer->UpdateTransferStatus("custom");
    EXPECT_EQ(CountLines("Update transfer status"), 0);
    EXPECT_TRUE(told.Take().empty());
    transfer->UpdateTransferStatus("moving");
    EXPECT_EQ(CountLines("Update transfer status from 'custom' to 'moving'"), 1);
    EXPECT_EQ(told.Take(), std::vector<std::string>{"status"});
    EXPECT_EQ(transfer->GetStatusText(), "moving");
}

TEST_F(TransferStatusTest, DownloadProgressAndCompletion) {
    struct Case {
        uint64_t selected, current, payload;
        // The expected figures fit done = received + current - payload, and percent = done * 100 /
        // (selected - current + done), rounded down. For 100/50/40 with 30 received, done is 40
        // and 40 of 90 gives 44. A negative done reads 0, as in 10 + 40 - 60.
        int64_t received;
        int expected;
    };
    const Case cases[] = {
        {100, 100, 100, 0, 100},  // all there
        {100, 40, 60, 10, 0},     // received less than the payload still on disk lacks
        {100, 120, 100, 30, 99},  // more on disk than selected
        {100, 40, 40, 30, 33},    // 30 of 90 left
        {100, 50, 40, 30, 44},    // done 40 of (50 + 40)
    };
    for (const Case& c : cases) {
        // Each case a run of its own: the last one ended with all there.
        transfer->SetSizes(c.selected, c.selected, c.selected);
        // This read is needed, not just a check: reaching 100 ends the run. Without it the 99 of
        // the third row would be held, and the fourth row could not show 33.
        ASSERT_EQ(transfer->GetDownloadProgress(), 100);
        transfer->SetSizes(c.selected, c.current, c.payload);
        transfer->stats.progressDown = c.received;
        EXPECT_EQ(transfer->GetDownloadProgress(), c.expected) << c.selected << "/" << c.current << "/" << c.payload;
        // Completion is strict equality, so having 120 on disk with 100 selected is not complete,
        // in line with the 99 percent of that row.
        EXPECT_EQ(transfer->IsDownloadComplete(), c.selected == c.current);
    }
    // A total of zero counts as finished, which avoids a division by zero. Otherwise the figure is
    // the part no longer outstanding: (400 - 100) of 400 is 75 percent.
    transfer->stats.uploadTotal = 0;
    EXPECT_EQ(transfer->GetCompletionPercent(), 100);
    transfer->stats.uploadTotal = 400;
    transfer->stats.lastUploadFigure = 100;
    EXPECT_EQ(transfer->GetCompletionPercent(), 75);
}

// The counters of one run read at different moments, or more announced on
// the way, would take the figure back; it holds until the run moves past
// it, and the next run starts from its own.
TEST_F(TransferStatusTest, DownloadProgressNeverGoesBackWithinARun) {
    struct Step {
        uint64_t selected, current, payload;
        int64_t received;
        int expected;
    };
    // The order of the rows matters, because all of them run on one transfer and each expected
    // value depends on the highest figure so far. The 100 near the end releases the held figure,
    // and only then can the last row read 10.
    const Step steps[] = {
        {100, 46, 0, 0, 46},    // 46 of 100 there
        {108, 46, 0, 0, 46},    // more announced: 46 of 108 would read 42
        {100, 40, 0, 0, 46},    // the pass saw less than the last reading
        {100, 120, 100, 0, 99}, // more on disk than selected
        {100, 60, 40, 30, 99},  // 50 of 90 would read 55
        {100, 100, 100, 0, 100},
        {100, 10, 0, 0, 10},    // a new run
    };
    for (const Step& step : steps) {
        transfer->SetSizes(step.selected, step.current, step.payload);
        transfer->stats.progressDown = step.received;
        EXPECT_EQ(transfer->GetDownloadProgress(), step.expected)
            << step.selected << "/" << step.current << "/" << step.payload << "/" << step.received;
    }
}

// Add does not treat all fields alike: byte, file and peer counts are summed, the time estimate
// takes the larger value, and some fields describe only the receiving object and stay as they are.
TEST(TransferStatsTest, AddSumsMaxesAndOrs) {
    TransferStats a;
    a.pendingDownloadBytes = 5;
    a.downloadEta = 100;
    a.filesIndexed = 2;
    a.peerCounts.connectedPeers = 1;
    a.progressDown = 7;
    a.upChanged = false;
    TransferStats b;
    b.pendingDownloadBytes = 6;
    b.downloadEta = 30;
    b.filesIndexed = 3;
    b.peerCounts.connectedPeers = 2;
    // One false is enough to make the combined value false, while for everConnected one true is
    // enough to make it true.
    b.allOwnedFilesHaveRemoteCopy = false;
    b.everConnected = true;
    b.progressDown = 100;
    b.upChanged = true;
    a.Add(b);
    EXPECT_EQ(a.pendingDownloadBytes, 11);
    EXPECT_EQ(a.downloadEta, 100);
    EXPECT_EQ(a.filesIndexed, 5);
    EXPECT_EQ(a.peerCounts.connectedPeers, 3u);
    EXPECT_FALSE(a.allOwnedFilesHaveRemoteCopy);
    EXPECT_TRUE(a.everConnected);
    EXPECT_EQ(a.progressDown, 7);  // left alone
    // Stays false although b has it set, so this flag is not merged the way everConnected is.
    EXPECT_FALSE(a.upChanged);
}

TEST(TransferTypeNameTest, Names) {
    const std::pair<int, const char*> cases[] = {{0, "folder"}, {1, "transfer"}, {2, "workflow"}, {3, "invalid"},
                                                 {-1, "invalid"}};
    // Compares the characters, not the pointers. Numbers on either side of the known range, 3 and
    // -1, both give "invalid" instead of reading outside a table.
    for (const auto& [type, name] : cases) EXPECT_STREQ(BaseTransfer::GetTransferTypeName(type), name) << type;
}

// A transfer of a given kind with its own folder and job paths.
class MacroKindTransfer final : public runstate::TestTransfer {
public:
    explicit MacroKindTransfer(int type) : type_(type) {}
    int GetTransferType() const override { return type_; }
    // Returns a reference, so the path has to be a member that lives as long as the transfer. It
    // differs from the job path so that a row shows which of the two was used.
    const std::string& GetPath() const override { return folderPath_; }
    std::optional<std::string> GetJobPath() const override { return std::string("/jobs/own"); }

private:
    int type_;
    std::string folderPath_ = "/folders/own";
};

// "%USERDEFINED%": a folder the user chose the path of offers its path, a
// job its job path; a transfer whose path the user did not choose offers
// none; any other kind (a kind number from a stored record or a console) has
// none and gets the undefined-macro error, never the end of the process.
TEST(TransferPathMacroTest, UserDefinedMacroByTransferKind) {
    struct Case {
        int type;
        bool userChosen;
        const char* path;
        // Tells the two empty-path outcomes apart: an empty error means the transfer simply offers
        // no path, a filled one means the macro has no meaning for that kind.
        const char* error;
    };
    const Case cases[] = {
        {0, true, "/folders/own", ""},
        {1, true, "/jobs/own", ""},
        {0, false, "", ""},
        {1, false, "", ""},
        {2, true, "", "Cannot build folder path, undefined path macro: %USERDEFINED%"},
        {-1, true, "", "Cannot build folder path, undefined path macro: %USERDEFINED%"},
        {9, true, "", "Cannot build folder path, undefined path macro: %USERDEFINED%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " chosen " << c.userChosen);
        MacroKindTransfer transfer(c.type);
        transfer.SetUserDefinedPath(c.userChosen);
        const BaseTransfer::ResolvedPath resolved = BaseTransfer::ResolvePathMacro("%USERDEFINED%", &transfer);
        // The kind is the same in every row, even when resolving failed, so a caller has to look
        // at the error and not at the kind to notice a failure.
        EXPECT_EQ(resolved.kind, BaseTransfer::kUserDefinedPath);
        EXPECT_EQ(resolved.path, c.path);
        EXPECT_EQ(resolved.error, c.error);
    }
}

// The first error of the folder state reaches the listeners once per change.
TEST_F(TransferStatusTest, TickTellsTheFirstErrorOnce) {
    ScopedCoreClock clock(1000, 1700000000);
    // A tick without an error must stay silent, so the single event checked at the end can only
    // come from the error added next.
    transfer->SecondsTick();
    EXPECT_TRUE(told.Take().empty());
    transfer->State().AddError(std::make_shared<TransferError>(kErrorScopeFirst, SE_SM_INVALID_SECRET, ""));
    transfer->SecondsTick();
    // The second tick sees the same error again. Telling on each tick instead of on each change
    // would leave two lines in the listener.
    transfer->SecondsTick();
    EXPECT_EQ(told.Take(), std::vector<std::string>{"error:" + std::to_string(SE_SM_INVALID_SECRET)});
}

// ---- Settings pushed from outside

TEST_F(TransferStatusTest, SettingsWaitForTheFilesController) {
    // Without a files controller the push is answered with 200 and no error, yet nothing is
    // applied: the changed mask stays 0 and the setting keeps its value of 1000. A caller cannot
    // tell from the status alone that the values were taken.
    BencodedDict settings;
    settings.InsertInt("max_active_downloads", 7);
    uint32_t changed = 0;
    const ErrorInfo result = transfer->SetSettings(settings, changed);
    EXPECT_EQ(result.http_status, 200);
    EXPECT_FALSE(result.HasError());
    EXPECT_EQ(changed, 0u);
    EXPECT_EQ(transfer->Layer().Get<int>(tsid::max_active_downloads), 1000);
}

TEST_F(TransferStatusTest, ApplyTransferSettings) {
    TransferSettings& layer = transfer->Layer();
    layer.Set<int>(tsid::max_active_downloads, 20);
    layer.Set<bool>(tsid::choke_peers, true);
    BencodedDict settings;
    // A key with a value of the wrong type still counts as present in the push. It is logged and
    // skipped, and the old 20 stays instead of being reset.
    settings.InsertString("max_active_downloads", "many");
    settings.InsertInt("archive_max_torrents", 4);
    log.Clear();
    uint32_t changed = 0;
    transfer->ApplyTransferSettings(settings, changed);

    EXPECT_EQ(CountLines("Can't apply transfer setting 'max_active_downloads' - incompatible type"), 1);
    EXPECT_EQ(layer.Get<int>(tsid::max_active_downloads), 20);
    EXPECT_EQ(layer.Get<int>(tsid::archive_max_torrents), 4);
    // A push describes the full set of values: choke_peers is absent from it, so the value held by
    // this layer is removed, not merely overwritten with the default.
    EXPECT_EQ(CountLines("Reset transfer setting \"choke_peers\" to default value"), 1);
    EXPECT_FALSE(layer.HasOwnValue(tsid::choke_peers));
    EXPECT_NE(changed, 0u);
}

// A push without usable cluster information is a success that changes nothing, not an error.
TEST_F(TransferStatusTest, NoClusterInfoOutsideACluster) {
    BencodedDict settings;
    settings.InsertInt("cluster_info", 3);  // not a dictionary: does not count
    uint32_t changed = 0;
    const ErrorInfo result = transfer->ApplyClusterInfo(settings, changed);
    EXPECT_EQ(result.http_status, 200);
    EXPECT_FALSE(result.HasError());
    EXPECT_EQ(changed, 0u);
}

TEST_F(TransferStatusTest, PinnedValuesAreReadOnlyCopies) {
    TransferSettings& layer = transfer->Layer();
    // Pinning writes the value in effect into the transfer's own layer and marks it read-only.
    // Only a chosen set is pinned, so max_active_downloads still has no own value afterwards.
    transfer->PinReadOnlySettings();
    const TransferSettings::BaseVal* pinned = layer.GetEffective(tsid::torrent_max_piece_size);
    ASSERT_NE(pinned, nullptr);
    EXPECT_TRUE(layer.HasOwnValue(tsid::torrent_max_piece_size));
    EXPECT_EQ(pinned->ro, 1);
    EXPECT_EQ(layer.Get<int>(tsid::torrent_max_piece_size), 2097152);
    EXPECT_FALSE(layer.HasOwnValue(tsid::max_active_downloads));
}

// "pause_if" holds: the folder pauses with the condition's source; an
// empty rule lifts it.
TEST_F(TransferStatusTest, PauseIfRule) {
    // Nothing in this test gives SITE the value berlin, so the negated condition holds and the
    // folder pauses.
    transfer->Layer().Set<std::string>(tsid::pause_if, "NOT SITE=berlin");
    transfer->ProcessPauseIfSetting();
    EXPECT_TRUE(transfer->PausedBy(FolderState::kPauseTag));
    transfer->Layer().Set<std::string>(tsid::pause_if, "");
    transfer->ProcessPauseIfSetting();
    // Checks for a pause from any source, which shows that the rule's source was the only one and
    // that lifting it really resumes the folder.
    EXPECT_FALSE(transfer->IsPaused());
    EXPECT_EQ(told.Take(), (std::vector<std::string>{"paused", "resumed"}));
}

// ---- Setting reactions

TEST_F(TransferStatusTest, RestartRequiredBookkeeping) {
    transfer->Listen();
    TransferSettings& layer = transfer->Layer();
    const int applied = layer.Get<int>(tsid::disk_max_parallel_io);
    // Clears the log before each change, so every count below covers exactly one step.
    const auto set = [&](int value) {
        log.Clear();
        layer.Set<int>(tsid::disk_max_parallel_io, value);
    };
    set(applied + 1);  // A -> B
    EXPECT_EQ(CountLines("setting 'disk_max_parallel_io' has been updated, a core restart will be requested"), 1);
    EXPECT_EQ(transfer->restartRequiredSettings.count("disk_max_parallel_io"), 1u);
    set(applied + 2);  // B -> C
    EXPECT_EQ(CountLines("disk_max_parallel_io"), 0);
    log.Clear();
    layer.Set<int>(tsid::db_synchronous_mode, 0);
    // The wording differs because the set already holds another setting, so a restart has been
    // requested before this change.
    EXPECT_EQ(CountLines("setting 'db_synchronous_mode' has been updated, a core restart already requested"), 1);
    set(applied);  // C -> A
    EXPECT_EQ(CountLines("setting 'disk_max_parallel_io' reset to applied value"), 1);
    EXPECT_EQ(transfer->restartRequiredSettings.count("disk_max_parallel_io"), 0u);
    // Only db_synchronous_mode is left: taking back one setting must not drop the restart that
    // another one still needs.
    EXPECT_EQ(transfer->restartRequiredSettings.size(), 1u);
}

TEST_F(TransferStatusTest, ChokePeersOffForcesUnchoking) {
    transfer->Listen();
    auto idle = transfer->AddPeer(1);  // no download with this agent
    ASSERT_TRUE(idle->Choke());
    transfer->Layer().Set<bool>(tsid::choke_peers, true);
    EXPECT_TRUE(idle->IsChoked());  // switching on runs nothing at once
    // Switching off must free every peer. This one has no download, so an ordinary, unforced run
    // would leave it choked.
    transfer->Layer().Set<bool>(tsid::choke_peers, false);
    EXPECT_FALSE(idle->IsChoked());
}

TEST_F(TransferStatusTest, DownloadAndUploadSwitches) {
    transfer->Listen();
    EXPECT_TRUE(transfer->State().CanDownload());
    transfer->Layer().Set<bool>(tsid::allow_files_download, false);
    EXPECT_FALSE(transfer->State().CanDownload());
    // The two directions are separate switches: turning off downloads leaves uploads on, and
    // turning downloads back on does not depend on uploads.
    EXPECT_TRUE(transfer->State().CanUpload());
    transfer->Layer().Set<bool>(tsid::allow_files_upload, false);
    EXPECT_FALSE(transfer->State().CanUpload());
    transfer->Layer().Set<bool>(tsid::allow_files_download, true);
    EXPECT_TRUE(transfer->State().CanDownload());
}

// Local sync mode pins its four values: a settings push without them keeps
// them, and a transfer restored from the stored layer comes back with them.
TEST_F(TransferStatusTest, LocalSyncModeSurvivesPushAndRestart) {
    transfer->EnableLocalSyncMode();
    EXPECT_TRUE(transfer->localSync);
    // Run three times, after enabling, after a push and after a restore, so all of them are held
    // to the same four values.
    const auto check = [](TransferSettings& layer) {
        EXPECT_EQ(layer.Get<std::string>(tsid::tunnel_protocols), "inproc");
        EXPECT_EQ(layer.Get<int>(tsid::folder_defaults_lan_discovery_mode), 0);
        EXPECT_FALSE(layer.Get<bool>(tsid::folder_defaults_use_tracker));
        EXPECT_FALSE(layer.Get<bool>(tsid::folder_defaults_use_relay));
    };
    check(transfer->Layer());
    EXPECT_EQ(CountLines("enabled local sync mode"), 1);

    BencodedDict push;
    // The push tries to change one pinned value and leaves out the other three. Neither may have
    // an effect: the relay stays off, and the missing keys are not reset to their defaults.
    push.InsertBool("folder_defaults.use_relay", true);
    log.Clear();
    uint32_t changed = 0;
    transfer->ApplyTransferSettings(push, changed);
    check(transfer->Layer());
    EXPECT_EQ(CountLines("Reset transfer setting"), 0);

    BencodedDict stored;
    transfer->Layer().Serialize(stored);
    auto restored = std::make_unique<StatusTransfer>();
    restored->Layer().Deserialize(stored);
    log.Clear();
    // The restored layer already holds the pinned values as read-only. Enabling the mode again has
    // to cope with that without logging a refused write.
    restored->EnableLocalSyncMode();
    check(restored->Layer());
    EXPECT_EQ(CountLines("is RO"), 0);
}

// ---- Active peers

struct ActivePeersCase {
    const char* name;
    std::vector<uint64_t> rates;  // KiB/s per online peer with a tunnel, all unchoked
    int limitBefore;
    int64_t sinceRaise;  // seconds since the last raise
    // The limit moves in small steps that depend on the average rate per peer. Four peers at 1
    // KiB/s average below 2 KiB/s, so 3 drops to 2. An average of exactly 2 changes nothing by
    // itself, but 1000 seconds without a raise take a limit of 1 to 3.
    int limitAfter;
    // At most one peer is choked in a run: with four unchoked peers and a new limit of 2 there are
    // two too many, yet the row expects 1.
    int chokedAfter;
};

TEST_F(TransferStatusTest, ActivePeerLimit) {
    const ActivePeersCase cases[] = {
        {"one peer: clamped to at most 2", {10}, 5, 0, 2, 0},
        {"one peer: clamped to at least 1", {1}, 0, 0, 1, 0},
        {"average of exactly 2 KiB/s keeps the limit", {2, 2, 2}, 3, 0, 3, 0},
        {"below 1 KiB/s in total the limit stays", {0, 0, 0}, 3, 0, 3, 0},
        {"slow peers lower the limit, one choke per run", {1, 1, 1, 1}, 3, 0, 2, 1},
        {"a long time since the last raise adds 2", {2, 2, 2}, 1, 1000, 3, 0},
    };
    for (const ActivePeersCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedCoreClock clock(100000, 100000);
        transfer = std::make_unique<StatusTransfer>();
        std::vector<std::shared_ptr<StatusPeer>> added;
        for (size_t i = 0; i < c.rates.size(); ++i) {
            auto peer = transfer->AddPeer(static_cast<uint8_t>(i + 1));
            transfer->rates[peer->GetPeerID()] = {c.rates[i] << 10, 0};
            added.push_back(peer);
        }
        transfer->connectionLimit = c.limitBefore;
        // Relative to the fixed clock above, so a value of 0 means the limit was raised just now
        // and no raise is due.
        transfer->lastLimitRaise = 100000 - c.sinceRaise;
        transfer->UpdateNumberOfActivePeers(false);
        EXPECT_EQ(transfer->connectionLimit, c.limitAfter);
        int choked = 0;
        for (const auto& peer : added) choked += peer->IsChoked() ? 1 : 0;
        EXPECT_EQ(choked, c.chokedAfter);
    }
}

// An offline peer does not count. With no peer left to measure, the limit goes to 2 whatever it
// was before, here 7.
TEST_F(TransferStatusTest, ActivePeersWithoutValidPeers) {
    auto offline = transfer->AddPeer(1);
    offline->online = false;
    transfer->connectionLimit = 7;
    transfer->UpdateNumberOfActivePeers(false);
    EXPECT_EQ(transfer->connectionLimit, 2);
}

// The slowest peer stays unchoked within a minute of its unchoking.
TEST_F(TransferStatusTest, RecentlyUnchokedPeerIsNotChoked) {
    ScopedCoreClock clock(100000, 100000);
    auto slow = transfer->AddPeer(1);
    auto fast = transfer->AddPeer(2);
    auto other = transfer->AddPeer(3);
    ASSERT_TRUE(slow->Choke());
    // The clock is turned back only for the unchoking, so that its time is noted as 30 seconds
    // before the run below. Setting it after Unchoke would make the peer look unchoked just now.
    CoreNow = 100000 - 30;
    slow->Unchoke();
    CoreNow = 100000;
    // The total is 2 KiB/s over three peers, about 682 bytes per second each. That is enough to be
    // judged and slow enough to lower the limit from 3 to 2.
    transfer->rates[slow->GetPeerID()] = {0, 0};
    transfer->rates[fast->GetPeerID()] = {1 << 10, 0};
    transfer->rates[other->GetPeerID()] = {1 << 10, 0};
    transfer->connectionLimit = 3;
    transfer->lastLimitRaise = 100000;
    transfer->UpdateNumberOfActivePeers(false);
    EXPECT_EQ(transfer->connectionLimit, 2);
    EXPECT_FALSE(slow->IsChoked());
    EXPECT_FALSE(fast->IsChoked());
    // The protected peer is not replaced by the next slowest one: the run chokes nobody and leaves
    // three peers unchoked above a limit of 2.
    EXPECT_FALSE(other->IsChoked());
}

// Several choked peers with a download are unchoked in one run; without
// force, one without a download stays choked.
TEST_F(TransferStatusTest, UnchokesSeveralAtOnce) {
    ScopedCoreClock clock(100000, 100000);
    std::vector<std::shared_ptr<StatusPeer>> withDownload;
    for (uint8_t n = 1; n <= 3; ++n) {
        auto peer = transfer->AddPeer(n);
        ASSERT_TRUE(peer->Choke());
        // This is what makes the peer count as having a download, and so a candidate for unchoking
        // in an unforced run.
        peer->StartDownloadTasks();
        withDownload.push_back(peer);
    }
    auto idle = transfer->AddPeer(4);
    ASSERT_TRUE(idle->Choke());
    // Higher than the number of peers, so it is the missing download and not the limit that keeps
    // the idle one choked.
    transfer->connectionLimit = 5;
    transfer->lastLimitRaise = 100000;
    transfer->UpdateNumberOfActivePeers(false);
    for (const auto& peer : withDownload) EXPECT_FALSE(peer->IsChoked());
    EXPECT_TRUE(idle->IsChoked());
    // No rates were set for these peers, so the averages read 0. The old count is 0 because all
    // four were choked when the run began.
    EXPECT_EQ(CountLines("UpdateNumberOfActivePeers : avrDownSpeed = 0, avrUpSpeed = 0, unchoked = 3 (was 0)"), 1);
}

}  // namespace
