/*
 * Collects file-change notifications and passes them to the folder controllers along each path.
 * Controllers sit in a tree keyed by path component; one with another above it gets no notifier
 * subscription of its own. Callbacks merge changes into events_, one record per path, Tick
 * dispatches the due ones, and OnFSEventProcessed marks them done. A record is waiting while
 * dispatched is 0, then running, then done, and a new event makes a done record wait again.
 * treeLock_ is taken while eventsLock_ is held, so code holding treeLock_ must not take
 * eventsLock_.
 */
#include "core/files/scan/SyncFolderScanner.h"

#include <algorithm>
#include <utility>

#include "core/patterns/CustomDelaysList.h"
#include "core/state/SettingsFile.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/patterns/SyncIgnoreList.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/folder/SyncTreeImpl.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSBridge.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

// The member bodies come from SyncTreeImpl.h, so the tree is instantiated explicitly here, where
// that header is included.
template class SyncNodeBase<SyncFolderScanner::FCHolder>;
template class SyncTree<SyncNodeBase<SyncFolderScanner::FCHolder>, SyncFolderScanner::FCHolder>;

namespace {

// IsIgnored lets these patterns override the ignore list.
constexpr const char* kAlwaysReported[] = {"IgnoreList", "StreamsList", "transfer_job_status.txt", "root_acl_entry"};
// A record is due once the tick is past due + 9.
constexpr int64_t kDueOffset = 10;

template <class T>
T ScannerSetting(const std::shared_ptr<TransferSettings>& settings, uint64_t id, T fallback) {
    // The fallback counts only when there is no settings object at all; otherwise the answer is
    // whatever Get returns.
    return settings ? settings->Get<T>(id) : fallback;
}

int64_t Now() { return CoreNow.load(std::memory_order_relaxed); }

// Due times are stored 10 below the moment meant: an event at 1000 with a delay of 30 gets due
// 1020, and 1030 - 1020 = 10 is the first difference above 9.
bool IsDue(const PendingFSEvent& record, int64_t now) { return now - record.due > kDueOffset - 1; }

}  // namespace

SyncFolderScanner::SyncFolderScanner(std::shared_ptr<TransferSettings> settings, int32_t kind,
                                     std::shared_ptr<FSBridgeImplBase> bridge)
    : settings_(std::move(settings)), kind_(kind), tree_('/') {
    // Kind 5 uses the bridge of storage type 0. If no bridge can be made, the scanner still works
    // as a table of controllers and events, but without a notifier.
    if (!bridge) bridge = CreateFSBridgeForType(static_cast<StorageType>(kind == 5 ? 0 : kind));
    if (bridge) separator_ = bridge->GetSeparator();
    // Set before the first insertion, so that the tree and Split agree on the separator.
    tree_.SetDelimiter(separator_);
    tree_.CreateRoot(std::string_view());

    ignore_ = std::make_unique<SyncIgnoreList>();
    ignore_->SetIgnoreListFile(true, std::string());
    alwaysReported_ = std::make_unique<PatternList>();
    for (const char* name : kAlwaysReported) alwaysReported_->AddPattern(name);
    delays_ = std::make_unique<CustomDelaysList>();
    ReloadDelays();

    useSystemWatchSubtree_ =
        ScannerSetting<bool>(settings_, tsid::file_system_notifications_use_system_watch_subtree, true);
    // The notifier receives this as its listener, so the pattern lists and the delays that the
    // callbacks consult are built before it.
    if (bridge) notifier_ = bridge->CreateFolderNotify(this, useSystemWatchSubtree_);
    if (notifier_) {
        // SetBufferSize takes the result of this call, which fixes the order of the two.
        const int32_t converted = notifier_->SetConvert83Names(ScannerSetting<bool>(settings_, tsid::convert_8_3_names, false));
        const int buffer = ScannerSetting<int>(settings_, tsid::file_system_notifications_buffer_size, 512);
        notifier_->SetBufferSize(converted, static_cast<uint32_t>(buffer));
    }
}

SyncFolderScanner::~SyncFolderScanner() {
    // The notifier's threads end before the tables they report into.
    notifier_.reset();
    LogPrintMasked(LOG_SCANNER, "SyncFolderScanner: shut down");
}

// ---- Paths and the tree

std::vector<std::string_view> SyncFolderScanner::Split(std::string_view path) const {
    // The parts are views into path, so they must not outlive it. Empty parts are skipped: with
    // '/' as separator, "/a//b/" gives "a" and "b", and a trailing separator makes no difference
    // to lookups.
    std::vector<std::string_view> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find(separator_, at);
        if (end == std::string_view::npos) end = path.size();
        if (end > at) parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

SyncFolderScanner::Node* SyncFolderScanner::FindNode(const std::string& path) const {
    const std::vector<std::string_view> parts = Split(path);
    return tree_.Find(parts.data(), parts.size());
}

bool SyncFolderScanner::HasHoldingAncestor(const Node* node, const Node* root) {
    // Looks strictly above node, so the controller of the node itself does not count. The caller
    // holds treeLock_.
    for (const Node* up = node->GetParent(); up != nullptr && up != root; up = up->GetParent())
        if (up->GetInfo() != nullptr && up->GetInfo()->controller) return true;
    return false;
}

void SyncFolderScanner::CollectControllers(Node* node, Controllers& out) const {
    // Includes the node's own controller, unlike CollectUncovered, which looks only below the node
    // it is given.
    if (node->GetInfo() != nullptr && node->GetInfo()->controller) out.push_back(node->GetInfo()->controller);
    const Node::Array& children = node->GetChildren();
    for (uint32_t i = 0; i < children.count; ++i) CollectControllers(children.items[i], out);
}

void SyncFolderScanner::CollectUncovered(Node* node, std::vector<NotifierOp>& out, bool add) const {
    const Node::Array& children = node->GetChildren();
    for (uint32_t i = 0; i < children.count; ++i) {
        Node* child = children.items[i];
        if (child->GetInfo() != nullptr && child->GetInfo()->controller) {
            const std::shared_ptr<SyncFilesController>& fc = child->GetInfo()->controller;
            // The add argument doubles as the recursive flag: a holder that gets its own watch
            // back is watched recursively, and for a removal the flag is not read.
            out.push_back(NotifierOp{fc->GetPath(), add, add});
            // The nearest holder covers the ones below it.
            continue;
        }
        CollectUncovered(child, out, add);
    }
}

// Keeps the list's order. Callers run it after releasing treeLock_, since the notifier's callbacks
// take that lock themselves.
void SyncFolderScanner::ApplyNotifierOps(const std::vector<NotifierOp>& ops) {
    if (!notifier_) return;
    for (const NotifierOp& op : ops) {
        if (op.add) notifier_->AddPath(op.path, op.recursive);
        else notifier_->RemovePath(op.path);
    }
}

void SyncFolderScanner::AddController(const std::string& path, std::shared_ptr<SyncFilesController> controller,
                                      bool subscribeRecursively) {
    std::vector<NotifierOp> ops;
    {
        std::lock_guard<std::recursive_mutex> lock(treeLock_);
        const std::vector<std::string_view> parts = Split(path);
        // Read before the move below leaves controller empty; it serves only the log line.
        const std::string name = controller ? controller->GetPath() : std::string();
        auto* holder = new FCHolder{std::move(controller)};
        // The controller waits for OnFolderWatchStarted from here on. ReleaseWatchedControllers
        // clears the mark once the watch runs, or once the deadline has passed without it.
        holder->awaitingWatch = true;
        holder->watchDeadline = std::chrono::steady_clock::now() + kWatchStartLimit;
        Node* node = tree_.Insert(parts.data(), parts.size(), holder);
        if (notifier_) {
            const Node* root = tree_.GetRoot();
            const Node* covering = nullptr;
            // Finds the nearest holder above. If there is one, the new folder is already covered
            // and the notifier is left alone.
            for (const Node* up = node->GetParent(); up != nullptr && up != root; up = up->GetParent())
                if (up->GetInfo() != nullptr && up->GetInfo()->controller) {
                    covering = up;
                    break;
                }
            if (covering != nullptr) {
                LogPrintMasked(LOG_SCANNER, "SyncFolderScanner: Not adding notifier for \"%s\", found parent path \"%s\"",
                               path.c_str(), covering->GetInfo()->controller->GetPath().c_str());
            } else {
                // The new watch takes over from the holders below it. With /data/a and /data/b
                // watched, adding /data drops both subscriptions and adds one for /data.
                std::vector<NotifierOp> inner;
                CollectUncovered(node, inner, false);
                for (NotifierOp& op : inner) {
                    LogPrintMasked(LOG_SCANNER, "SyncFolderScanner: Removing notifier \"%s\"", op.path.c_str());
                    ops.push_back(std::move(op));
                }
                LogPrintMasked(LOG_SCANNER, "SyncFolderScanner: Adding notifier \"%s\", name \"%s\", subscribe_recursively = %d",
                               path.c_str(), name.c_str(), subscribeRecursively ? 1 : 0);
                ops.push_back(NotifierOp{path, true, subscribeRecursively});
            }
        }
    }
    ApplyNotifierOps(ops);
    // ops can hold something only if notifier_ is set, so the pointer is valid here.
    if (!ops.empty()) notifier_->Update();
}

void SyncFolderScanner::RemoveController(const std::shared_ptr<SyncFilesController>& controller) {
    if (!controller) return;
    std::vector<NotifierOp> ops;
    std::shared_ptr<SyncFilesController> released;
    {
        std::lock_guard<std::recursive_mutex> lock(treeLock_);
        const std::string path = controller->GetPath();
        Node* node = FindNode(path);
        // A different controller registered at the same path since then stays untouched, and so
        // does the root, which must survive for the life of the tree.
        if (node == nullptr || node == tree_.GetRoot() || node->GetInfo() == nullptr ||
            node->GetInfo()->controller != controller)
            return;
        // Released once the lock is gone: the last reference may run the
        // controller's destructor.
        released = std::move(node->GetInfo()->controller);
        if (notifier_) {
            // With a holder still above, the ones below remain covered by its watch. Otherwise
            // each nearest holder below needs a watch of its own, and these additions go into the
            // list ahead of the removal.
            if (!HasHoldingAncestor(node, tree_.GetRoot())) {
                std::vector<NotifierOp> inner;
                CollectUncovered(node, inner, true);
                for (NotifierOp& op : inner) {
                    LogPrintMasked(LOG_SCANNER, "SyncFolderScanner: Adding notifier \"%s\"", op.path.c_str());
                    ops.push_back(std::move(op));
                }
            }
            if (!released->IsMobileBackup()) {
                LogPrintMasked(LOG_SCANNER, "SyncFolderScanner: Removing notifier \"%s\"", path.c_str());
                ops.push_back(NotifierOp{path, false, false});
            }
        }
        // Drop the nodes that lead to nothing any more.
        Node* prune = node;
        // Climbs until a node has other children or holds a controller. Removing /a/b/c while /a/x
        // is registered deletes c and b and stops at a. The parent is read before its child is
        // deleted.
        while (prune != tree_.GetRoot() && prune->GetChildren().count == 0 &&
               (prune->GetInfo() == nullptr || !prune->GetInfo()->controller)) {
            Node* parent = prune->GetParent();
            tree_.RemoveNode(prune);
            prune = parent;
        }
    }
    // Update is not called here; the next TickNotifier does that.
    ApplyNotifierOps(ops);
    released.reset();
}

bool SyncFolderScanner::IsPathWatched(const std::string& path) {
    // True if a controller sits at the path, above it or anywhere below it. With only /data/a
    // registered, both /data/a/x and /data are watched, while /data/b is not.
    if (path.empty()) return false;
    std::lock_guard<std::recursive_mutex> lock(treeLock_);
    const std::vector<std::string_view> parts = Split(path);
    Node* node = tree_.GetRoot();
    for (const std::string_view part : parts) {
        node = node->FindChild(part);
        if (node == nullptr) return false;
        if (node->GetInfo() != nullptr && node->GetInfo()->controller) return true;
    }
    Controllers below;
    CollectControllers(node, below);
    return !below.empty();
}

// Returns the path of the outermost holder along the way, the one whose subscription covers the
// rest: with /data and /data/a registered, /data/a/x gives /data. Empty if no controller is on the
// path. The caller holds treeLock_.
std::string SyncFolderScanner::WatchRootOf(const std::string& path) const {
    const std::vector<std::string_view> parts = Split(path);
    Node* node = tree_.GetRoot();
    for (const std::string_view part : parts) {
        node = node->FindChild(part);
        if (node == nullptr) break;
        if (node->GetInfo() != nullptr && node->GetInfo()->controller) return node->GetInfo()->controller->GetPath();
    }
    return std::string();
}

bool SyncFolderScanner::IsWatchStarted(const std::string& path) {
    // Without a notifier there is no watch to wait for, so the answer is true. With one, a path
    // that no controller covers counts as not started.
    if (!notifier_) return true;
    std::string root;
    {
        std::lock_guard<std::recursive_mutex> lock(treeLock_);
        root = WatchRootOf(path);
    }
    // Asked after treeLock_ is released, like the other calls into the notifier.
    return !root.empty() && notifier_->IsWatching(root);
}

void SyncFolderScanner::CollectAwaitingWatch(
    Node* node, const std::string& watchRoot,
    std::vector<std::pair<std::shared_ptr<SyncFilesController>, std::string>>& out) const {
    const Node::Array& children = node->GetChildren();
    for (uint32_t i = 0; i < children.count; ++i) {
        Node* child = children.items[i];
        const FCHolder* holder = child->GetInfo();
        const bool holds = holder != nullptr && holder->controller;
        // watchRoot stays empty until the first holder on a branch and is then passed down
        // unchanged, so each inner controller is judged by the outermost holder's watch.
        const std::string root = watchRoot.empty() && holds ? holder->controller->GetPath() : watchRoot;
        if (holds && holder->awaitingWatch) out.emplace_back(holder->controller, root);
        CollectAwaitingWatch(child, root, out);
    }
}

void SyncFolderScanner::OnNotifyWatchStarted() {
    // Notifier thread: the controllers are told on the core thread.
    SyncMessageThread::Get().PostTask([weak = weak_from_this()] {
        if (const std::shared_ptr<SyncFolderScanner> scanner = weak.lock()) scanner->ReleaseWatchedControllers();
    });
}

void SyncFolderScanner::ReleaseWatchedControllers() {
    // Works in three steps: list the waiting controllers under the lock, ask the notifier without
    // it, then lock again for each one and check that its registration still stands. Tick calls
    // this too, so a deadline takes effect even if the notifier never reports.
    std::vector<std::pair<std::shared_ptr<SyncFilesController>, std::string>> awaiting;
    {
        std::lock_guard<std::recursive_mutex> lock(treeLock_);
        CollectAwaitingWatch(tree_.GetRoot(), std::string(), awaiting);
    }
    if (awaiting.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    Controllers released;
    for (const auto& [fc, root] : awaiting) {
        const bool watched = !notifier_ || notifier_->IsWatching(root);
        std::lock_guard<std::recursive_mutex> lock(treeLock_);
        // Registered again or gone meanwhile: nothing to tell.
        Node* node = FindNode(fc->GetPath());
        FCHolder* holder = node != nullptr ? node->GetInfo() : nullptr;
        if (holder == nullptr || holder->controller != fc || !holder->awaitingWatch) continue;
        if (!watched && now < holder->watchDeadline) continue;
        if (!watched)
            LogPrintMasked(LOG_SCANNER, "SyncFolderScanner: watch of \"%s\" not started after %d s, scanning \"%s\" anyway",
                           root.c_str(), static_cast<int>(kWatchStartLimit.count()), fc->GetPath().c_str());
        // Cleared under the lock before the call below, so a registration is told once even if the
        // notifier's report and a tick both get here.
        holder->awaitingWatch = false;
        released.push_back(fc);
    }
    // Called with treeLock_ free, so a controller may call back into the scanner.
    for (const std::shared_ptr<SyncFilesController>& fc : released) fc->OnFolderWatchStarted();
}

SyncFolderScanner::Controllers SyncFolderScanner::ControllersAlong(const std::string& path) {
    // Lists the outermost controller first. The shared pointers keep the controllers alive after
    // the lock is released, even if one is removed meanwhile.
    Controllers found;
    found.reserve(2);
    std::lock_guard<std::recursive_mutex> lock(treeLock_);
    const std::vector<std::string_view> parts = Split(path);
    Node* node = tree_.GetRoot();
    for (const std::string_view part : parts) {
        node = node->FindChild(part);
        if (node == nullptr) break;
        if (node->GetInfo() != nullptr && node->GetInfo()->controller) found.push_back(node->GetInfo()->controller);
    }
    return found;
}

bool SyncFolderScanner::IsPathIgnoredEverywhere(const std::string& path) {
    // A path that no controller covers counts as ignored, because the loop finds nobody to object.
    for (const std::shared_ptr<SyncFilesController>& fc : ControllersAlong(path))
        if (!fc->Watch().IsFullPathIgnored(path)) return false;
    return true;
}

// ---- Intake

bool SyncFolderScanner::IsIgnored(const std::string& path) const {
    return ignore_->IsMatched(path) && !alwaysReported_->IsMatched(path);
}

void SyncFolderScanner::OnNotifyFileChange(const std::string& path) {
    LogPrintMasked(LOG_SCANNER, "[OnNotifyFileChange] \"%s\"", path.c_str());
    if (!IsIgnored(path)) AddEvent(path, true, false);
}

void SyncFolderScanner::OnNotifyAttrChange(const std::string& path) {
    LogPrintMasked(LOG_SCANNER, "[OnNotifyAttrChange] \"%s\"", path.c_str());
    if (!IsIgnored(path)) AddEvent(path, true, false);
}

void SyncFolderScanner::OnNotifyEventsLost(const std::string& path) {
    LogPrintMasked(LOG_SCANNER, "[OnNotifyEventsLost] \"%s\"", path.c_str());
    // Skips the ignore list: the loss concerns whatever lies under the path, not just the path
    // itself.
    AddEvent(path, true, true);
}

void SyncFolderScanner::OnNotifyWatchRestarted(const std::string& path) {
    LogPrintMasked(LOG_SCANNER, "[OnNotifyWatchRestarted] \"%s\"", path.c_str());
    // The last argument marks the loss as unannounced, which ProcessPendingEvent passes on to the
    // controllers.
    AddEvent(path, true, true, false);
}

void SyncFolderScanner::OnNotifyFileRename(const std::string& oldPath, const std::string& newPath) {
    LogPrintMasked(LOG_SCANNER, "[OnNotifyFileRename] \"%s\" -> \"%s\"", oldPath.c_str(), newPath.c_str());
    const bool oldIgnored = IsIgnored(oldPath);
    // No new path: a watched root went away; its old path is the change.
    const bool newIgnored = newPath.empty() || IsIgnored(newPath);
    // Also leaves movedRoots_ alone, so a rename with both sides ignored reports no moved folder
    // roots.
    if (oldIgnored && newIgnored) return;
    if (oldIgnored) AddEvent(newPath, true, false);
    else if (newIgnored) AddEvent(oldPath, true, false);
    else {
        // Held over both steps, so that Tick cannot dispatch the new path before its complement is
        // recorded. The lock is recursive, since AddEvent takes it again.
        std::lock_guard<std::recursive_mutex> lock(eventsLock_);
        AddEvent(newPath, true, false);
        std::optional<std::string>& complement = events_[newPath].complement;
        // A second rename onto the path (a rename, then a swap through a
        // third name): the first one's old path still needs its own check.
        if (complement && *complement != oldPath) AddEvent(*complement, true, false);
        complement = oldPath;
    }
    std::lock_guard<std::recursive_mutex> lock(treeLock_);
    // The controllers at or below the old path have lost their place on disk. They are only noted
    // here; the next Tick tells them through OnRootFolderEvent.
    if (Node* node = FindNode(oldPath)) CollectControllers(node, movedRoots_);
}

int32_t SyncFolderScanner::CustomDelay(const std::string& path) { return delays_->GetDelay(path); }

namespace {

// A record's loss goes unannounced only while every loss merged into it was.
void MarkEventsLost(PendingFSEvent& record, bool announced) {
    // Read before kEventsLost is set below. Afterwards a fresh record would look like one with an
    // announced loss, and its first unannounced loss would be taken for an announced one.
    const bool announcedBefore =
        record.Has(PendingFSEvent::kEventsLost) && !record.Has(PendingFSEvent::kLossUnannounced);
    record.flags |= PendingFSEvent::kEventsLost;
    if (announced || announcedBefore) record.flags &= static_cast<uint8_t>(~PendingFSEvent::kLossUnannounced);
    else record.flags |= PendingFSEvent::kLossUnannounced;
}

}  // namespace

// Creates or merges the record for a path and returns a copy, so a caller that wants to change the
// record has to look it up in events_ again.
PendingFSEvent SyncFolderScanner::AddEvent(const std::string& path, bool live, bool eventsLost, bool lossAnnounced) {
    std::lock_guard<std::recursive_mutex> lock(eventsLock_);
    const int64_t now = Now();
    const int64_t custom = eventsLost ? 0 : CustomDelay(path);
    auto it = events_.find(path);
    if (it == events_.end()) {
        PendingFSEvent record;
        record.arrival = now;
        if (live) record.flags |= PendingFSEvent::kLive;
        if (custom > 0) {
            record.flags |= PendingFSEvent::kCustomDelay;
            // An event at 1000 with a custom delay of 30 gets due 1020 and is dispatched from 1030
            // on.
            record.due = now + custom - kDueOffset;
            record.delay = custom;
        }
        if (eventsLost) MarkEventsLost(record, lossAnnounced);
        return events_.emplace(path, std::move(record)).first->second;
    }
    PendingFSEvent& record = it->second;
    // A repost that is not live adds nothing to a record still waiting, and above all does not
    // push its due time back.
    if (!live && record.dispatched == 0) return record;
    const bool done = record.Has(PendingFSEvent::kDone);
    // Dispatched but not yet reported done. Such a record keeps its due time and delay, and only
    // its flags are merged.
    const bool running = record.dispatched != 0 && !done;
    if (!running) {
        // A lost-events record is never held back, but a change after its
        // dispatch still comes through.
        int64_t d;
        if (eventsLost || record.Has(PendingFSEvent::kEventsLost)) d = 0;
        else if (custom > 0) d = custom;
        else if (record.delay != 0) d = std::min<int64_t>(record.delay * 2, kMaxAutoDelay);
        else d = std::clamp<int64_t>(now - (record.due != 0 ? record.due : record.arrival), 1, kMaxAutoDelay);
        record.due = now + d - kDueOffset;
        record.dispatched = 0;
        record.delay = d;
        // With kWaitAnnounced cleared as well, the next custom-delay wait is announced to the
        // controllers afresh.
        if (done) record.flags &= static_cast<uint8_t>(~(PendingFSEvent::kDone | PendingFSEvent::kWaitAnnounced));
    }
    if (live) record.flags |= PendingFSEvent::kLive;
    if (eventsLost) MarkEventsLost(record, lossAnnounced);
    if (running) LogPrintMasked(LOG_SCANNER, "got event for file already pending processing \"%s\"", path.c_str());
    return record;
}

void SyncFolderScanner::PostPathEvent(const std::string& path, bool live) {
    std::lock_guard<std::recursive_mutex> lock(eventsLock_);
    AddEvent(path, live, false);
}

void SyncFolderScanner::PostHeldPath(const std::string& path, int64_t seconds) {
    std::lock_guard<std::recursive_mutex> lock(eventsLock_);
    auto it = events_.find(path);
    // Noted before AddEvent, which can itself turn a done record into a waiting one. A record that
    // was already waiting keeps its earlier schedule.
    const bool waiting = it != events_.end() && it->second.dispatched == 0 && !it->second.Has(PendingFSEvent::kDone);
    AddEvent(path, false, false);
    it = events_.find(path);
    if (waiting || it == events_.end() || it->second.dispatched != 0) return;
    // Replaces the delay AddEvent worked out. Held for 60 seconds from 1000, the record gets due
    // 1050 and is dispatched from 1060 on. The delay is stored too, so a later event without a
    // custom delay doubles it.
    it->second.due = Now() + seconds - kDueOffset;
    it->second.delay = seconds;
}

std::string SyncFolderScanner::OnFSEventProcessed(const std::string& path, bool processed) {
    LogPrintMasked(LOG_SCANNER, "onfseventprocessed: %s", path.c_str());
    std::lock_guard<std::recursive_mutex> lock(eventsLock_);
    auto it = events_.find(path);
    if (it == events_.end()) return std::string();
    PendingFSEvent& record = it->second;
    // A record that a newer event has set waiting again has dispatched 0 and must not be finished
    // by a report on its earlier dispatch.
    if (record.dispatched != 0) record.flags |= PendingFSEvent::kDone;
    if (!record.complement) return std::string();
    // A processed rename hands its old path back to the caller; an unprocessed one gets a separate
    // event for the old path instead, and the caller receives an empty string.
    if (processed) return *record.complement;
    const std::string complement = *record.complement;
    LogPrintMasked(LOG_SCANNER,
                   "SyncFolderScanner: fs event for \"%s\" wasn't processed, posting event for complement \"%s\" (cb)",
                   path.c_str(), complement.c_str());
    AddEvent(complement, record.Has(PendingFSEvent::kLive), record.Has(PendingFSEvent::kEventsLost),
             !record.Has(PendingFSEvent::kLossUnannounced));
    return std::string();
}

// ---- The per-second dispatch

void SyncFolderScanner::Tick() {
    ReleaseWatchedControllers();
    Controllers moved;
    {
        std::lock_guard<std::recursive_mutex> lock(treeLock_);
        // Swapped out under the lock, so that the controllers are called without it and a rename
        // arriving meanwhile goes into the next tick's list.
        moved.swap(movedRoots_);
    }
    for (const std::shared_ptr<SyncFilesController>& fc : moved) fc->Watch().OnRootFolderEvent();
    moved.clear();

    std::lock_guard<std::recursive_mutex> lock(eventsLock_);
    const int64_t now = Now();
    for (auto it = events_.begin(); it != events_.end();) {
        PendingFSEvent& record = it->second;
        const bool done = record.Has(PendingFSEvent::kDone);
        if (record.dispatched == 0 && !done) {
            // An early visit before the due time, needed only to tell the controllers of a custom
            // delay. It has to match the last condition in ProcessPendingEvent.
            const bool announce = record.Has(PendingFSEvent::kLive) && record.Has(PendingFSEvent::kCustomDelay) &&
                                  !record.Has(PendingFSEvent::kWaitAnnounced);
            // The key stays alive: a dispatch may add records, never erase.
            if (announce || IsDue(record, now)) ProcessPendingEvent(it->first, record, now);
            ++it;
            continue;
        }
        if (record.dispatched != 0 && done) {
            // A finished record is kept for a while because its delay is what AddEvent doubles;
            // once it is erased, the next event on the path starts afresh. The time runs from the
            // dispatch, not from the report. A record still running is never erased here.
            const int64_t keep = record.Has(PendingFSEvent::kEventsLost) ? kExpireLostSeconds : kExpireSeconds;
            if (now - record.dispatched >= keep) {
                it = events_.erase(it);
                continue;
            }
        }
        ++it;
    }
}

void SyncFolderScanner::ProcessPendingEvent(const std::string& path, PendingFSEvent& record, int64_t now) {
    // Runs with eventsLock_ held by Tick, and ControllersAlong takes treeLock_ inside it.
    const Controllers controllers = ControllersAlong(path);
    if (controllers.empty()) {
        // Dispatched now too, so that the record expires.
        record.flags |= PendingFSEvent::kDone;
        record.dispatched = now;
        return;
    }
    if (record.dispatched != 0) return;
    if (IsDue(record, now)) {
        // Set before the controllers are called, because AddEvent and OnFSEventProcessed tell a
        // running record from a waiting one by this field.
        record.dispatched = now;
        const bool live = record.Has(PendingFSEvent::kLive);
        const bool lost = record.Has(PendingFSEvent::kEventsLost);
        const bool announced = !record.Has(PendingFSEvent::kLossUnannounced);
        for (const std::shared_ptr<SyncFilesController>& fc : controllers) {
            // A result of 0 means no report will follow for this dispatch, so the record is
            // finished at once and the old path of a rename gets its own event.
            if (fc->OnPathEvent(path, live, lost, announced) != 0) continue;
            record.flags |= PendingFSEvent::kDone;
            if (record.complement) {
                const std::string complement = *record.complement;
                LogPrintMasked(LOG_SCANNER,
                               "SyncFolderScanner: fs event for \"%s\" wasn't processed, posting event for complement \"%s\"",
                               path.c_str(), complement.c_str());
                AddEvent(complement, live, lost, announced);
            }
        }
        return;
    }
    if (record.Has(PendingFSEvent::kLive) && record.Has(PendingFSEvent::kCustomDelay) &&
        !record.Has(PendingFSEvent::kWaitAnnounced)) {
        // Set once per wait, so the ticks until the due time do not announce the path again.
        record.flags |= PendingFSEvent::kWaitAnnounced;
        for (const std::shared_ptr<SyncFilesController>& fc : controllers) fc->Watch().WaitFSEvent(path);
    }
}

void SyncFolderScanner::TickNotifier() {
    if (notifier_) notifier_->Update();
}

void SyncFolderScanner::ReloadDelays() {
    const char* storage = GetStoragePath();
    // With no storage path the file name stays empty, and the setting alone is passed on, "{}"
    // when there are no settings.
    const std::string file = storage != nullptr && storage[0] != '\0' ? MakeStoragePath("FileDelayConfig") : std::string();
    delays_->Init(file, ScannerSetting<std::string>(settings_, tsid::file_delay, "{}"));
}

std::optional<PendingFSEvent> SyncFolderScanner::FindEvent(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(eventsLock_);
    auto it = events_.find(path);
    if (it == events_.end()) return std::nullopt;
    return it->second;
}

size_t SyncFolderScanner::GetPendingCount() {
    std::lock_guard<std::recursive_mutex> lock(eventsLock_);
    // Counts finished records that have not expired yet as well as waiting and running ones.
    return events_.size();
}

bool SyncFolderScanner::HasPendingUnder(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(eventsLock_);
    // Byte order keeps the records under the path together, after it.
    for (auto it = events_.lower_bound(path); it != events_.end(); ++it) {
        const std::string& key = it->first;
        if (key.compare(0, path.size(), path) != 0) break;
        // The shared prefix alone is not enough: for /a/b, the key /a/bc is no match but /a/b/c
        // is. Such keys are skipped rather than ending the loop, because /a/b-x sorts before
        // /a/b/c. A path that already ends in the separator needs no further check.
        const bool under = key.size() == path.size() || key[path.size()] == separator_ ||
                           (!path.empty() && path.back() == separator_);
        // Running records count as pending too, until they are reported done.
        if (under && !it->second.Has(PendingFSEvent::kDone)) return true;
    }
    return false;
}

// ---- The holder

SyncFolderScannerHolder::SyncFolderScannerHolder(std::shared_ptr<TransferSettings> settings, BridgeMaker makeBridge)
    : settings_(std::move(settings)), makeBridge_(makeBridge) {}

SyncFolderScannerHolder::~SyncFolderScannerHolder() = default;

std::shared_ptr<SyncFolderScanner> SyncFolderScannerHolder::GetScanner(int32_t kind) {
    if (kind < 0 || kind >= kKinds) return nullptr;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (scanners_[kind]) return scanners_[kind];
    }
    // Built outside the lock: the bridge may touch the disk.
    std::shared_ptr<FSBridgeImplBase> bridge = makeBridge_ != nullptr ? makeBridge_(kind) : nullptr;
    // Declared before the lock, so a scanner that loses the race is destroyed after lock_ is
    // released, and the end of its notifier's threads holds up nobody.
    auto made = std::make_shared<SyncFolderScanner>(settings_, kind, std::move(bridge));
    std::lock_guard<std::mutex> lock(lock_);
    // One made meanwhile may already hold registrations: it stays, and this
    // one goes when the caller lets it go.
    if (!scanners_[kind]) scanners_[kind] = made;
    return scanners_[kind];
}

std::vector<std::shared_ptr<SyncFolderScanner>> SyncFolderScannerHolder::Existing() {
    std::vector<std::shared_ptr<SyncFolderScanner>> out;
    // Copies the pointers, so that the ticks and reloads run without lock_ and cannot block
    // GetScanner.
    std::lock_guard<std::mutex> lock(lock_);
    for (const std::shared_ptr<SyncFolderScanner>& scanner : scanners_)
        if (scanner) out.push_back(scanner);
    return out;
}

void SyncFolderScannerHolder::Tick() {
    for (const std::shared_ptr<SyncFolderScanner>& scanner : Existing()) {
        scanner->Tick();
        // Also brings the notifier up to date after RemoveController, which changes its paths
        // without calling Update.
        scanner->TickNotifier();
    }
}

void SyncFolderScannerHolder::ReloadDelays() {
    for (const std::shared_ptr<SyncFolderScanner>& scanner : Existing()) scanner->ReloadDelays();
}
