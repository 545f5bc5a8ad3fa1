#include "util/bencode/BencTree.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "util/codec/TextCodecs.h"
#include "util/bencode/bencoding.h"

namespace BencTree {

namespace {

bool IsSkipped(const std::string& key, const std::string* skip, size_t skipCount) {
    for (size_t i = 0; i < skipCount; ++i) {
        if (skip[i].size() == key.size() && std::memcmp(skip[i].data(), key.data(), key.size()) == 0) return true;
    }
    return false;
}

// The entries of a dictionary that the caller holds mutably. Only for a
// dictionary with entries: an empty one shares an immutable empty map.
BencDictMap& EntriesOf(BencEntity& dict) { return const_cast<BencDictMap&>(dict.GetDictMap()); }

void ReportChanged(BencodedDict& out, const std::string& key, BencEntity* stored) {
    BencEntity ref;
    ref.MakeRef(stored);
    out.Emplace(key, std::move(ref));
}

void AddParameter(BencodedDict& params, std::string&& name, std::string&& value, bool multiValue) {
    BencEntity text;
    text.SetStringMove(std::move(value));
    if (!multiValue) {
        params.Set(std::move(name), std::move(text));
        return;
    }
    BencEntity* existing = params.Get(name);
    if (existing == nullptr) {
        params.Emplace(std::move(name), std::move(text));
    } else if (existing->GetType() == BENC_LIST) {
        static_cast<BencodedList*>(existing)->Append(std::move(text));
    } else {
        BencodedList values;
        values.Append(std::move(*existing));
        values.Append(std::move(text));
        *existing = std::move(values);
    }
}

}  // namespace

void MergeChanges(BencodedDict& out, BencodedDict& stored, BencodedDict& changes, const std::string* skip,
                  size_t skipCount) {
    out = BencodedDict();
    if (changes.GetDictMap().empty()) return;
    BencDictMap& incoming = EntriesOf(changes);
    // Both maps are in key order, so one cursor over the stored entries finds
    // every key in a single pass. An empty stored dictionary has nothing to
    // compare against; every entry is then new. Inserting into the stored map
    // leaves the cursor valid.
    BencDictMap* have = stored.GetDictMap().empty() ? nullptr : &EntriesOf(stored);
    BencDictMap::iterator cursor;
    if (have != nullptr) cursor = have->begin();
    const BencKeyLess less;

    for (auto& [key, value] : incoming) {
        if (skipCount != 0 && IsSkipped(key, skip, skipCount)) continue;
        BencEntity* current = nullptr;
        if (have != nullptr) {
            while (cursor != have->end() && less(cursor->first, key)) ++cursor;
            if (cursor != have->end() && !less(key, cursor->first)) current = &cursor->second;
        }
        if (current == nullptr) {
            ReportChanged(out, key, stored.Emplace(key, std::move(value)).first);
            continue;
        }
        if (value.GetType() == BENC_DICT) {
            if (current->GetType() == BENC_DICT) {
                BencodedDict nested;
                MergeChanges(nested, static_cast<BencodedDict&>(*current), static_cast<BencodedDict&>(value), nullptr,
                             0);
                if (!nested.GetDictMap().empty()) out.Emplace(key, std::move(nested));
                continue;
            }
            // A dictionary where the stored value is something else: nothing
            // to compare against, so it replaces the stored value whole.
            if (value.GetDictMap().empty()) continue;
        } else if (current->Equals(value)) {
            continue;
        }
        *current = std::move(value);
        ReportChanged(out, key, current);
    }
}

void MakeOwned(BencEntity& value) {
    switch (value.GetType()) {
        case BENC_BYTES:
            value.SetStringMove(std::string(value.GetStringView()));
            break;
        case BENC_LIST: {
            auto& list = static_cast<BencodedList&>(value);
            const size_t count = list.GetCount();
            for (size_t i = 0; i < count; ++i) MakeOwned(*list.At(i));
            break;
        }
        case BENC_DICT:
            if (value.GetDictMap().empty()) break;
            for (auto& entry : EntriesOf(value)) MakeOwned(entry.second);
            break;
        default:
            break;
    }
}

const BencEntity* GetPath(const BencodedDict* dict, const char* path) {
    if (dict == nullptr || path == nullptr) return nullptr;
    const BencodedDict* current = dict;
    const char* component = path;
    for (;;) {
        const char* dot = std::strchr(component, '.');
        const std::string key(component, dot != nullptr ? static_cast<size_t>(dot - component) : std::strlen(component));
        const BencEntity* found = current->Get(key);
        if (dot == nullptr) return found;
        if (found == nullptr || found->GetType() != BENC_DICT) return nullptr;
        current = static_cast<const BencodedDict*>(found);
        component = dot + 1;
    }
}

BencEntity* GetPath(BencodedDict* dict, const char* path) {
    return const_cast<BencEntity*>(GetPath(static_cast<const BencodedDict*>(dict), path));
}

void FromUrlQuery(BencEntity& out, const char* text, size_t length, bool multiValue) {
    const std::string_view all = text != nullptr ? std::string_view(text, length) : std::string_view();
    std::string_view path;
    std::string_view query = all;
    const size_t mark = all.find('?');
    if (mark != std::string_view::npos) {
        if (mark + 1 == all.size()) {
            // A '?' that ends the text: what stands before it is the query.
            query = all.substr(0, mark);
        } else {
            path = all.substr(0, mark);
            query = all.substr(mark + 1);
        }
    }

    BencodedDict params;
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view piece = query.substr(pos, end - pos);
        pos = end + 1;
        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        std::string value(piece.substr(eq + 1));
        // A value that would decode to a NUL byte is malformed.
        if (UrlDecodeFormInPlace(value) < 0) continue;
        AddParameter(params, std::string(piece.substr(0, eq)), std::move(value), multiValue);
    }

    BencodedDict result;
    result.Emplace(std::string(path), std::move(params));
    out = std::move(result);
}

}  // namespace BencTree
