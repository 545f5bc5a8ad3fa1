#pragma once
// Another tree's allocator, lent through a second object. A tree switches its
// allocator to ignoring frees when it goes; a tree that lives shorter than
// the lender's tree must not do that to the lender, which keeps reusing what
// it frees. The borrowing tree's entries go back to the lender only when it
// destroys them before it goes.

#include <cstddef>
#include <memory>
#include <utility>

#include "fs/tree/BaseAllocator.h"

class LentAllocator final : public BaseAllocator {
public:
    explicit LentAllocator(std::shared_ptr<BaseAllocator> lender) : lender_(std::move(lender)) {}
    void* Alloc(size_t size) override { return lender_->Alloc(size); }
    void* Realloc(void* p, size_t size) override { return lender_->Realloc(p, size); }
    void Free(void* p) override { lender_->Free(p); }
    size_t GetAllocatedSize(const void* p) const override { return lender_->GetAllocatedSize(p); }
    size_t GetMaxBlockSize() const override { return lender_->GetMaxBlockSize(); }
    size_t GetBlockGranularity() const override { return lender_->GetBlockGranularity(); }
    size_t GetControlBlockSize() const override { return lender_->GetControlBlockSize(); }

private:
    std::shared_ptr<BaseAllocator> lender_;
};
