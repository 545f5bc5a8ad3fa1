#include "core/peers/MergeEntryGenerators.h"

#include <utility>

#include "fs/SyncFileEntry.h"
#include "fs/tree/EntryTreeCursor.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"

namespace {

// Yields the entries of a list that are still what they were when listed.
class EntryListGenerator final : public MergeEntryGenerator {
public:
    explicit EntryListGenerator(std::vector<FileEntryWeakPtr>&& entries) : entries_(std::move(entries)) {}

    Step Next(SyncFileEntry** entry) override {
        while (next_ < entries_.size()) {
            SyncFileEntry* e = entries_[next_++].Get();
            if (e != nullptr) {
                *entry = e;
                return Step::kEntry;
            }
        }
        return Step::kFinished;
    }

private:
    std::vector<FileEntryWeakPtr> entries_;
    size_t next_ = 0;
};

// Yields, path form by path form, the entries each selects. A subtree walk
// parks on names whenever its caller lets the thread go, so an entry removed
// meanwhile is never touched: its successor comes next.
class PathsGenerator final : public MergeEntryGenerator {
public:
    PathsGenerator(SyncFileEntryTree* tree, std::vector<std::string>&& paths, bool oldRecursiveMarker,
                   std::function<void(const std::string&)> logMiss)
        : tree_(tree), paths_(std::move(paths)), oldMarker_(oldRecursiveMarker), logMiss_(std::move(logMiss)) {}

    Step Next(SyncFileEntry** entry) override {
        for (;;) {
            if (walking_) {
                if (parked_) {
                    parked_ = false;
                    SyncFileEntry* start = FindMergePathEntry(tree_->Root(), walkStart_);
                    // Found again: it was handed out already when yielded.
                    if (!cursor_.Resume(start)) yielded_ = false;
                }
                if (yielded_) cursor_.Advance();
                yielded_ = false;
                while (!cursor_.AtEnd() && SyncFileEntryTree::IsStub(cursor_.Current())) cursor_.Advance();
                if (!cursor_.AtEnd()) {
                    yielded_ = true;
                    *entry = cursor_.Current();
                    return Step::kEntry;
                }
                walking_ = false;
            }
            if (next_ >= paths_.size()) return Step::kFinished;
            if (SyncFileEntry* e = BeginPath(paths_[next_++])) {
                *entry = e;
                return Step::kEntry;
            }
        }
    }

    void Park() override {
        if (!walking_ || parked_) return;
        cursor_.Park();
        parked_ = true;
    }

private:
    // Looks the path form up; the entry to yield first, if any. Starts the
    // subtree walk the form asks for.
    SyncFileEntry* BeginPath(const std::string& path) {
        std::string_view place = path;
        bool recursive = false;
        bool below = false;
        if (place.size() >= 2 && place.ends_with("//")) {
            recursive = true;
            place.remove_suffix(2);
        } else if (oldMarker_ && place.ends_with('*')) {
            recursive = true;
            place.remove_suffix(1);
        } else if (place.size() > 1 && place.ends_with('/')) {
            below = true;
            place.remove_suffix(1);
        }
        SyncFileEntry* found = FindMergePathEntry(tree_->Root(), place);
        if (found == nullptr) {
            if (logMiss_) logMiss_(path);
            return nullptr;
        }
        if (recursive || below) {
            walkStart_.assign(place);
            cursor_.Start(found);
            walking_ = true;
            parked_ = false;
            yielded_ = false;
        }
        // The root travels as no entry of its own; stubs only hold a name.
        const bool self = !below && found->GetParent() != nullptr && !SyncFileEntryTree::IsStub(found);
        return self ? found : nullptr;
    }

    SyncFileEntryTree* tree_;
    std::vector<std::string> paths_;
    size_t next_ = 0;
    bool oldMarker_;
    std::function<void(const std::string&)> logMiss_;
    EntryTreeCursor cursor_;
    // The path of the entry whose subtree is being walked.
    std::string walkStart_;
    bool walking_ = false;
    bool parked_ = false;
    // The cursor's current entry was handed out.
    bool yielded_ = false;
};

}  // namespace

SyncFileEntry* FindMergePathEntry(SyncFileEntry& root, std::string_view path) {
    if (path.empty() || path.front() != '/') return nullptr;
    SyncFileEntry* current = &root;
    size_t at = 0;
    while (at < path.size()) {
        const size_t slash = path.find('/', at);
        const size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > at) {
            const FileEntryArray* children = current->GetChildrenArray();
            current = children != nullptr ? children->Find(path.substr(at, end - at)) : nullptr;
            if (current == nullptr) return nullptr;
        }
        at = end + 1;
    }
    return current;
}

std::unique_ptr<MergeEntryGenerator> MakeEntryListGenerator(std::vector<FileEntryWeakPtr>&& entries) {
    return std::make_unique<EntryListGenerator>(std::move(entries));
}

std::unique_ptr<MergeEntryGenerator> MakePathsGenerator(SyncFileEntryTree* tree, std::vector<std::string>&& paths,
                                                        bool oldRecursiveMarker,
                                                        std::function<void(const std::string&)> logMiss) {
    return std::make_unique<PathsGenerator>(tree, std::move(paths), oldRecursiveMarker, std::move(logMiss));
}
