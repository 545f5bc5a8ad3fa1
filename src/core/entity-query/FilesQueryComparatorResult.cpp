/*
 * Collects the info entries of a files query as comparator results are merged into one. Entries
 * gather in info_, or in namedInfo_ under the "getInfo" name when the query gave one as a string.
 * Merging empties the lists it takes from.
 */
#include "core/entity-query/FilesQueryComparatorResult.h"

#include <utility>

namespace {
constexpr char kGetInfoKey[] = "getInfo";
}  // namespace

FilesQueryComparatorResult::FilesQueryComparatorResult(const BencodedDict& extraFields, bool matched)
    : ComparatorResult(matched) {
    const BencEntity* key = extraFields.Get(kGetInfoKey);
    if (key && key->GetType() == BENC_STRING) infoKey_ = key->GetString();
}

void FilesQueryComparatorResult::Merge(FilesQueryComparatorResult&& other) {
    matched_ = matched_ && other.matched_;
    for (auto& [name, list] : other.namedInfo_) AppendInfo(namedInfo_[name], list);
    if (!infoKey_.empty()) {
        BencodedList& group = namedInfo_[infoKey_];
        // The other result's entries go in before the own ones; info_ ends up empty, so a later
        // merge cannot add them twice.
        AppendInfo(group, other.info_);
        AppendInfo(group, info_);
        info_.Clear();
    } else {
        AppendInfo(info_, other.info_);
    }
}

void FilesQueryComparatorResult::AppendInfo(BencodedList& target, BencEntity& source) {
    switch (source.GetType()) {
        case BENC_EMPTY:
            return;
        case BENC_LIST: {
            auto& list = static_cast<BencodedList&>(source);
            // Nested lists are flattened at any depth: a, [b, [c]] is appended as a, b, c.
            for (size_t i = 0; i < list.GetCount(); ++i) AppendInfo(target, *list.At(i));
            list.Clear();
            return;
        }
        default:
            target.Append(std::move(source));
            source.Clear();
            return;
    }
}
