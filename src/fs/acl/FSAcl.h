#pragma once
// ACLs: ownership and permissions an item carries from agent to agent.
// Kind 0 is a POSIX owner, group and permission set (FSAclPosix, the only
// kind read from and applied to disk here); kind 1 a Windows descriptor and
// any other kind are carried as opaque dictionaries (FSAclUnknown): stored,
// compared, validated and passed on, never applied.
//
// Every ACL has a dictionary form; its bencoding is what the folder's ACL
// store interns and peers exchange, its JSON what log lines print.
//
// Threads: ACL objects are values; they are built and compared on any
// thread, and the store that holds them guards itself.

#include <cstdint>
#include <memory>
#include <string>

#include "fs/FSMetaImplBase.h"
#include "fs/util/FileInfo.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"

class SyncHandle;
class TransferSettings;

class FSAclBase {
public:
    enum Type : int32_t { kNone = -1, kPosix = 0, kWindows = 1 };

    virtual ~FSAclBase();
    virtual int32_t GetType() const = 0;
    // Whether the kind's mode setting lets it be applied to disk.
    virtual bool IsApplicable(int32_t mode) const = 0;
    virtual bool IsValid(const ShareContext& ctx) const = 0;
    // Applies owner, group and permissions under the posix_fs_acl_mode.
    virtual bool Apply(const std::string& path, FileType type, int32_t mode) const = 0;
    virtual bool ApplyToHandle(SyncHandle& handle, int32_t mode) const = 0;
    virtual void ToDict(BencodedDict& dict) const = 0;
    virtual bool Equals(const FSAclBase& other, int32_t mode) const = 0;
    virtual std::unique_ptr<FSAclBase> Clone() const = 0;

    // The bencoding of the dictionary form.
    ByteVector Serialize() const;

    // Kind 0 gives an FSAclPosix; any other "type" (-1 when missing) an
    // FSAclUnknown, which takes the dictionary over (dict is left empty).
    static std::unique_ptr<FSAclBase> FromDict(BencodedDict& dict);
    // One bencoded dictionary; anything else gives null.
    static std::unique_ptr<FSAclBase> FromBytes(const void* data, size_t length);
    // The ACLs of an item: from the lookup on a bridge that holds POSIX
    // ACLs, then the stored ACLs its metadata names, then the folder's
    // defaults for the kinds still missing; with validate, only valid ones.
    static FSAclSet FromFileInfo(const SyncFileInfo& info, const ShareContext& ctx, bool validate);
    // The folder's default ACLs for items of the type (none for types 0
    // and 5), from the default_* folder settings.
    static FSAclSet GetDefaults(FileType type, const ShareContext& ctx, const TransferSettings& settings);
    // "{ " + "\"kind\" : json " per ACL + " }"; an empty set is "{  }".
    static std::string FormatAcls(const FSAclSet& acls);
};

// The text that names an ACL for people (log lines, the store's text beside
// each ACL): its dictionary form as compact JSON, keys in byte order. Never
// parsed back or compared; the bencoded form is the ACL's identity.
std::string SerializeAcl(const FSAclBase& acl);

// Any kind other than 0, and folder defaults of kind 0.
class FSAclUnknown : public FSAclBase {
public:
    FSAclUnknown(BencodedDict dict, int32_t type) : dict_(std::move(dict)), type_(type) {}

    int32_t GetType() const override { return type_; }
    bool IsApplicable(int32_t) const override { return false; }
    bool IsValid(const ShareContext& ctx) const override;
    bool Apply(const std::string&, FileType, int32_t) const override { return false; }
    bool ApplyToHandle(SyncHandle&, int32_t) const override { return false; }
    void ToDict(BencodedDict& dict) const override { dict = dict_; }
    // Same kind and equal dictionary forms, whichever class the other is.
    bool Equals(const FSAclBase& other, int32_t mode) const override;
    std::unique_ptr<FSAclBase> Clone() const override;

    const BencodedDict& Dict() const { return dict_; }

private:
    BencodedDict dict_;
    int32_t type_;
};
