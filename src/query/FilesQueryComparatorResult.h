#pragma once
// The answer of a query node for one file entry: whether it matched and the
// information the matching comparisons collected, either flat or grouped
// under the names that nodes give with their "getInfo" key.
//
// Threads: a plain value; whoever holds it owns it.

#include <map>
#include <memory>
#include <string>

#include "query/ComparatorResult.h"
#include "util/bencode/bencoding.h"

class FilesQueryComparatorResult : public EntityQuery::ComparatorResult {
public:
    using NamedInfo = std::map<std::string, BencodedList>;

    explicit FilesQueryComparatorResult(bool matched = false) : ComparatorResult(matched) {}
    // A node's starting result: the group name is the string of "getInfo"
    // (empty when absent or not a string).
    FilesQueryComparatorResult(const BencodedDict& extraFields, bool matched);
    FilesQueryComparatorResult(const FilesQueryComparatorResult& other);
    FilesQueryComparatorResult& operator=(const FilesQueryComparatorResult& other);
    FilesQueryComparatorResult(FilesQueryComparatorResult&&) noexcept = default;
    FilesQueryComparatorResult& operator=(FilesQueryComparatorResult&&) noexcept = default;
    ~FilesQueryComparatorResult() = default;

    const BencodedList& Info() const;
    BencodedList& Info() { return Collected().info; }
    const NamedInfo& GetNamedInfo() const;
    const std::string& InfoKey() const;

    // Takes what the other collected: its groups go to the groups of the same
    // name; its flat information goes under this result's group name when it
    // has one (this result's own flat information following it), else to
    // the flat list. The other is left emptied of what was moved.
    void Merge(FilesQueryComparatorResult&& other);

    // Moves the source to the end of the target; lists are flattened element
    // by element and empty values skipped.
    static void AppendInfo(BencodedList& target, BencEntity& source);

private:
    // Most results of a query carry nothing; they are made for every entry
    // and node, so what they may collect is allocated only when they do.
    struct Extra {
        BencodedList info;
        NamedInfo namedInfo;
        std::string infoKey;
    };
    Extra& Collected();

    std::unique_ptr<Extra> extra_;
};
