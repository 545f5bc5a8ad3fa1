#pragma once
// What a distributing job sends: its source items, each with the place it
// takes in the job's tree ("tree path", "" for the tree root), in the order
// they were added. In tree mode (createParents) the folders between the tree
// root and the items are made in the tree even when no source names them.
//
// Threads: core thread, like the job that owns the list.

#include <string>
#include <unordered_set>
#include <vector>

class BencodeWriter;
class BencodedDict;

struct JobPathPair {
    std::string path;
    std::string treePath;
};

class JobPathList {
public:
    enum class AddResult {
        kAdded,
        // The tree path was there with the same source: nothing changed.
        kSame,
        // A plain pair after the list went to tree mode.
        kModeRefused,
        // The tree path was there with another source (existing names it).
        kDuplicate,
    };

    // Replaces the list with the record's "path_list_create_parents" and
    // "path_list"; pairs whose tree path could leave the tree are dropped
    // (their number goes to dropped when given).
    void Load(const BencodedDict& record, size_t* dropped = nullptr);
    // "path_list_create_parents", then "path_list" when the list has pairs.
    void Save(BencodeWriter& writer) const;
    const JobPathPair* Find(const std::string& treePath) const;
    // path is the normalised source. The tree path must have passed
    // IsSafeJobTreePath.
    AddResult Add(const std::string& path, const std::string& treePath, bool createParents,
                  const JobPathPair** existing = nullptr);
    bool IsEmpty() const { return pairs_.empty(); }
    const JobPathPair& First() const { return pairs_.front(); }
    const std::vector<JobPathPair>& Pairs() const { return pairs_; }
    bool CreateParents() const { return createParents_; }

    // The files controller's AddFile calls, in order: the pairs as added, or
    // in tree mode the tree walked depth-first from the root, a folder
    // before what lies in it, siblings in the order they first appeared. A
    // folder nobody named comes with an empty path (made in the tree only).
    std::vector<JobPathPair> ControllerOrder() const;

private:
    std::unordered_set<std::string> treePaths_;
    std::vector<JobPathPair> pairs_;
    bool createParents_ = false;
};

// A tree path stays inside the job's tree: "" (the root) or names joined by
// "/", none of them empty, "." or "..", with no leading "/" and no NUL.
bool IsSafeJobTreePath(const std::string& treePath);
