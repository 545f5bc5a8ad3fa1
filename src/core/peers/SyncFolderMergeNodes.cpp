// The full merge's node walk: the master asks for the nodes of the paths
// whose hashes differ, deepest first, and descends only where a child's hash
// differs; the slave lists each node's children in bounded chunks.

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "core/peers/MergeEntryGenerators.h"
#include "core/peers/SyncFolderMergeController.h"
#include "core/peers/SyncPeer.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"

namespace {

// Room for a node's own keys ("file", "children", "offset", "more") and the
// message's envelope, beside the hashes and names counted one by one.
constexpr uint64_t kMergeNodeOverhead = 64;

// Room for one {"path", "from"} element of "get_nodes" beside its path.
constexpr uint64_t kMergeNodeRequestOverhead = 32;

// The longest hash an entry may carry.
constexpr size_t kMergeNodeMaxHash = 64;

// The child of that name. Remote names usually come in the order the
// children lie in their array, so the one after the last match is tried
// before a search.
const SyncFileEntry* FindMergeChild(const FileEntryArray& array, std::string_view name, size_t& hint) {
    // The hint is tested against the size because it stands one past the last match, which can be
    // the end of the array. With local children a, b, d and remote names a, b, c, d, the hint goes
    // 1, 2; c is searched for and missed, which leaves the hint at 2, so d is then found without a
    // search.
    if (hint < array.Size()) {
        const SyncFileEntry* next = array.At(hint);
        if (next->GetName() == name) {
            ++hint;
            return next;
        }
    }
    const FileEntryArray::Iterator at = array.FindPosition(name);
    if (at.IsEnd()) return nullptr;
    hint = size_t(at.Index()) + 1;
    return *at;
}

// The result points into the node and is valid while that node lives and keeps the value. Null
// means no usable list of children, which the callers treat differently from an empty one.
const BencDictMap* MergeNodeChildren(const BencodedDict& node) {
    const BencEntity* children = node.Get("children");
    return children != nullptr && children->GetType() == BENC_DICT ? &children->GetDictMap() : nullptr;
}

}  // namespace

// The root's own slash is dropped so that it isn't doubled: "/" and "a" give "/a", while "/a" and
// "b" give "/a/b".
std::string SyncFolderMergeController::JoinPath(const std::string& parent, const std::string& name) {
    std::string path;
    path.reserve(parent.size() + 1 + name.size());
    if (parent != "/") path = parent;
    path += '/';
    path += name;
    return path;
}

// The suffix follows the remote's version: "/a" and "b" give "/a/b//" for a newer peer and "/a/b*"
// for an older one. The walk uses this form for children that one side lacks; a node whose own
// hash differs is queued under its bare path instead.
std::string SyncFolderMergeController::JoinRecursivePath(const std::string& parent, const std::string& name) const {
    return JoinPath(parent, name) + (peer_version::Above1_4_65535(remoteVersion_) ? "//" : "*");
}

// An empty remote hash or the stale marker counts as different even if the local side holds the
// same bytes. Neither proves equality, and a wrong "equal" would end the walk above a real
// difference, while a wrong "different" costs one more request.
bool SyncFolderMergeController::MergeHashEquals(std::string_view remote, std::string_view local) const {
    if (remote.empty()) return false;
    const ByteVector& marker = SyncFileEntryTree::GetStaleMarker(tree_->GetHashLength());
    if (remote.size() == marker.size() && std::memcmp(remote.data(), marker.data(), marker.size()) == 0) return false;
    return SyncFileEntryTree::FixedHashEquals(remote, local);
}

// The walk starts from the root as the first pending node; what OnNodes finds below it fills the
// map from then on.
void SyncFolderMergeController::StartFullMerge(Request& request) {
    if (peer_) peer_->fullMergeActive = true;
    requestAvailability_ = false;
    Log("requesting nodes for root");
    pendingNodes_.try_emplace("/");
    SendGetNodes(request);
}

// Pending nodes are not removed when they are asked for. OnNodes erases a node once it has come
// complete, so paths beyond the cap, or left unanswered, stay in the map.
void SyncFolderMergeController::SendGetNodes(Request& request) {
    Log("sending get_nodes message");
    using Pending = std::map<std::string, PendingNode>::const_iterator;
    std::vector<Pending> order;
    order.reserve(pendingNodes_.size());
    // Map iterators are sorted rather than copies of the paths. They stay valid because nothing is
    // inserted or erased while the request is built.
    for (auto it = pendingNodes_.cbegin(); it != pendingNodes_.cend(); ++it) order.push_back(it);
    // A negative setting counts as 0. Cast straight to size_t it would become a huge number, and
    // std::min would then pick all pending nodes and lift the cap.
    const size_t count =
        std::min(order.size(), size_t(std::max(Setting<int>(tsid::merge_max_message_requests), 0)));
    // Deepest first; paths of one depth in byte order.
    std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(count), order.end(),
                      [](const Pending& a, const Pending& b) {
                          // With "/a" and "/b" at depth 1 and "/a/x" at depth 2, the order is
                          // "/a/x", "/a", "/b", so a branch is followed down before its shallower
                          // neighbours.
                          return a->second.depth != b->second.depth ? a->second.depth > b->second.depth
                                                                    : a->first < b->first;
                      });
    // Newer peers get dictionaries that can carry a start position, older ones plain path strings.
    // OnGetNodes tests the same version before it cuts a node into chunks.
    const bool withFrom = peer_version::Above2_6_65535(remoteVersion_);
    uint64_t bytes = kMergeNodeOverhead;
    for (size_t i = 0; i < count; ++i)
        bytes += EncodedStringBytes(order[i]->first.size()) + (withFrom ? kMergeNodeRequestOverhead : 0);
    // The size is estimated before anything goes into the reply, so a request that is too large
    // fails without a half-built list in it.
    if (bytes > MessageByteLimit()) {
        FailOversizedMessage(request, "get_nodes", bytes);
        return;
    }
    request.reply.InsertCString("m", "get_nodes");
    BencodedList& paths = request.reply.InsertList("paths");
    paths.Reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const std::string& path = order[i]->first;
        if (!withFrom) {
            paths.AppendString(path.data(), path.size());
            continue;
        }
        BencodedDict& element = paths.AppendDict();
        element.InsertStringChecked("path", path);
        // The count of children received so far is the index to go on from: after 1000 children
        // the next chunk is asked from 1000. A missing "from" is read as 0 at the other end.
        if (order[i]->second.received != 0) element.InsertInt("from", order[i]->second.received);
    }
}

// Answers one batch of paths, reading tree and hashes as they stand now. One malformed or unknown
// path fails the whole batch, so the asker never has to tell a missing entry from one that was cut
// off by a limit.
CoTask::EagerTask SyncFolderMergeController::OnGetNodes(Request& request) {
    if (!ReceiveConvTables(request)) co_return;
    if (peer_) peer_->fullMergeActive = true;
    request.reply.InsertCString("m", "nodes");
    BencodedDict& nodes = request.reply.InsertDict("nodes");
    const BencEntity* pathsValue = request.message.Get("paths");
    if (pathsValue == nullptr || pathsValue->GetType() != BENC_LIST) {
        BadMessage(request);
        co_return;
    }
    const auto& paths = static_cast<const BencodedList&>(*pathsValue);
    // An older peer has no way to ask for the rest of a node, so its nodes are not cut by count;
    // the byte limit still holds for it.
    const int64_t limit =
        peer_version::Above2_6_65535(remoteVersion_) ? Setting<int>(tsid::merge_max_message_nodes) : INT32_MAX;
    const uint64_t byteLimit = MessageByteLimit();
    const ShareContext& ctx = *shareContext_;
    const ByteVector& marker = SyncFileEntryTree::GetStaleMarker(tree_->GetHashLength());
    uint8_t hash[kMergeNodeMaxHash];
    uint64_t bytes = kMergeNodeOverhead;
    int64_t listed = 0;
    for (size_t i = 0; i < paths.GetCount(); ++i) {
        const BencEntity& element = *paths.At(i);
        std::string path;
        int64_t from = 0;
        // Both forms of an element are accepted, whatever version the remote reports.
        if (element.GetType() == BENC_DICT) {
            const auto& asked = static_cast<const BencodedDict&>(element);
            path = asked.GetStringCopy("path");
            from = asked.GetInt64("from", 0);
        } else if (element.GetType() == BENC_STRING) {
            path = element.GetString();
        } else {
            BadMessage(request);
            co_return;
        }
        // A negative start names no child.
        if (from < 0) {
            BadMessage(request);
            co_return;
        }
        Log("processing get_nodes message for %s (from: %d)", path.c_str(), int(from));
        const SyncFileEntry* entry = FindMergePathEntry(tree_->Root(), path);
        if (entry == nullptr) {
            LogAlways("Unable to find entry for path \"%s\"", path.c_str());
            BadMessage(request);
            co_return;
        }
        // Each node is charged for its path, its own hash and its fixed keys before its children
        // are added, so many small nodes count towards the byte limit too.
        bytes += kMergeNodeOverhead + EncodedStringBytes(path.size()) + EncodedStringBytes(hashLength_);
        BencodedDict& node = nodes.InsertDict(std::string(path));
        InsertHash(node, "file", entry->GetOwnHash());
        BencodedDict& children = node.InsertDict("children");
        const FileEntryArray* array = entry->GetChildrenArray();
        const size_t size = array != nullptr ? array->Size() : 0;
        // A start beyond the end is cut to the size, as the folder may have lost children between
        // two chunks. With 10 children and a start of 12, the node lists none and has no "more".
        size_t index = size_t(std::min<int64_t>(from, int64_t(size)));
        // The count n starts again for each node, while listed runs over the whole message. With
        // 2500 children, a start of 1000 and a limit of 1000, children 1000 to 1999 go out and
        // "more" is 500.
        for (int64_t n = 0; index < size && n < limit; ++index, ++n) {
            const SyncFileEntry* child = array->At(index);
            const std::string_view name = child->GetName();
            const size_t length = child->WriteTreeHash(marker, ctx, hash);
            const uint64_t childBytes =
                EncodedStringBytes(name.size()) + EncodedStringBytes(length != 0 ? length : kMergeNodeMaxHash);
            // Exceeding the byte limit fails the request instead of shortening the list; the count
            // limit is what splits a node into chunks.
            if (bytes + childBytes > byteLimit) {
                FailOversizedMessage(request, "nodes", bytes + childBytes);
                co_return;
            }
            bytes += childBytes;
            InsertFixedHash(children, child->GetNameCString(),
                            std::string_view(reinterpret_cast<const char*>(hash), length), hashLength_);
            ++listed;
        }
        node.InsertInt64("offset", from);
        // Left out when the list reaches the end, since the reader takes a missing "more" as 0.
        if (index < size) node.InsertInt64("more", int64_t(size - index));
        // Tested after a node is finished, so the total may pass the limit by part of one chunk.
        // With a limit of 1000 and two nodes of 600 children, both are sent and the third path is
        // left out; it stays pending with the asker.
        if (listed > limit) {
            Log("too many nodes to send %d, stopping at %s", int(listed), path.c_str());
            break;
        }
    }
    request.result = true;
}

// The first chunk is copied whole, as it brings the node's own "file" hash along with its
// children. Later chunks add their children to that copy.
void SyncFolderMergeController::MergeNodeChunk(PendingNode& pending, const BencodedDict& chunk) {
    pending.more = chunk.GetInt("more", 0);
    const BencDictMap* children = MergeNodeChildren(chunk);
    if (children == nullptr) return;
    if (pending.received == 0) {
        pending.node = chunk;
        pending.received = int32_t(children->size());
        return;
    }
    BencodedDict& merged = pending.node.InsertDict("children");
    for (const auto& [name, hash] : *children) {
        merged.Emplace(name, BencEntity(hash));
        // Counted even if the name was there already: received is the position in the sender's
        // list to ask from next, not the size of the gathered dictionary.
        ++pending.received;
    }
}

// Sorts the differences of the nodes received into three sets. A child whose tree hash differs
// becomes a pending node, what the remote has newer or alone goes to filesToRequest_, and what
// only this side has goes to filesToSend_. The coroutine may pause within a node, after which
// pointers into the tree must be looked up again.
CoTask::EagerTask SyncFolderMergeController::OnNodes(Request& request) {
    const BencEntity* nodesValue = request.message.Get("nodes");
    if (nodesValue == nullptr || nodesValue->GetType() != BENC_DICT) {
        BadMessage(request);
        co_return;
    }
    const ShareContext& ctx = *shareContext_;
    for (const auto& [path, chunk] : nodesValue->GetDictMap()) {
        // A node has to be one that is pending here; a path nobody asked for makes the message
        // bad, so the remote can't steer the walk to other paths.
        const auto pending = pendingNodes_.find(path);
        if (path.empty() || chunk.GetType() != BENC_DICT || pending == pendingNodes_.end()) {
            BadMessage(request);
            co_return;
        }
        const auto& chunkDict = static_cast<const BencodedDict&>(chunk);
        // A node that comes whole in its first chunk is read where it lies in
        // the message; only a node in several chunks is gathered.
        PendingNode gathered;
        const BencodedDict* nodeDict = &chunkDict;
        // Copied now because the pending record is erased before the children, which need it for
        // their own depth, are compared.
        const int64_t depth = pending->second.depth;
        const BencDictMap* firstChildren = MergeNodeChildren(chunkDict);
        if (pending->second.received == 0 && chunkDict.GetInt("more", 0) == 0 && firstChildren != nullptr) {
            Log("processing nodes message for %s (%d/%d)", path.c_str(), int(firstChildren->size()), 0);
        } else {
            MergeNodeChunk(pending->second, chunkDict);
            Log("processing nodes message for %s (%d/%d)", path.c_str(), int(pending->second.received),
                int(pending->second.more));
            // Asked again from the children received so far.
            if (!pending->second.IsComplete()) continue;
            // Moved out before the erase below destroys the record; nodeDict has to point at the
            // copy that outlives it.
            gathered = std::move(pending->second);
            nodeDict = &gathered.node;
        }
        // The path is the message's own key, not the map's, so it can still be used after the
        // erase.
        pendingNodes_.erase(pending);

        SyncFileEntry* entry = FindMergePathEntry(tree_->Root(), path);
        if (entry == nullptr) {
            BadMessage(request);
            co_return;
        }
        const std::string_view file = nodeDict->GetStringView("file");
        // The root travels as no entry: asked for, it brings an empty batch,
        // on which the slave ends the merge before the walk goes on.
        if (!file.empty() && entry != &tree_->Root()) {
            // Kept in a local because the view passed to MergeHashEquals points into these bytes.
            const ByteVector own = entry->GetOwnHash();
            if (!MergeHashEquals(file, std::string_view(reinterpret_cast<const char*>(own.data()), own.size()))) {
                Log("will request files for %s", path.c_str());
                filesToRequest_.push_back(path);
            }
        }

        const ByteVector& marker = SyncFileEntryTree::GetStaleMarker(tree_->GetHashLength());
        uint8_t hash[kMergeNodeMaxHash];
        const BencDictMap* remoteChildren = MergeNodeChildren(*nodeDict);
        // Local children the remote listed too; when that is all of them and
        // the walk never gave the thread away, none is left to send.
        size_t matched = 0;
        bool resumed = false;
        if (remoteChildren != nullptr) {
            size_t hint = 0;
            for (const auto& [name, value] : *remoteChildren) {
                if (name.empty()) {
                    BadMessage(request);
                    co_return;
                }
                // Read again for each name, as the entry may be another one after a pause.
                const FileEntryArray* array = entry->GetChildrenArray();
                const SyncFileEntry* child = array != nullptr ? FindMergeChild(*array, name, hint) : nullptr;
                if (child != nullptr) {
                    ++matched;
                    // The child's tree hash is compared here, whereas the node itself was compared
                    // by its own hash above. A difference here sends the walk one level down
                    // instead of requesting the file at once.
                    const size_t length = child->WriteTreeHash(marker, ctx, hash);
                    if (!MergeHashEquals(value.GetStringView(),
                                         std::string_view(reinterpret_cast<const char*>(hash), length))) {
                        std::string childPath = JoinPath(path, name);
                        Log("will request nodes for %s", childPath.c_str());
                        PendingNode next;
                        next.depth = depth + 1;
                        // A child of a node at depth 2 waits at depth 3, which puts it ahead of
                        // its parent's siblings in SendGetNodes. A path already pending keeps its
                        // record and the chunks gathered in it.
                        pendingNodes_.try_emplace(std::move(childPath), std::move(next));
                    }
                } else {
                    std::string childPath = JoinRecursivePath(path, name);
                    Log("will request files for %s", childPath.c_str());
                    filesToRequest_.push_back(std::move(childPath));
                }
                auto step = request.Step();
                if (!step.ready) {
                    co_await step;
                    // Checked before any member is touched, since the controller's state may have
                    // moved on during the pause.
                    if (!StillAttached(request)) co_return;
                    resumed = true;
                    // The array may have changed during the pause, so the old position is no
                    // longer a useful guess.
                    hint = 0;
                    // Only what is still there is compared.
                    entry = FindMergePathEntry(tree_->Root(), path);
                    // The folder went during the pause. With entry null, the loop over local
                    // children below ends before its first turn.
                    if (entry == nullptr) break;
                }
            }
        }
        const FileEntryArray* children = entry != nullptr ? entry->GetChildrenArray() : nullptr;
        // Remote names are dictionary keys and thus unique, so no child is counted twice. With a,
        // b, c remote and a, b local, 2 of 2 match and the scan is skipped; with a, b, d local, 2
        // of 3 match and d has to be found. After a pause the count may not fit the present array,
        // so the scan is made anyway.
        if (!resumed && (children == nullptr || matched == children->Size())) continue;
        for (size_t index = 0; entry != nullptr; ++index) {
            const FileEntryArray* array = entry->GetChildrenArray();
            if (array == nullptr || index >= array->Size()) break;
            const SyncFileEntry* child = array->At(index);
            // Without a remote list, all local children count as missing there.
            if (remoteChildren == nullptr || remoteChildren->find(child->GetNameCString()) == remoteChildren->end()) {
                // The path is built and stored before the pause below, after which the child
                // pointer may be stale.
                std::string childPath = JoinRecursivePath(path, std::string(child->GetName()));
                Log("will send files for %s", childPath.c_str());
                filesToSend_.push_back(std::move(childPath));
                auto step = request.Step();
                if (!step.ready) {
                    co_await step;
                    if (!StillAttached(request)) co_return;
                    entry = FindMergePathEntry(tree_->Root(), path);
                }
            }
        }
    }
    // Reached when the whole message has been taken in; the exits for a bad message or a detached
    // request skip it.
    co_await ContinueMerge(request);
}
