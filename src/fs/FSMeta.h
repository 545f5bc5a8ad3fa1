#pragma once
// Owning handle of a metadata set; empty when the storage keeps none (local
// and FAT disks). Users test HasImpl before reading through it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "fs/FSMetaImplBase.h"

class FSMeta : public StringSerializable {
public:
    FSMeta() = default;
    explicit FSMeta(std::shared_ptr<FSMetaImplBase> impl) : impl_(std::move(impl)) {}
    FSMeta(const FSMeta& o) : StringSerializable(), impl_(o.impl_) {}
    FSMeta(FSMeta&& o) noexcept : StringSerializable(), impl_(std::move(o.impl_)) {}
    FSMeta& operator=(const FSMeta& o) {
        impl_ = o.impl_;
        return *this;
    }
    FSMeta& operator=(FSMeta&& o) noexcept {
        impl_ = std::move(o.impl_);
        return *this;
    }
    ~FSMeta() override = default;

    bool HasImpl() const { return impl_ != nullptr; }
    explicit operator bool() const { return impl_ != nullptr; }
    FSMetaImplBase* GetImpl() const { return impl_.get(); }
    FSMetaImplBase* operator->() const { return impl_.get(); }
    const std::shared_ptr<FSMetaImplBase>& GetShared() const { return impl_; }

    // Forwarded to the implementation; an empty set prints "".
    std::string ToString() const override;
    std::string Format() const override;

    // Upper-case hex of the hash, "-", the piece count: AB01-3.
    static std::string FormatHash(const ByteVector& hash, uint32_t pieceCount);
    // Reads the hash text form; on any error an empty hash and 0 pieces.
    static std::pair<ByteVector, uint32_t> ParseHash(const ShareContext& ctx, std::string_view text);
    // By the mode's bits 12-15: link 3, file 1, folder 2, else 0.
    static FileType ModeToFileType(const FSMetaImplBase::Attributes& attributes);

private:
    std::shared_ptr<FSMetaImplBase> impl_;
};
