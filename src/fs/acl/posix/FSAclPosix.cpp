/*
 * Moves an item's owner, group and permission bits between a lookup, a dictionary and the disk.
 * Both ways of applying first ask GetIds which numeric ids the mode calls for and give up before
 * touching the disk when a needed name does not resolve. The path form then opens the item and
 * works on that descriptor, while the handle form uses the descriptor the handle already has.
 * Equality follows the same modes, so two ACLs are equal when the fields that mode uses are equal.
 */
#include "fs/acl/posix/FSAclPosix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fs/ShareContext.h"
#include "fs/util/Handle.h"
#include "fs/util/osfile/PosixFileInfo.h"
#include "logging/Log.h"

namespace {

const char* const kFSAclPosixSource = QS_ASSERT_SOURCE("fs/acl/posix/FSAclPosix.cpp");

// An absent key and a value of another type both read as an empty string, so a dictionary without
// names still gives an ACL; IsValid then refuses it in the modes that need those names.
std::string PosixAclField(const BencodedDict& dict, const char* key) {
    const BencEntity* v = dict.Get(key);
    return v && v->GetType() == BENC_STRING ? v->GetString() : std::string();
}

// Owner and permissions through a descriptor: O_PATH descriptors take
// fchownat with AT_EMPTY_PATH, and chmod through their /proc name, which
// names the item itself, never a link's target.
bool ChangeByDescriptor(int fd, bool isLink, uint32_t uid, uint32_t gid, uint32_t perm) {
    // Ownership goes first: when it is refused, the permission bits stay as they were.
    if (::fchownat(fd, "", static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_EMPTY_PATH) != 0) return false;
    if (isLink) return true;
    char name[64];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    // The mask drops everything above the nine permission bits: 04755 is applied as 0755.
    return ::chmod(name, static_cast<mode_t>(perm & FSAclPosix::kPermMask)) == 0;
}

}  // namespace

FSAclPosix::FSAclPosix(const SyncFileInfo& info)
    : uid(info.GetUID()),
      gid(info.GetGID()),
      perm(info.GetPermissions()),
      ownerName(info.GetOwnerName()),
      groupName(info.GetGroupName()) {}

FSAclPosix::FSAclPosix(const BencodedDict& dict) {
    if (dict.GetInt64("type", kNone) != kPosix) AssertFailed(kFSAclPosixSource, __LINE__, kAssertCode);
    // Undoes the signed form ToDict writes: -2 becomes 4294967294 again.
    uid = static_cast<uint32_t>(dict.GetInt64("uid", 0));
    gid = static_cast<uint32_t>(dict.GetInt64("gid", 0));
    perm = static_cast<uint32_t>(dict.GetInt64("perm", 0));
    ownerName = PosixAclField(dict, "un");
    groupName = PosixAclField(dict, "gn");
}

// Checks only that the names the mode relies on are present. Whether they exist on this machine
// shows later, in GetIds.
bool FSAclPosix::IsValid(const ShareContext& ctx) const {
    const uint32_t mode = ctx.GetEffectiveAclMode();
    if (mode == 2) return !ownerName.empty() && !groupName.empty();
    if (mode == 3) return !groupName.empty();
    return true;
}

FSAclPosix::Ids FSAclPosix::GetIds(int32_t mode) const {
    Ids ids;
    if (mode == 1) {
        ids = {true, uid, gid};
        return ids;
    }
    if (mode == 3) {
        const auto [found, g] = UserGroupNameCache::FindGroupId(groupName);
        // The owner stays at all ones, which is -1 to chown and means leave the owner alone.
        if (found) ids = {true, ~0u, g};
        return ids;
    }
    // Any mode but 1, 2 and 3 is reported and then handled as mode 2, by both names.
    if (mode != 2) ReportAssertFailure(kFSAclPosixSource, __LINE__, kAssertCode);
    const auto [userFound, u] = UserGroupNameCache::FindUserId(ownerName);
    const auto [groupFound, g] = UserGroupNameCache::FindGroupId(groupName);
    // Both names must resolve; with one missing, ids keeps ok false and nothing is applied by
    // halves.
    if (userFound && groupFound) ids = {true, u, g};
    return ids;
}

bool FSAclPosix::Apply(const std::string& path, FileType type, int32_t mode) const {
    const Ids ids = GetIds(mode);
    if (!ids.ok) return false;
    int fd;
    // With O_PATH and O_NOFOLLOW together, a link at the end of the path is opened as itself
    // instead of failing, so its type can be examined below.
    do fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    const bool isLink = ok && S_ISLNK(st.st_mode);
    // A link found where the caller expects a file or folder was planted
    // there: acting on it would reach whatever it points to.
    if (ok && isLink != (type == FT_SYMLINK)) {
        errno = isLink ? ELOOP : EINVAL;
        ok = false;
    }
    ok = ok && ChangeByDescriptor(fd, isLink, ids.uid, ids.gid, perm);
    // close may overwrite errno, so the value the caller is to see is kept across it.
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

bool FSAclPosix::ApplyToHandle(SyncHandle& handle, int32_t mode) const {
    const Ids ids = GetIds(mode);
    if (!ids.ok) return false;
    const int fd = static_cast<int>(handle.GetDescriptor());
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    // An owner of all ones (mode 3) passes through as -1 and changes only the group.
    if (::fchown(fd, static_cast<uid_t>(ids.uid), static_cast<gid_t>(ids.gid)) != 0) return false;
    return ::fchmod(fd, static_cast<mode_t>(perm & kPermMask)) == 0;
}

void FSAclPosix::ToDict(BencodedDict& dict) const {
    dict.InsertInt("type", kPosix);
    // Each field as its signed 32-bit value: uid 4294967294 is -2.
    dict.InsertInt("uid", static_cast<int32_t>(uid));
    dict.InsertInt("gid", static_cast<int32_t>(gid));
    dict.InsertInt("perm", static_cast<int32_t>(perm));
    dict.InsertString("un", ownerName.c_str(), static_cast<int64_t>(ownerName.size()));
    dict.InsertString("gn", groupName.c_str(), static_cast<int64_t>(groupName.size()));
}

bool FSAclPosix::Equals(const FSAclBase& other, int32_t mode) const {
    if (other.GetType() != kPosix) return false;
    const FSAclPosix* o = dynamic_cast<const FSAclPosix*>(&other);
    // Declared outside the branch because o may point to it until the comparison below is done.
    FSAclPosix converted;
    if (o == nullptr) {
        // Another class of kind 0: read its dictionary form.
        BencodedDict dict;
        other.ToDict(dict);
        BencEntity kind;
        kind.SetInt(kPosix);
        // The dictionary constructor stops the process on any other type, so the kind is set here
        // whatever ToDict wrote.
        dict.Set("type", std::move(kind));
        converted = FSAclPosix(dict);
        o = &converted;
    }
    switch (mode) {
        case 1: return uid == o->uid && gid == o->gid && perm == o->perm;
        case 2: return perm == o->perm && ownerName == o->ownerName && groupName == o->groupName;
        case 3: return perm == o->perm && groupName == o->groupName;
        // Any other mode compares ids, names and permissions alike.
        default:
            return uid == o->uid && gid == o->gid && perm == o->perm && ownerName == o->ownerName &&
                   groupName == o->groupName;
    }
}

std::unique_ptr<FSAclBase> FSAclPosix::Clone() const { return std::make_unique<FSAclPosix>(*this); }
