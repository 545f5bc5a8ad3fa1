#pragma once
// The marks a folder's jobs leave on the paths they work on: running tracked
// jobs (counted in every ancestor, so the running total and the overlap test
// of a path cost one walk down the path), pending event checks, pending
// folder scans, pending metadata jobs, finished downloads not yet put in
// place, ends of kept cloud uploads and folders owed a scan after their
// failed disk step. Only marked paths and their ancestors have nodes; a node
// goes away with its last mark.
//
// Threads: core thread only (job constructors, the queue's dispatch and the
// release of finished jobs all run there); no lock of its own.

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/path/PathVector.h"

// One node of a name tree: a malloc'd name, the children sorted by name in
// byte order, and an optional owned info.
template <class Info>
class SyncNodeBase {
public:
    // The child array: count, capacity in bytes, the sorted pointers.
    struct Array {
        uint32_t count = 0;
        uint32_t capacityBytes = 0;
        SyncNodeBase** items = nullptr;
    };

    SyncNodeBase(SyncNodeBase* parent, std::string_view name);
    virtual ~SyncNodeBase();
    SyncNodeBase(const SyncNodeBase&) = delete;
    SyncNodeBase& operator=(const SyncNodeBase&) = delete;

    std::string_view GetName() const { return std::string_view(name_, nameLength_); }
    SyncNodeBase* GetParent() const { return parent_; }
    const Array& GetChildren() const { return children_; }
    Info* GetInfo() const { return info_.get(); }
    void SetInfo(Info* info) { info_.reset(info); }

    // The index of the child of that name, or the child count.
    uint32_t Find(std::string_view name) const;
    SyncNodeBase* FindChild(std::string_view name) const {
        const uint32_t i = Find(name);
        return i == children_.count ? nullptr : children_.items[i];
    }
    // The child of that name, created when missing.
    SyncNodeBase* GetOrInsertChild(std::string_view name);
    // Deletes the child; one its array does not hold is a programming error.
    void DeleteChild(SyncNodeBase* child);

private:
    // Where name sits (or would sit) in the array; found tells which.
    uint32_t LowerBound(std::string_view name, bool& found) const;

    SyncNodeBase* parent_;
    Array children_;
    char* name_;
    uint32_t nameLength_;
    std::unique_ptr<Info> info_;
};

// A tree of such nodes with one root, walked by path components.
template <class Node, class Info>
class SyncTree {
public:
    explicit SyncTree(char delimiter) : delimiter_(delimiter) {}
    virtual ~SyncTree() { delete root_; }
    SyncTree(const SyncTree&) = delete;
    SyncTree& operator=(const SyncTree&) = delete;

    virtual void RemoveNode(Node* node);
    virtual void CreateRoot(std::string_view name) {
        delete root_;
        root_ = new Node(nullptr, name);
    }

    Node* GetRoot() const { return root_; }
    char GetDelimiter() const { return delimiter_; }
    void SetDelimiter(char delimiter) { delimiter_ = delimiter; }
    // The node of the path, or null.
    Node* Find(const std::string_view* components, size_t count) const;
    // Creates every missing node along the path; the last one takes the info
    // (owned from now on) and is returned.
    Node* Insert(const std::string_view* components, size_t count, Info* info);

private:
    char delimiter_;
    Node* root_ = nullptr;
};

// The marks of one path (JobInfoTree::Info).
struct JobInfoTreeInfo {
    uint32_t kinds = 0;
    // Paths strictly below this node that carry the running mark.
    uint32_t runningBelow = 0;
};

class JobInfoTree : public SyncTree<SyncNodeBase<JobInfoTreeInfo>, JobInfoTreeInfo> {
public:
    // The marks a path can carry; bit values are fixed.
    enum Kind : uint32_t {
        kRunning = 1,
        kFileEventCheck = 2,
        kFolderScan = 4,
        kBackgroundFolderScan = 8,
        kMetadata = 16,
        // From a finished download's hand-over to its placement's end: the
        // partial file and the target are the placement's alone.
        kPlacing = 32,
        // From the queueing of the end of an upload kept for a resume to
        // that end's completion: a download that began an upload of the
        // object meanwhile would have it ended under it, or take the kept
        // one up with another version's parts.
        kEndingUpload = 64,
        // On a folder whose outdated scan or look was dropped while its
        // disk step had failed: once the step no longer waits, by any road,
        // the end of one of the folder's jobs scans it once for them.
        kScanAfterStep = 128,
    };
    using Info = JobInfoTreeInfo;
    using Node = SyncNodeBase<Info>;
    using Path = PathVectorT<std::string>;

    JobInfoTree();

    // Sets the kinds on the path; false when one of them was already set.
    bool Add(const Path& path, uint32_t kinds);
    // Clears the kinds and drops the nodes left without marks. Only for a
    // path whose Add succeeded.
    void Remove(const Path& path, uint32_t kinds);
    bool Has(const Path& path, uint32_t kinds) const;
    // The paths that carry the kind (any but kRunning); no walk while none does.
    std::vector<Path> PathsWith(Kind kind) const;
    // The root or any node down to the path carries one of the kinds.
    bool HasOnPath(const Path& path, uint32_t kinds) const;
    void MarkRunning(const Path& path);
    // The path must carry kRunning.
    void UnmarkRunning(const Path& path);
    // No running job on the path, an ancestor or a descendant.
    bool CanStart(const Path& path) const { return CanStart(path.begin(), path.Size()); }
    bool CanStart(const PathVectorT<std::string_view>& path) const { return CanStart(path.begin(), path.Size()); }
    bool CanStart(const std::string_view* components, size_t count) const;
    bool IsRootFree() const;
    uint64_t GetRunningCount() const;

    // Holds a mark for its lifetime, when its Add succeeded.
    class ScopedMark {
    public:
        ScopedMark(JobInfoTree& tree, Path path, uint32_t kinds);
        ~ScopedMark();
        ScopedMark(ScopedMark&& other) noexcept;
        ScopedMark& operator=(ScopedMark&&) = delete;
        ScopedMark(const ScopedMark&) = delete;
        ScopedMark& operator=(const ScopedMark&) = delete;
        bool IsHeld() const { return held_; }

    private:
        JobInfoTree* tree_;
        Path path_;
        uint32_t kinds_;
        bool held_;
    };

private:
    static constexpr size_t kKindBits = 8;

    static bool IsEmpty(const Node* node);
    // Counts the kinds newly set (added true) or cleared on a node.
    void Count(uint32_t kinds, bool added);
    Node* FindPath(const Path& path) const { return Find(path.begin(), path.Size()); }
    // Walks up from node, dropping the childless empty ones below the root.
    void Prune(Node* node);

    // How many paths carry each kind other than kRunning, by bit.
    std::array<uint32_t, kKindBits> marked_{};
};
