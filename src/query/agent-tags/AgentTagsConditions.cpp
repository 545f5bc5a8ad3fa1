/*
 * Compiles condition texts into query trees and keeps a keyed set of them with the last result of
 * each. AddTagsCondition compiles and evaluates a text before it touches the set, and
 * ReevaluateTagsConditions runs the stored trees again on the tags it is given. Both compare with
 * lastResult, so a callback on an existing entry hears of changes only. Trees come from
 * AgentTagsGrammar, which reports how far it read, and a text counts as compiled only when it was
 * read to its end.
 */
#include "query/agent-tags/AgentTagsConditions.h"

#include <string_view>
#include <utility>

#include "query/agent-tags/AgentTags.h"
#include "query/agent-tags/AgentTagsGrammar.h"
#include "query/EntityQueryOperations.h"
#include "util/print/LogPrint.h"

namespace {

constexpr char kPauseConditionKey[] = "pause_if";

// The log shows the text inside quotation marks.
std::string EscapeQuotes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

AgentTagsCondition::AgentTagsCondition(std::string rule, const std::string& conditionText) : ruleName(std::move(rule)) {
    // An empty text leaves the record without a tree and without an error, so it evaluates to
    // false.
    if (!conditionText.empty()) CompileAgentTagsCondition(*this, conditionText);
}

bool AgentTagsCondition::IsCompiled() const { return tree && tree->IsValid(); }

bool AgentTagsCondition::Evaluate(const AgentTags& tags) const {
    if (!IsCompiled()) return false;
    return tree->Execute(tags).IsMatched();
}

bool CompileAgentTagsCondition(AgentTagsCondition& condition, const std::string& text) {
    // The old tree goes before anything is parsed, so a failed compilation cannot leave the
    // previous condition in force.
    condition.tree.reset();
    condition.error.clear();
    size_t stop = 0;
    std::shared_ptr<AgentTagsTree> tree;
    // A longer text is not read at all: the rest starts where reading would stop.
    if (text.size() > kMaxAgentTagsConditionLength) {
        stop = kMaxAgentTagsConditionLength;
    } else {
        AgentTagsGrammar grammar(text);
        AgentTagsGrammar::Outcome outcome = grammar.Parse();
        stop = outcome.stop;
        tree = std::move(outcome.tree);
    }
    // A tree alone is not enough, since the grammar also returns one for a valid beginning.
    // "SITE=berlin AND" yields the tree of SITE=berlin but stops at 12 of 15 characters, so it is
    // refused.
    if (tree && stop == text.size() && tree->IsValid()) {
        // Writing out a long tree costs more than compiling it.
        if (IsLogMaskEnabled(LOG_GENERAL))
            LogPrintMasked(LOG_GENERAL, "AgentTags: condition \"%s\" compiled: %s", EscapeQuotes(text).c_str(),
                           tree->SerializeAsJsonT().c_str());
        condition.tree = std::move(tree);
        condition.text = text;
        return true;
    }
    // substr throws when its start lies past the end, so the split point is held within the text.
    if (stop > text.size()) stop = text.size();
    const std::string before = text.substr(0, stop);
    const std::string rest = text.substr(stop);
    LogPrintMasked(LOG_GENERAL, "AgentTags: can't compile %s: \"%s\" -> \"%s\"", text.c_str(), before.c_str(),
                   rest.c_str());
    condition.error = condition.ruleName + " for this job has a wrong syntax" + rest +
                      ". Please check the Job profile and correct the syntax settings";
    return false;
}

TagsConditionResult AddTagsCondition(AgentTagsConditions& conditions, const std::string& key, const std::string& text,
                                     std::function<void(bool)> callback, const AgentTags& current) {
    // This refusal carries no error text, unlike a failed compilation.
    if (key.empty() || text.empty()) return {};
    auto found = conditions.entries.find(key);
    // The same text under the same key changes nothing: the entry keeps its tree, its last result
    // and its earlier callback, and the new callback is not stored.
    if (found != conditions.entries.end() && found->second.condition.text == text) return {std::string(), true};

    AgentTagsCondition condition(key == kPauseConditionKey ? "The pausing rule" : "The rule", text);
    // The new condition is still a local here, so a wrong text leaves an existing entry working as
    // before.
    if (!condition.IsCompiled()) return {condition.error, false};
    const bool result = condition.Evaluate(current);

    if (found == conditions.entries.end()) {
        // A new entry reports its first result even when it is false. The call comes before the
        // emplace, which moves the callback away.
        if (callback) callback(result);
        conditions.entries.emplace(key, AgentTagsConditions::Entry{std::move(condition), std::move(callback), result});
        LogPrintMasked(LOG_GENERAL, "AgentTags: tags condition added. Key: %s, condition: '%s', check result: %d",
                       key.c_str(), text.c_str(), int(result));
        return {std::string(), true};
    }
    AgentTagsConditions::Entry& entry = found->second;
    if (result != entry.lastResult && callback) callback(result);
    // Logged before the assignments below, because it shows the entry's old text.
    LogPrintMasked(LOG_GENERAL,
                   "AgentTags: tags condition updated. Key: %s, condition: '%s' -> '%s', new check result: %d",
                   key.c_str(), entry.condition.text.c_str(), text.c_str(), int(result));
    entry.condition = std::move(condition);
    entry.callback = std::move(callback);
    entry.lastResult = result;
    return {std::string(), true};
}

void RemoveTagsCondition(AgentTagsConditions& conditions, const std::string& key) {
    auto found = conditions.entries.find(key);
    if (found == conditions.entries.end()) return;
    // Taken out first: the callback may add or remove conditions.
    AgentTagsConditions::Entry entry = std::move(found->second);
    conditions.entries.erase(found);
    // Sent whatever the last result was, so a listener may hear false twice in a row.
    if (entry.callback) entry.callback(false);
    LogPrintMasked(LOG_GENERAL, "AgentTags: tags condition for %s removed", key.c_str());
}

void ReevaluateTagsConditions(AgentTagsConditions& conditions, const AgentTags& tags) {
    for (auto& [key, entry] : conditions.entries) {
        const bool result = entry.condition.Evaluate(tags);
        if (result == entry.lastResult) continue;
        // Stored before the callback runs, so a nested evaluation on the same tags finds no change
        // and does not report it again.
        entry.lastResult = result;
        if (entry.callback) entry.callback(result);
    }
}
