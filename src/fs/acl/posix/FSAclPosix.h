#pragma once
// Kind-0 ACL: owner, group and permission bits of an item.
//
// Applying never acts through a link planted at the path: the item is opened
// O_PATH | O_NOFOLLOW, its type checked against the one the caller expects,
// and the changes are made on that descriptor. A symbolic link gets its
// owner and group only. Permissions are masked to 0777: a stored or peer
// "perm" never sets set-id or sticky bits.

#include <cstdint>
#include <string>

#include "fs/acl/FSAcl.h"

class FSAclPosix : public FSAclBase {
public:
    static constexpr uint32_t kPermMask = 0777;

    FSAclPosix() = default;
    FSAclPosix(uint32_t uid, uint32_t gid, uint32_t perm, std::string owner, std::string group)
        : uid(uid), gid(gid), perm(perm), ownerName(std::move(owner)), groupName(std::move(group)) {}
    // The item's ids, permissions and names.
    explicit FSAclPosix(const SyncFileInfo& info);
    // "type" must be 0 (fatal otherwise); missing keys read as 0 or empty.
    explicit FSAclPosix(const BencodedDict& dict);

    int32_t GetType() const override { return kPosix; }
    bool IsApplicable(int32_t mode) const override { return mode > 0; }
    bool IsValid(const ShareContext& ctx) const override;
    bool Apply(const std::string& path, FileType type, int32_t mode) const override;
    bool ApplyToHandle(SyncHandle& handle, int32_t mode) const override;
    void ToDict(BencodedDict& dict) const override;
    bool Equals(const FSAclBase& other, int32_t mode) const override;
    std::unique_ptr<FSAclBase> Clone() const override;

    // The ids to apply under the mode: 1 the stored ids, 2 both by name, 3
    // the group by name and the owner unchanged (uid -1). Not ok when a name
    // does not resolve.
    struct Ids {
        bool ok = false;
        uint32_t uid = ~0u;
        uint32_t gid = ~0u;
    };
    Ids GetIds(int32_t mode) const;

    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t perm = 0;
    std::string ownerName;
    std::string groupName;
};
