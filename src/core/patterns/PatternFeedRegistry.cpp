#include "core/patterns/CustomDelaysList.h"
#include "core/patterns/PatternListFeeds.h"
#include "core/patterns/StreamWhiteList.h"
#include "core/patterns/SyncIgnoreList.h"

template <class T>
void PatternList::FeedRegistry::Register() {
    const auto id = static_cast<FeedTypeId>(factories_.size() + 1);
    const Factory factory = []() -> std::unique_ptr<Feed> { return std::make_unique<T>(); };
    factories_.emplace(id, factory);
    names_.emplace(factory()->GetName(), id);
    types_.emplace(std::type_index(typeid(T)), id);
}

// Every feed type a saved list may name. Identities follow this order and
// hold only within the process; saved states name their feeds.
PatternList::FeedRegistry::FeedRegistry() {
    Register<SyncIgnoreList::DefaultsFeed>();
    Register<SyncIgnoreList::InternalsFeed>();
    Register<SyncIgnoreList::IgnoreListFeed>();
    Register<SyncIgnoreList::ManagementClientFeed>();
    Register<SharedLocksIgnoreList::ManagementClientFeed>();
    Register<StreamWhiteList::StreamWhiteListFeed>();
    Register<StreamWhiteList::DefaultsFeed>();
    Register<StreamWhiteList::AllFeed>();
    Register<StreamWhiteList::CloudFilterNoneFeed>();
    Register<CustomDelaysList::DelaysListFileFeed>();
    Register<CustomDelaysList::DelaysListSettingsFeed>();
}
