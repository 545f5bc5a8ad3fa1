/*
 * Keeps a list's patterns in step with the feeds that supply their texts, and saves and restores
 * those feeds. LoadState creates feeds through the registry, fills them and passes them to
 * AddFeed; RebuildLocked then asks the feeds for texts, builds patterns with the feed's priority,
 * sorts them and tells the listener if a feed reported a change. The list's exclusive lock covers
 * a whole rebuild, so tests see either the old patterns or the new ones. A hash over the sorted
 * texts lets LoadState notice that the list differs from the one that was saved.
 */
#include "core/patterns/PatternListFeeds.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/patterns/PatternListPatterns.h"
#include "fs/posix/LocalFS.h"
#include "fs/util/FileInfo.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/codec/Sha1Digest.h"
#include "util/posix/PosixFiles.h"
#include "util/print/LogPrint.h"

namespace {

constexpr unsigned char kUtf8Bom[] = {0xEF, 0xBB, 0xBF};

}  // namespace

// ---- Feed ----

PatternList::Feed::~Feed() = default;

// Appends to what the feed holds, so it is meant for a newly created feed. An item that is not a
// string becomes an empty text, which as a wildcard matches nothing.
void PatternList::Feed::Load(const BencodedDict& data) {
    const BencEntity* saved = data.Get("patterns");
    if (!saved || saved->GetType() != BENC_LIST) return;
    const auto* list = static_cast<const BencodedList*>(saved);
    for (size_t i = 0; i < list->GetCount(); ++i) {
        const BencEntity* item = list->At(i);
        patterns.push_back(item && item->GetType() == BENC_STRING ? item->GetString() : std::string());
    }
}

void PatternList::Feed::Save(BencodedDict& out) const {
    BencodedList& list = out.InsertList("patterns");
    for (const std::string& text : patterns) list.AppendString(text.data(), text.size());
}

// Leaves the flag alone: a feed with fixed texts does not cause a listener call by itself.
std::vector<std::string> PatternList::Feed::GetPatterns(bool*) { return patterns; }

// ---- FileFeed ----

void PatternList::FileFeed::Load(const BencodedDict& data) { file_path = data.GetString("file_path"); }

void PatternList::FileFeed::Save(BencodedDict& out) const {
    // Saves the path and not the texts, which are read from the file again after loading.
    out.InsertString("file_path", file_path.data(), static_cast<int64_t>(file_path.size()));
}

// Reads the file again when its modification time or size differs from the last look, and
// otherwise returns the texts parsed before.
std::vector<std::string> PatternList::FileFeed::GetPatterns(bool* changed) {
    if (!LocalFS::Exists(file_path.c_str())) CreateDefaultFile();
    SyncFileInfo info(file_path, 0u);
    // A file that cannot be examined keeps the earlier texts in force instead of emptying the
    // list.
    if (info.GetError().HasError() || !info.IsFile()) return patterns;
    const auto modified = static_cast<int64_t>(info.GetModificationTime());
    const auto size = static_cast<int64_t>(info.GetSize());
    if (modified == lastModificationTime && size == lastSize) return patterns;
    // Set to true but not reset to false, since one flag gathers the answers of all feeds in a
    // rebuild.
    if (changed) *changed = true;
    // These values were taken before the content is read, so a write that lands after them and
    // alters either one is picked up by the next call.
    lastModificationTime = modified;
    lastSize = size;
    patterns.clear();
    size_t length = 0;
    char* data = LocalFS::ReadWholeFile(file_path.c_str(), &length, 0);
    if (!data) return patterns;
    size_t skip = 0;
    if (length >= 4 && std::memcmp(data, kUtf8Bom, sizeof(kUtf8Bom)) == 0) skip = sizeof(kUtf8Bom);
    ParseBuffer(data + skip, length - skip);
    // The buffer belongs to this method; the parsed texts are copies, so it can go now.
    std::free(data);
    return patterns;
}

// One pattern per line, with CR and LF in any mix as line ends and a zero byte ending the whole
// text. "a\r\n#b\n\nc" gives "a" and "c".
void PatternList::FileFeed::ParseBuffer(const char* data, size_t length) {
    size_t i = 0;
    while (i < length) {
        while (i < length && (data[i] == '\r' || data[i] == '\n')) ++i;
        if (i == length || data[i] == '\0') return;
        const size_t start = i;
        while (i < length && data[i] != '\r' && data[i] != '\n' && data[i] != '\0') ++i;
        // '#' marks a comment in the first column only; a line that starts with a blank and then
        // '#' is kept as a pattern.
        if (data[start] != '#') patterns.emplace_back(data + start, i - start);
        if (i < length && data[i] == '\0') return;
    }
}

// Puts the byte order mark in front, which FileFeed::GetPatterns skips again when it reads the
// text back.
void WriteFileWithBom(const PatternList::FileFeed& feed, std::string_view text) {
    std::string bytes(reinterpret_cast<const char*>(kUtf8Bom), sizeof(kUtf8Bom));
    bytes.append(text);
    // The list file is the user's to edit: ordinary permissions.
    WriteWholeFileDefaultMode(feed.file_path.c_str(), bytes.data(), bytes.size());
}

// ---- MCFeed ----

void PatternList::MCFeed::Load(const BencodedDict& data) {
    Feed::Load(data);
    // This is the checksum of the text once given to SetPatterns, not of the restored texts; 0 if
    // none was saved.
    checksum = data.GetInt("hash", 0);
}

void PatternList::MCFeed::Save(BencodedDict& out) const {
    Feed::Save(out);
    out.InsertInt("hash", checksum);
}

void PatternList::MCFeed::SetPatterns(std::string_view text, bool backslashes) {
    // Taken over the text as received, before separators and backslashes are replaced, so it can
    // be compared with the same raw text later. The cast can make it negative.
    checksum = static_cast<int32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    std::string copy(text);
    const std::vector<char> separators = GetSeparators();
    for (char& c : copy) {
        // Separators are tested first, so a backslash that is itself a separator splits the text
        // and does not become '/'. With ';' as separator and backslashes set, "a\b;c" gives "a/b"
        // and "c".
        if (std::memchr(separators.data(), c, separators.size())) c = '\n';
        else if (backslashes && c == '\\') c = '/';
    }
    size_t i = 0;
    while (i < copy.size()) {
        size_t end = copy.find('\n', i);
        if (end == std::string::npos) end = copy.size();
        // Empty pieces are dropped. The texts are added behind those already present, and they
        // reach the list's patterns at its next rebuild.
        if (end > i) patterns.emplace_back(copy, i, end - i);
        i = end + 1;
    }
}

// ---- Registry ----

const PatternList::FeedRegistry& PatternList::FeedRegistry::Get() {
    // A function-local static is constructed once, on first use, even when several threads arrive
    // together.
    static const FeedRegistry registry;
    return registry;
}

std::unique_ptr<PatternList::Feed> PatternList::FeedRegistry::Create(FeedTypeId type) const {
    auto it = factories_.find(type);
    if (it == factories_.end()) return nullptr;
    std::unique_ptr<Feed> feed = it->second();
    // Records the identity under which the feed was made.
    feed->typeId_ = type;
    return feed;
}

std::unique_ptr<PatternList::Feed> PatternList::FeedRegistry::CreateByName(std::string_view name) const {
    auto it = names_.find(name);
    return it == names_.end() ? nullptr : Create(it->second);
}

PatternList::FeedTypeId PatternList::FeedRegistry::IdOf(const std::type_info& type) const {
    auto it = types_.find(std::type_index(type));
    // 0 can stand for "not registered" because Register numbers the types from 1.
    return it == types_.end() ? 0 : it->second;
}

// ---- The list's feeds ----

void PatternList::AddFeed(std::unique_ptr<Feed> feed) {
    if (!feed) return;
    std::unique_lock<std::shared_mutex> lock(mutex_);
    bool replaced = false;
    for (auto& present : feeds_) {
        if (std::strcmp(present->GetName(), feed->GetName()) == 0) {
            // Replacing in place keeps the feed's position, which settles the order of patterns
            // that tie in the sort. The break is needed too: feed is null after the move, and
            // another comparison would read through it.
            present = std::move(feed);
            replaced = true;
            break;
        }
    }
    if (!replaced) feeds_.push_back(std::move(feed));
    RebuildLocked(true);
}

bool PatternList::RemoveFeed(FeedTypeId type) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    bool removed = false;
    for (auto it = feeds_.begin(); it != feeds_.end(); ++it) {
        if ((*it)->GetTypeId() == type) {
            feeds_.erase(it);
            removed = true;
            break;
        }
    }
    RebuildLocked(true);
    return removed;
}

// The list keeps ownership; the pointer is good until that feed is replaced or removed.
PatternList::Feed* PatternList::FindFeed(FeedTypeId type) const {
    for (const auto& feed : feeds_)
        if (feed->GetTypeId() == type) return feed.get();
    return nullptr;
}

void PatternList::Rebuild(bool force) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    RebuildLocked(force);
}

void PatternList::RebuildLocked(bool force) {
    const int64_t now = clock_();
    // With the last rebuild at 100, a call at 104 returns and one at 105 goes on. Forced rebuilds
    // also set lastRebuild_ and so delay the next unforced one.
    if (!force && now - lastRebuild_ < kRebuildIntervalSeconds) return;
    lastRebuild_ = now;

    bool feedChanged = false;
    patterns_.clear();
    for (const auto& feed : feeds_) {
        std::string setAside;
        for (const std::string& text : feed->GetPatterns(&feedChanged)) {
            std::unique_ptr<Pattern> pattern;
            // Checked here so that an over-long wildcard is reported; CreateWildcardPattern would
            // accept it as a pattern that matches nothing.
            if (text.size() <= Pcre2Regex::kMaxPatternLength)
                pattern = feed->IsRegex() ? CreateRegexPattern(text, false) : CreateWildcardPattern(text);
            if (!pattern) {
                // Refused texts are gathered into one log line for each feed, and each is cut at
                // the length cap.
                if (!setAside.empty()) setAside.push_back(' ');
                setAside.append(text, 0, std::min(text.size(), Pcre2Regex::kMaxPatternLength));
                continue;
            }
            // Has to come before SortPatterns, which compares priorities first.
            pattern->SetPriority(feed->priority);
            patterns_.push_back(std::move(pattern));
        }
        if (!setAside.empty())
            LogPrint(LOG_GENERAL, "SyncIgnoreList: Failed to parse patterns from feed %s: %s", feed->GetName(),
                     setAside.c_str());
    }
    SortPatterns();
    // Comes last, when the patterns are complete and in matching order.
    if (listener_ && feedChanged) listener_->OnPatternListUpdated(this);
}

// Takes no lock itself: SaveState holds it shared and LoadState exclusive. The hash depends on the
// order of the patterns as well as on their texts.
std::string PatternList::CalcHash() const {
    std::string all;
    for (const auto& pattern : patterns_) {
        all.append(pattern->GetText());
        // The zero byte keeps the boundaries apart: without it "ab", "c" and "a", "bc" would hash
        // alike.
        all.push_back('\0');
    }
    uint8_t digest[kSha1DigestSize];
    Sha1Digest(all.data(), all.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

void PatternList::SaveState(BencodeWriter& out) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    const std::string hash = CalcHash();
    out.WriteCString("hash");
    // The digest is 20 raw bytes and may contain zeros, so it is written with its length.
    out.WriteString(hash.data(), static_cast<uint32_t>(hash.size()));
    out.WriteCString("feeds");
    out.WriteRaw("l");
    for (const auto& feed : feeds_) {
        // Feeds left out here still have their patterns in the hash, so a later change in them
        // shows up as a difference when the state is loaded.
        if (!feed->IsPersistent()) continue;
        BencodedDict data;
        feed->Save(data);
        out.WriteRaw("d");
        // "data" goes before "name" because bencoded dictionaries keep their keys in sorted order.
        out.WriteCString("data");
        out.WriteEntity(data);
        out.WriteCString("name");
        out.WriteCString(feed->GetName());
        out.WriteRaw("e");
    }
    out.WriteRaw("e");
}

void PatternList::LoadState(const BencodedDict& state) {
    const BencEntity* saved = state.Get("feeds");
    if (saved && saved->GetType() == BENC_LIST) {
        const auto* list = static_cast<const BencodedList*>(saved);
        const FeedRegistry& registry = FeedRegistry::Get();
        for (size_t i = 0; i < list->GetCount(); ++i) {
            const BencEntity* item = list->At(i);
            if (!item || item->GetType() != BENC_DICT) continue;
            const auto& element = *static_cast<const BencodedDict*>(item);
            const BencEntity* data = element.Get("data");
            const BencodedDict empty;
            const BencodedDict& feedData =
                data && data->GetType() == BENC_DICT ? *static_cast<const BencodedDict*>(data) : empty;
            std::unique_ptr<Feed> feed;
            if (element.Get("name")) {
                feed = registry.CreateByName(element.GetString("name"));
            } else {
                const int64_t type = element.GetInt64("type_index", 0);
                // The range is checked before narrowing: 4294967297 would otherwise turn into 1
                // and select a registered type.
                if (type > 0 && type <= static_cast<int64_t>(UINT32_MAX))
                    feed = registry.Create(static_cast<FeedTypeId>(type));
            }
            // An unknown name or type is skipped, and the remaining feeds are still restored.
            if (!feed) continue;
            // Load must come first, since AddFeed rebuilds at once and asks the feed for its
            // texts.
            feed->Load(feedData);
            AddFeed(std::move(feed));
        }
    }
    // Locked after the loop because AddFeed takes the same non-recursive mutex. The lock then
    // covers both the rebuild and the hash comparison, so no other change can fall between them.
    std::unique_lock<std::shared_mutex> lock(mutex_);
    RebuildLocked(true);
    const BencEntity* hash = state.Get("hash");
    // A missing or empty saved hash says nothing about a change and leaves changed_ as it was; a
    // match does not clear it either.
    if (hash && hash->GetType() == BENC_STRING && !hash->GetString().empty() && hash->GetString() != CalcHash())
        changed_ = true;
}
