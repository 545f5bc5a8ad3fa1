#include "query/FilesQueryComparatorResult.h"

#include <utility>

namespace {
constexpr char kGetInfoKey[] = "getInfo";
}  // namespace

FilesQueryComparatorResult::FilesQueryComparatorResult(const BencodedDict& extraFields, bool matched)
    : ComparatorResult(matched) {
    const BencEntity* key = extraFields.Get(kGetInfoKey);
    if (key && key->GetType() == BENC_STRING && !key->GetString().empty()) Collected().infoKey = key->GetString();
}

FilesQueryComparatorResult::FilesQueryComparatorResult(const FilesQueryComparatorResult& other)
    : ComparatorResult(other), extra_(other.extra_ ? std::make_unique<Extra>(*other.extra_) : nullptr) {}

FilesQueryComparatorResult& FilesQueryComparatorResult::operator=(const FilesQueryComparatorResult& other) {
    if (this != &other) {
        ComparatorResult::operator=(other);
        extra_ = other.extra_ ? std::make_unique<Extra>(*other.extra_) : nullptr;
    }
    return *this;
}

FilesQueryComparatorResult::Extra& FilesQueryComparatorResult::Collected() {
    if (!extra_) extra_ = std::make_unique<Extra>();
    return *extra_;
}

const BencodedList& FilesQueryComparatorResult::Info() const {
    static const BencodedList kNone;
    return extra_ ? extra_->info : kNone;
}

const FilesQueryComparatorResult::NamedInfo& FilesQueryComparatorResult::GetNamedInfo() const {
    static const NamedInfo kNone;
    return extra_ ? extra_->namedInfo : kNone;
}

const std::string& FilesQueryComparatorResult::InfoKey() const { return extra_ ? extra_->infoKey : kBencEmptyString; }

void FilesQueryComparatorResult::Merge(FilesQueryComparatorResult&& other) {
    matched_ = matched_ && other.matched_;
    Extra* theirs = other.extra_.get();
    const bool keyed = extra_ && !extra_->infoKey.empty();
    if (!keyed && (!theirs || (theirs->namedInfo.empty() && theirs->info.GetCount() == 0))) return;
    Extra& ours = Collected();
    if (theirs) {
        for (auto& [name, list] : theirs->namedInfo) AppendInfo(ours.namedInfo[name], list);
    }
    if (keyed) {
        BencodedList& group = ours.namedInfo[ours.infoKey];
        if (theirs) AppendInfo(group, theirs->info);
        AppendInfo(group, ours.info);
        ours.info.Clear();
    } else {
        AppendInfo(ours.info, theirs->info);
    }
}

void FilesQueryComparatorResult::AppendInfo(BencodedList& target, BencEntity& source) {
    switch (source.GetType()) {
        case BENC_EMPTY:
            return;
        case BENC_LIST: {
            auto& list = static_cast<BencodedList&>(source);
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
