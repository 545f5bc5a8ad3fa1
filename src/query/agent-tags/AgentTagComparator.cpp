/*
 * Answers a tag condition's leaf tests: it finds the tag that the column names through
 * AgentTags::GetTag and tests its value against a compiled pattern or a plain needle. A failed
 * lookup comes back as a tag with an empty name, which both tests turn into no match.
 * AgentTagValueOperation ties this to the query tree by handing its base the LIKE operator, a
 * comparator, the tag name as column and the pattern as a bencoded string.
 */
#include "query/agent-tags/AgentTagComparator.h"

#include <memory>

#include "query/agent-tags/AgentTags.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

void AgentTagComparator::PrepareValue(const std::string&, const std::string&, BencEntity&) const {}

AgentTagComparator::Result AgentTagComparator::Compare(const AgentTags&, const std::string&, const BencEntity&,
                                                       const Node&) const {
    AssertFailed(QS_ASSERT_SOURCE("core/entity-query/agent-tags/AgentTagsGrammar"), 44, kAssertCode);
}

AgentTagComparator::Result AgentTagComparator::RegexMatch(const AgentTags& tags, const std::string& column,
                                                          const EntityQuery::QueryRegex& regex, const Node&) const {
    const AgentTag& tag = tags.GetTag(column.data(), column.size());
    // The name tells absence, not the value: a present tag with an empty value goes on and can
    // match an empty pattern.
    if (tag.name.empty()) return Result(false);
    return Result(regex.Match(tag.value));
}

AgentTagComparator::Result AgentTagComparator::SubstringMatch(const AgentTags& tags, const std::string& column,
                                                              const BencEntity& value, const Node&) const {
    const AgentTag& tag = tags.GetTag(column.data(), column.size());
    if (tag.name.empty()) return Result(false);
    // The conditional yields a temporary string, which the reference keeps alive until the
    // function ends.
    const std::string& needle = value.GetType() == BENC_STRING ? value.GetString() : std::string();
    return Result(needle.empty() || tag.value.find(needle) != std::string::npos);
}

bool AgentTagComparator::IsValidValue(const std::string&, const BencEntity& value) const {
    // BENC_EMPTY passes too; SubstringMatch reads it as an empty needle.
    return value.GetType() == BENC_EMPTY || value.GetType() == BENC_STRING;
}

namespace {

BencEntity AgentTagPatternValue(const std::string& pattern) {
    BencEntity value;
    value.SetString(pattern.data(), int64_t(pattern.size()));
    return value;
}

}  // namespace

AgentTagValueOperation::AgentTagValueOperation(const std::string& name, const std::string& pattern)
    : EntityQuery::CompareOperation<AgentTags, EntityQuery::ComparatorResult>(
          LIKE, std::make_shared<AgentTagComparator>(), name, AgentTagPatternValue(pattern), BencodedDict()) {}
