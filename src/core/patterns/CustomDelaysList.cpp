#include "core/patterns/CustomDelaysList.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "core/patterns/Pcre2Regex.h"
#include "fs/posix/LocalFS.h"
#include "util/bencode/JsonSerializer.h"

namespace {

// A delay is an integer; any other value holds nothing back.
int32_t DelayOf(const BencEntity& value) {
    const BencType type = value.GetType();
    return type == BENC_INT || type == BENC_BIGINT ? value.GetInt(0) : 0;
}

// The object's keys with their delays, in key order. A key the list would
// refuse to build (over the length cap) is left out here, so every text
// becomes exactly one pattern and positions stay paired with delays.
void TakeMembers(const BencEntity& object, std::vector<std::string>* texts, CustomDelaysList::DelayTable* delays) {
    for (const auto& [key, value] : object.GetDictMap()) {
        if (key.size() > Pcre2Regex::kMaxPatternLength) continue;
        texts->push_back(key);
        delays->push_back(DelayOf(value));
    }
}

}  // namespace

CustomDelaysList::CustomDelaysList() : building_(std::make_shared<DelayTable>()) {}

void CustomDelaysList::Init(const std::string& filePath, const std::string& settingsText) {
    {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        patterns_.clear();
        delays_.clear();
        building_->clear();
    }
    std::unique_ptr<DelaysListSettingsFeed> settings = FeedRegistry::CreateOf<DelaysListSettingsFeed>();
    settings->SetJson(settingsText);
    settings->table = building_;
    AddFeed(std::move(settings));

    std::unique_ptr<DelaysListFileFeed> file = FeedRegistry::CreateOf<DelaysListFileFeed>();
    file->file_path = LocalFS::NormalizePath(filePath);
    file->table = building_;
    AddFeed(std::move(file));
}

int32_t CustomDelaysList::GetDelay(std::string_view path) const {
    // The list's Match walk, with the delay read under the same lock.
    std::shared_lock<std::shared_mutex> lock(mutex_);
    const size_t count = patterns_.size();
    size_t i = 0;
    while (i < count && !patterns_[i]->QuickTest(path)) ++i;
    for (; i < count; ++i) {
        if (!patterns_[i]->Match(path)) continue;
        if (patterns_[i]->IsNegated() || i >= delays_.size()) return 0;
        return delays_[i];
    }
    return 0;
}

// Runs at the end of every rebuild: the delays the feeds gave during it now
// pair with the patterns just built.
void CustomDelaysList::SortPatterns() {
    delays_ = std::move(*building_);
    building_->clear();
}

// ---- Settings feed ----

std::vector<std::string> CustomDelaysList::DelaysListSettingsFeed::GetPatterns(bool* changed) {
    if (changed) *changed = true;
    patterns.clear();
    DelayTable delays;
    TakeMembers(object_, &patterns, &delays);
    if (table) table->insert(table->end(), delays.begin(), delays.end());
    return patterns;
}

void CustomDelaysList::DelaysListSettingsFeed::SetJson(const std::string& text) {
    BencEntity value = BencJson::FromJson(text);
    if (value.GetType() != BENC_DICT) return;
    static_cast<BencEntity&>(object_) = std::move(value);
}

// ---- File feed ----

std::vector<std::string> CustomDelaysList::DelaysListFileFeed::GetPatterns(bool* changed) {
    std::vector<std::string> texts = FileFeed::GetPatterns(changed);
    // A file that could not be read left no texts, and no delays go with them.
    if (delays_.size() != texts.size()) delays_.assign(texts.size(), 0);
    if (table) table->insert(table->end(), delays_.begin(), delays_.end());
    return texts;
}

void CustomDelaysList::DelaysListFileFeed::ParseBuffer(const char* data, size_t length) {
    patterns.clear();
    delays_.clear();
    std::optional<BencJson::Parser> parser;
    if (!BencJson::ParseText(parser, data, static_cast<int64_t>(length)) || parser->Root().GetCount() == 0) return;
    const BencEntity* object = parser->Root().At(0);
    if (object->GetType() != BENC_DICT) return;
    TakeMembers(*object, &patterns, &delays_);
}

void CustomDelaysList::DelaysListFileFeed::CreateDefaultFile() { WriteFileWithBom(*this, "{}"); }
