#include "core/StreamWhiteList.h"

#include "fs/FSBridge.h"
#include "fs/posix/LocalFS.h"

namespace {

constexpr std::array<const char*, StreamWhiteList::kDefaultCount> kStreamDefaults = {
    "com.apple.metadata:_kMDItemUserTags",
    "com.apple.ResourceFork",
    "com.apple.metadata:kMDItemFinderComment",
};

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

void StreamWhiteList::SetUp(const FSBridgeImplBase& bridge, const std::string& folderPath) {
    if (bridge.IsCloud()) {
        AddFeed(FeedRegistry::CreateOf<AllFeed>());
        return;
    }
    if (folderPath.empty()) return;
    std::unique_ptr<StreamWhiteListFeed> feed = FeedRegistry::CreateOf<StreamWhiteListFeed>();
    feed->file_path = LocalFS::NormalizePath(folderPath + "/.sync/StreamsList");
    AddFeed(std::move(feed));
}

void StreamWhiteList::StreamWhiteListFeed::CreateDefaultFile() { WriteFileWithBom(*this, DefaultFileText()); }

StreamWhiteList::DefaultsFeed::DefaultsFeed() { patterns.assign(kStreamDefaults.begin(), kStreamDefaults.end()); }
