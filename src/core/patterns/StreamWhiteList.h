#pragma once
// A folder's stream list: the alternate streams (extended attributes,
// resource forks) it synchronises, tested by stream name. Its patterns come
// from the folder's .sync/StreamsList file, or, for a folder in cloud
// storage, from a feed that lets every stream through. None of its feeds is
// persistent: the owner adds them again at every start.
//
// Threads: as PatternList.

#include <array>
#include <string>

#include "core/patterns/PatternList.h"
#include "core/patterns/PatternListFeeds.h"

class FSBridgeImplBase;

class StreamWhiteList : public PatternList {
public:
    class StreamWhiteListFeed;
    class DefaultsFeed;
    class AllFeed;
    class CloudFilterNoneFeed;

    static constexpr size_t kDefaultCount = 3;
    // The built-in stream names, in order.
    static const std::array<const char*, kDefaultCount>& DefaultTexts();
    // The default StreamsList file without its byte-order mark: five header
    // lines, then each default name and a line feed.
    static std::string DefaultFileText();

    // Gives the list the feed of the folder's storage: every stream on a
    // cloud bridge, else the StreamsList file of the folder's preferences
    // folder (written with the defaults when missing). A folder without a
    // preferences folder gets no feed. True when bound to the local file.
    bool SetUp(const FSBridgeImplBase& bridge, const std::string& prefsFolderPath);
};

class StreamWhiteList::StreamWhiteListFeed final : public PatternList::FileFeed {
public:
    const char* GetName() const override { return "StreamWhiteListFileFeed"; }
    bool IsPersistent() const override { return false; }
    void CreateDefaultFile() override;
};

class StreamWhiteList::DefaultsFeed final : public PatternList::Feed {
public:
    DefaultsFeed();
    const char* GetName() const override { return "StreamWhileListDefaultsFeed"; }
};

class StreamWhiteList::AllFeed final : public PatternList::Feed {
public:
    AllFeed() { patterns = {"*"}; }
    const char* GetName() const override { return "AllStreamsFeed"; }
};

class StreamWhiteList::CloudFilterNoneFeed final : public PatternList::Feed {
public:
    CloudFilterNoneFeed() { patterns = {"!*"}; }
    const char* GetName() const override { return "StreamsCloudFilterNoneFeed"; }
};
