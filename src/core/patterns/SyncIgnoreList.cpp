/*
 * Holds the built-in ignore texts and turns each setting into a feed of the list: internal names,
 * defaults or file, and the console's text. Each setter creates its feed through the registry,
 * fills it and only then hands it to AddFeed. The pattern's priority later tells IsInternalMatch
 * which feed a match came from.
 */
#include "core/patterns/SyncIgnoreList.h"

#include <zlib.h>

#include "fs/posix/LocalFS.h"

namespace {

// kDefaultCount must go with this list: more texts do not compile, and fewer leave null pointers
// at the end, which the loops over the array would read as text.
constexpr std::array<const char*, SyncIgnoreList::kDefaultCount> kIgnoreDefaults = {
    "$RECYCLE.BIN",
    "$Recycle.Bin",
    "System Volume Information",
    "ehthumbs.db",
    "desktop.ini",
    "Thumbs.db",
    "lost+found",
    ".DocumentRevisions-V100",
    ".TemporaryItems",
    ".fseventsd",
    ".iCloud",
    ".DS_Store",
    ".DS_Store?",
    ".com.apple.timemachine.supported",
    "*.download",
    ".Spotlight-V100",
    ".Trashes",
    ".Trash-*",
    "~*",
    "*~",
    ".~lock.*",
    "*.part",
    "*.filepart",
    ".csync_journal.db",
    ".csync_journal.db.tmp",
    "*.swn",
    "*.swp",
    "*.swo",
    "*.crdownload",
    ".@__thumb",
    ".thumbnails",
    "._*",
    "*.tmp",
    "*.tmp.chck",
    ".dropbox",
    ".dropbox.attr",
    ".dropbox.cache",
    ".streams",
    ".caches",
    ".Statuses",
    ".teamdrive",
    ".SynologyWorkingDirectory",
    "@eaDir",
    "@SynoResource",
    "#SynoRecycle",
    "#snapshot",
    "#recycle",
    ".!@#$recycle",
    "DfsrPrivate",
};

constexpr char kIgnoreFileHeader[] =
    "# IgnoreList is a UTF-8 encoded .txt file that helps you specify single files, paths and rules \n"
    "# for ignoring during the synchronization job. It supports \"?\" and \"*\" wildcard symbols.\n"
    "#\n"
    "#\n"
    "# OS generated files #\n";

}  // namespace

const std::array<const char*, SyncIgnoreList::kDefaultCount>& SyncIgnoreList::DefaultTexts() {
    return kIgnoreDefaults;
}

std::string SyncIgnoreList::DefaultFileText() {
    std::string text(kIgnoreFileHeader);
    for (const char* pattern : kIgnoreDefaults) {
        text.append(pattern);
        text.push_back('\n');
    }
    return text;
}

void SyncIgnoreList::SetInternals(std::string_view text) {
    auto feed = FeedRegistry::CreateOf<InternalsFeed>();
    feed->SetPatterns(text, true);
    AddFeed(std::move(feed));
}

void SyncIgnoreList::SetIgnoreListFile(bool defaults, const std::string& path) {
    // Both kinds are removed, as either may have been added by an earlier call.
    if (!defaults) {
        RemoveFeed(FeedRegistry::TypeId<DefaultsFeed>());
        RemoveFeed(FeedRegistry::TypeId<IgnoreListFeed>());
        return;
    }
    if (path.empty()) {
        AddFeed(FeedRegistry::CreateOf<DefaultsFeed>());
        return;
    }
    auto feed = FeedRegistry::CreateOf<IgnoreListFeed>();
    feed->file_path = LocalFS::NormalizePath(path);
    AddFeed(std::move(feed));
}

bool SyncIgnoreList::SetMCFeed(std::string_view text) {
    const auto* present = static_cast<const ManagementClientFeed*>(FindFeed(FeedRegistry::TypeId<ManagementClientFeed>()));
    // Computed over the text as given, before any '\' becomes '/', so the same console text is
    // recognised without splitting it.
    const auto crc =
        static_cast<int32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    if (present && present->checksum == crc) return false;
    // With no feed present, an empty text has nothing to clear. With one present it goes on and
    // replaces the feed by an empty one; the CRC-32 of an empty text is 0, so clearing a second
    // time stops at the test above.
    if (!present && text.empty()) return false;
    auto feed = FeedRegistry::CreateOf<ManagementClientFeed>();
    feed->SetPatterns(text, true);
    AddFeed(std::move(feed));
    return true;
}

SyncIgnoreList::DefaultsFeed::DefaultsFeed() { patterns.assign(kIgnoreDefaults.begin(), kIgnoreDefaults.end()); }

void SyncIgnoreList::DefaultsFeed::Load(const BencodedDict&) {}

void SyncIgnoreList::IgnoreListFeed::CreateDefaultFile() { WriteFileWithBom(*this, DefaultFileText()); }

bool SyncIgnoreList::IsInternalMatch(std::string_view path) const {
    size_t index = 0;
    if (!Match(path, &index)) return false;
    // Taken only after Match has returned, because one thread must not lock a std::shared_mutex
    // twice. The priority alone marks a pattern as internal, so no other feed of this list may use
    // 64.
    std::shared_lock<std::shared_mutex> lock(mutex_);
    // A rebuild between the two looks may have moved the patterns.
    return index < patterns_.size() && patterns_[index]->priority == InternalsFeed::kPriority;
}
