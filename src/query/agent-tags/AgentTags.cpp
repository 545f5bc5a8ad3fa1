/*
 * Keeps a set of tags ordered by name and converts it from and to bencoded lists and the stored
 * state. Parsed lists and Update both go through SetTag, which decides whether a tag replaces the
 * one of the same name, while Replace swaps in a whole set at once. GetTag is the lookup that
 * conditions use, and it hands out a reference into the set.
 */
#include "query/agent-tags/AgentTags.h"

#include <utility>

#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

std::optional<AgentTag> AgentTag::Parse(const BencodedDict& dict) {
    AgentTag tag;
    const BencEntity* name = dict.Get("name");
    if (!name || name->GetType() != BENC_STRING || name->GetString().empty()) return std::nullopt;
    tag.name = name->GetString();
    const BencEntity* value = dict.Get("value");
    // A value that is missing or not a string leaves the tag valid with an empty value; only the
    // name is required.
    if (value && value->GetType() == BENC_STRING) tag.value = value->GetString();
    const BencEntity* modified = dict.Get("modified");
    // Without an integer here the time stays 0, which Update later replaces with the current time.
    if (modified && (modified->GetType() == BENC_INT || modified->GetType() == BENC_BIGINT)) tag.modified = modified->GetInt64(0);
    return tag;
}

std::optional<AgentTags> AgentTags::Parse(const BencodedList& list) {
    AgentTags tags;
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencEntity* element = list.At(i);
        std::optional<AgentTag> tag;
        // The type check must come first, as the static_cast itself verifies nothing.
        if (element && element->GetType() == BENC_DICT) tag = AgentTag::Parse(static_cast<const BencodedDict&>(*element));
        if (!tag) {
            LogPrintMasked(LOG_GENERAL, "AgentTags: invalid agent tags: %s", BencToJson(list).c_str());
            return std::nullopt;
        }
        // When a name occurs twice in the list, the later value wins.
        tags.SetTag(std::move(*tag));
    }
    return tags;
}

BencodedList AgentTags::ToBencodedList() const {
    BencodedList list;
    for (const AgentTag& tag : tags_) {
        BencodedDict& dict = list.AppendDict();
        dict.InsertString("name", tag.name.data(), int64_t(tag.name.size()));
        dict.InsertString("value", tag.value.data(), int64_t(tag.value.size()));
        dict.InsertInt64("modified", tag.modified);
    }
    return list;
}

bool AgentTags::WriteState(BencodeWriter& out) const {
    bool ok = out.WriteCString("tags") && out.WriteRaw("l");
    for (const AgentTag& tag : tags_) {
        // The write stands before "&& ok", so it runs even after an earlier one failed, while the
        // failure stays in the result.
        ok = out.WriteRaw("d") && ok;
        ok = out.WriteCString("name") && ok;
        ok = out.WriteString(tag.name.data(), uint32_t(tag.name.size())) && ok;
        ok = out.WriteCString("value") && ok;
        ok = out.WriteString(tag.value.data(), uint32_t(tag.value.size())) && ok;
        ok = out.WriteCString("modified") && ok;
        // The stored form keeps the low 32 bits.
        out.WriteUInt(static_cast<uint32_t>(tag.modified));
        ok = out.WriteRaw("e") && ok;
    }
    return out.WriteRaw("e") && ok;
}

void AgentTags::SetTag(AgentTag tag) {
    // The set's order looks at names alone, so this finds the tag of the same name whatever its
    // value.
    auto found = tags_.find(tag);
    if (found != tags_.end()) {
        if (*found == tag) return;
        // Set elements are const, so a new value means erase and insert. With SITE=berlin set at
        // 100, SITE=berlin at 200 returns above and keeps 100, while SITE=paris at 200 gets here
        // and replaces it.
        tags_.erase(found);
    }
    tags_.insert(std::move(tag));
}

void AgentTags::Update(const AgentTags& other) {
    LogPrintMasked(LOG_GENERAL, "AgentTags: update agent tags %s with new values %s", ToJson().c_str(),
                   other.ToJson().c_str());
    for (const AgentTag& given : other.tags_) {
        // Works on a copy, since the other set stays unchanged. If the value equals the present
        // one, SetTag drops the copy with its new stamp.
        AgentTag tag = given;
        if (tag.modified == 0) tag.modified = CoreWallNow.load(std::memory_order_relaxed);
        SetTag(std::move(tag));
    }
    LogPrintMasked(LOG_GENERAL, "AgentTags: new agent tags: %s", ToJson().c_str());
}

void AgentTags::Replace(AgentTags&& other) {
    // Without this check the clear at the end would empty the set it had just kept.
    if (&other == this) return;
    LogPrintMasked(LOG_GENERAL, "AgentTags: update agent tags, old: %s, new: %s", ToJson().c_str(),
                   other.ToJson().c_str());
    tags_ = std::move(other.tags_);
    // A moved-from set is valid but its content is unspecified; clearing it makes it surely empty.
    other.tags_.clear();
}

bool AgentTags::operator==(const AgentTags& other) const {
    if (tags_.size() != other.tags_.size()) return false;
    // Both sets are sorted by name and equally long, so equal sets line up pair by pair and b
    // cannot run past its end.
    for (auto a = tags_.begin(), b = other.tags_.begin(); a != tags_.end(); ++a, ++b)
        if (!(*a == *b)) return false;
    return true;
}

const AgentTag& AgentTags::GetTag(const char* name, size_t length) const {
    static const AgentTag kNone;
    AgentTag key;
    key.name.assign(name, length);
    auto found = tags_.find(key);
    // The set compares names as C strings, up to the first zero byte. A longer name that holds
    // SITE, a zero byte and more would find SITE, so the full names are compared again.
    if (found != tags_.end() && found->name == key.name) return *found;
    const StrFormatCountedText text{name, length};
    LogPrintMasked(LOG_GENERAL, "AgentTags: not found tag %w", &text);
    return kNone;
}

std::string AgentTags::ToJson() const { return BencToJson(ToBencodedList()); }
