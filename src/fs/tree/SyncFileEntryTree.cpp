#include "fs/tree/SyncFileEntryTree.h"

#include <utility>

#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/tree/SyncTreeMemAllocator.h"
#include "util/print/LogPrint.h"

namespace {

using TreeAllocator = MemAllocator<1024u, 8u>;

constexpr const char* kTreeSource = QS_ASSERT_SOURCE("fs/tree/SyncFileEntryTree");
// Our own: the layout entries rely on.
constexpr int kLineRootNotFirst = 40;

constexpr uint32_t kEntryHashField = 24;
// No entry hash is longer than a 1-byte length prefix holds.
constexpr uint8_t kZeroHash[255] = {};

}  // namespace

SyncFileEntryTree::SyncFileEntryTree(std::shared_ptr<ShareContext> shareContext,
                                     std::shared_ptr<TransferSettings> settings, char delimiter,
                                     std::shared_ptr<BaseAllocator> allocator)
    : root_(SyncFileEntry::TreeRootTag{}),
      settings_(std::move(settings)),
      delimiter_(delimiter),
      allocator_(allocator ? std::move(allocator) : std::make_shared<TreeAllocator>(kPageSize)),
      shareContext_(std::move(shareContext)) {
    // Entries find the tree at their root's address.
    if (static_cast<void*>(&root_) != static_cast<void*>(this))
        AssertFailed(kTreeSource, kLineRootNotFirst, kAssertCode);
    root_.SetFlag(SyncFileEntry::inTree, true);
    // The share context holds the digest size of the folder key's entry hash.
    hashLength_ = shareContext_->entryHashLength;
    if (hashLength_ != 0 && hashLength_ <= sizeof(kZeroHash))
        FileEntryExtra(&root_).Set(kEntryHashField, kZeroHash, hashLength_, hashLength_, allocator_.get());
}

SyncFileEntryTree::~SyncFileEntryTree() {
    // The entries go with the allocator's pages.
    root_.children_ = nullptr;
    root_.extra_ = nullptr;
    if (auto* own = dynamic_cast<TreeAllocator*>(allocator_.get())) own->IgnoreFree();
}

uint64_t SyncFileEntryTree::GetAllocatedSize() const {
    const auto* own = dynamic_cast<const TreeAllocator*>(allocator_.get());
    return own ? own->GetAllocatedSize() : 0;
}

uint64_t SyncFileEntryTree::GetFreedSize() const {
    const auto* own = dynamic_cast<const TreeAllocator*>(allocator_.get());
    return own ? own->GetFreedSize() : 0;
}
