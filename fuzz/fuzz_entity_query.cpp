// JSON text -> query tree. Reading any dictionary must end in a node or null
// without faulting (deep trees included); a tree read back from what it
// wrote must write the same again and answer every entity the same way; and
// running it, "LIKE" patterns included, must not fault.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "query/EntityQueryOperations.h"
#include "query/FilesQueryComparatorResult.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

struct Row {
    std::map<std::string, int64_t> numbers;
    std::map<std::string, std::string> texts;
};

using Result = FilesQueryComparatorResult;
using Node = EntityQuery::CompareOperation<Row, Result>;

// Text columns take strings and search them; every other column takes
// integers. "kb" is prepared into bytes, so prepared and given values differ.
class RowComparator : public EntityQuery::Comparator<Row, Result> {
public:
    void PrepareValue(const std::string&, const std::string& column, BencEntity& value) const override {
        if (column == "kb") value.SetInt64(int64_t(uint64_t(value.GetInt64(0)) * 1024));
    }
    Result Compare(const Row& row, const std::string& column, const BencEntity& value,
                   const Node& node) const override {
        auto it = row.numbers.find(column);
        if (it == row.numbers.end()) return Result();
        const int64_t want = value.GetInt64(0);
        return Answer(node.CheckResult(it->second < want ? -1 : it->second > want ? 1 : 0), value);
    }
    Result RegexMatch(const Row& row, const std::string& column, const EntityQuery::QueryRegex& regex,
                      const Node&) const override {
        auto it = row.texts.find(column);
        if (it == row.texts.end()) return Result();
        BencEntity info;
        info.SetStringMove(std::string(it->second));
        return Answer(regex.Search(it->second) || regex.Match(it->second), info);
    }
    Result SubstringMatch(const Row& row, const std::string& column, const BencEntity& value,
                          const Node& node) const override {
        auto it = row.texts.find(column);
        if (it == row.texts.end() || value.GetType() != BENC_STRING) return Result();
        return Answer(node.CheckResult(it->second.find(value.GetString()) == std::string::npos), value);
    }
    bool IsValidValue(const std::string& column, const BencEntity& value) const override {
        if (IsText(column)) return value.GetType() == BENC_STRING;
        return value.GetType() == BENC_INT || value.GetType() == BENC_BIGINT;
    }
    bool IsCaseInsensitive() const override { return true; }
    bool AcceptsEmptyPattern(const std::string& column) const override { return IsText(column); }

private:
    static bool IsText(const std::string& column) { return column == "name" || column == "path"; }
    static Result Answer(bool matched, const BencEntity& info) {
        Result r(matched);
        if (matched) r.Info().Append(BencEntity(info));
        return r;
    }
};

const Row kRows[] = {
    {{{"size", 2048}, {"kb", 4096}, {"mtime", 0}}, {{"name", "Report.txt"}, {"path", "docs/Report.txt"}}},
    {{{"size", -1}}, {{"name", std::string(64, 'a') + "b"}}},
    {{}, {}},
};

// What a result says, as comparable text.
std::string Describe(const Result& r) {
    BencodedDict d;
    d.InsertBool("matched", r.IsMatched());
    d.Insert("info", r.Info());
    BencodedDict& named = d.InsertDict("named");
    for (const auto& [name, list] : r.GetNamedInfo()) named.Insert(name.c_str(), list);
    return BencToJson(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const BencodedDict query = BencodedDictFromJson(std::string(reinterpret_cast<const char*>(data), size));
    auto comparator = std::make_shared<RowComparator>();
    auto tree = EntityQuery::Operation<Row, Result>::Deserialize(query, comparator);
    if (!tree) return 0;

    const std::string written = tree->SerializeAsJsonT();
    auto again = EntityQuery::Operation<Row, Result>::Deserialize(tree->Serialize(), comparator);
    Check(again != nullptr);
    Check(again->SerializeAsJsonT() == written);
    Check(again->IsValid() == tree->IsValid());
    for (const Row& row : kRows) {
        const Result r = tree->Execute(row);
        Check(Describe(r) == Describe(again->Execute(row)));
    }
    return 0;
}
