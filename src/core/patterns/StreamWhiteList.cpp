/*
 * Holds the built-in stream names and chooses the folder's feed in SetUp: one that passes
 * everything for a cloud bridge, otherwise one bound to the StreamsList file. The same array fills
 * the default file and DefaultsFeed, so the two cannot drift apart.
 */
#include "core/patterns/StreamWhiteList.h"

#include "fs/FSBridge.h"
#include "fs/posix/LocalFS.h"

namespace {

constexpr std::array<const char*, StreamWhiteList::kDefaultCount> kStreamDefaults = {
    "com.apple.metadata:_kMDItemUserTags",
    "com.apple.ResourceFork",
    "com.apple.metadata:kMDItemFinderComment",
};

// Each line starts with '#', so the file feed's parser gives no pattern for it.
constexpr char kStreamsFileHeader[] =
    "# StreamsList is a UTF-8 encoded .txt file that helps you specify alternate streams,\n"
    "# xattrs and resource forks white list. It supports \"?\" and \"*\" wildcard symbols.\n"
    "#\n"
    "#\n"
    "#\n";

}  // namespace

const std::array<const char*, StreamWhiteList::kDefaultCount>& StreamWhiteList::DefaultTexts() {
    return kStreamDefaults;
}

std::string StreamWhiteList::DefaultFileText() {
    std::string text(kStreamsFileHeader);
    for (const char* name : kStreamDefaults) {
        text.append(name);
        text.push_back('\n');
    }
    return text;
}

bool StreamWhiteList::SetUp(const FSBridgeImplBase& bridge, const std::string& prefsFolderPath) {
    if (bridge.IsCloud()) {
        // A type that is not registered is not added.
        if (std::unique_ptr<AllFeed> feed = FeedRegistry::CreateOf<AllFeed>()) AddFeed(std::move(feed));
        return false;
    }
    if (prefsFolderPath.empty()) return false;
    if (std::unique_ptr<StreamWhiteListFeed> feed = FeedRegistry::CreateOf<StreamWhiteListFeed>()) {
        std::string file = prefsFolderPath;
        // The path's first character picks the separator: "\\host\dir" gets '\', "/home/dir" gets
        // '/'. front() needs the empty check above.
        file.push_back(file.front() == '\\' ? '\\' : '/');
        file.append("StreamsList");
        feed->file_path = LocalFS::NormalizePath(file);
        AddFeed(std::move(feed));
    }
    return true;
}

// The text goes in without a byte-order mark, since the writer puts it in front.
void StreamWhiteList::StreamWhiteListFeed::CreateDefaultFile() { WriteFileWithBom(*this, DefaultFileText()); }

StreamWhiteList::DefaultsFeed::DefaultsFeed() { patterns.assign(kStreamDefaults.begin(), kStreamDefaults.end()); }
