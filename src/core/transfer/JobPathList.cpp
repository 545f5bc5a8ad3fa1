#include "core/transfer/JobPathList.h"

#include <map>
#include <memory>

#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"

bool IsSafeJobTreePath(const std::string& treePath) {
    if (treePath.empty()) return true;
    if (treePath.find('\0') != std::string::npos) return false;
    size_t start = 0;
    for (;;) {
        const size_t end = treePath.find('/', start);
        const std::string_view name =
            std::string_view(treePath).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (name.empty() || name == "." || name == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

void JobPathList::Load(const BencodedDict& record, size_t* dropped) {
    treePaths_.clear();
    pairs_.clear();
    size_t refused = 0;
    createParents_ = record.GetBool("path_list_create_parents", false);
    const BencEntity* value = record.Get("path_list");
    if (value != nullptr && value->GetType() == BENC_LIST) {
        const auto* list = static_cast<const BencodedList*>(value);
        for (size_t i = 0; i < list->GetCount(); ++i) {
            const BencodedDict* item = list->GetDict(i);
            if (item == nullptr) continue;
            JobPathPair pair{item->GetStringCopy("path"), item->GetStringCopy("tree_path")};
            // A record edited by hand must not place files outside the tree.
            if (!IsSafeJobTreePath(pair.treePath)) {
                ++refused;
                continue;
            }
            treePaths_.insert(pair.treePath);
            pairs_.push_back(std::move(pair));
        }
    }
    if (dropped != nullptr) *dropped = refused;
}

void JobPathList::Save(BencodeWriter& writer) const {
    writer.WriteCString("path_list_create_parents");
    writer.WriteInt(createParents_ ? 1 : 0);
    if (pairs_.empty()) return;
    writer.WriteCString("path_list");
    writer.WriteRaw("l");
    for (const JobPathPair& pair : pairs_) {
        // Keys in ascending order.
        writer.WriteRaw("d");
        writer.WriteCString("path");
        writer.WriteString(pair.path.data(), static_cast<uint32_t>(pair.path.size()));
        writer.WriteCString("tree_path");
        writer.WriteString(pair.treePath.data(), static_cast<uint32_t>(pair.treePath.size()));
        writer.WriteRaw("e");
    }
    writer.WriteRaw("e");
}

const JobPathPair* JobPathList::Find(const std::string& treePath) const {
    if (treePaths_.count(treePath) == 0) return nullptr;
    for (const JobPathPair& pair : pairs_)
        if (pair.treePath == treePath) return &pair;
    return nullptr;
}

JobPathList::AddResult JobPathList::Add(const std::string& path, const std::string& treePath, bool createParents,
                                        const JobPathPair** existing) {
    if (const JobPathPair* found = Find(treePath)) {
        if (existing != nullptr) *existing = found;
        return found->path == path ? AddResult::kSame : AddResult::kDuplicate;
    }
    if (createParents_ && !createParents) return AddResult::kModeRefused;
    if (createParents) createParents_ = true;
    pairs_.push_back({path, treePath});
    treePaths_.insert(treePath);
    return AddResult::kAdded;
}

namespace {

struct JobTreeNode {
    std::string path;
    std::map<std::string, std::unique_ptr<JobTreeNode>> byName;
    // Names in the order they first appeared.
    std::vector<std::pair<std::string, JobTreeNode*>> children;

    JobTreeNode& Child(const std::string& name) {
        std::unique_ptr<JobTreeNode>& slot = byName[name];
        if (!slot) {
            slot = std::make_unique<JobTreeNode>();
            children.emplace_back(name, slot.get());
        }
        return *slot;
    }
};

void WalkJobTreeNode(const JobTreeNode& node, const std::string& treePath, std::vector<JobPathPair>& out) {
    for (const auto& [name, child] : node.children) {
        const std::string childPath = treePath.empty() ? name : treePath + "/" + name;
        out.push_back({child->path, childPath});
        WalkJobTreeNode(*child, childPath, out);
    }
}

}  // namespace

std::vector<JobPathPair> JobPathList::ControllerOrder() const {
    if (!createParents_) return pairs_;
    JobTreeNode root;
    for (const JobPathPair& pair : pairs_) {
        JobTreeNode* node = &root;
        size_t start = 0;
        while (start < pair.treePath.size()) {
            size_t end = pair.treePath.find('/', start);
            if (end == std::string::npos) end = pair.treePath.size();
            node = &node->Child(pair.treePath.substr(start, end - start));
            start = end + 1;
        }
        node->path = pair.path;
    }
    std::vector<JobPathPair> out;
    if (!root.path.empty()) out.push_back({root.path, std::string()});
    WalkJobTreeNode(root, std::string(), out);
    return out;
}
