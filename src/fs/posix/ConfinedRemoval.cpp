#include "fs/posix/ConfinedRemoval.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fs/posix/LocalFS.h"

namespace {

class RemoveFd {
public:
    explicit RemoveFd(int fd) : fd_(fd) {}
    ~RemoveFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    RemoveFd(const RemoveFd&) = delete;
    RemoveFd& operator=(const RemoveFd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// The parent folder of relative opened beneath root; -1 with errno.
int OpenParentUnder(int rootFd, const PathVectorT<std::string>& relative) {
    if (relative.size() < 2) return ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    return LocalFS::OpenUnderRoot(rootFd, relative.GetParentPath(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool IsConfinedTarget(const PathVectorT<std::string>& relative) {
    if (relative.empty() || !relative.IsConfinedRelative()) return false;
    return LocalFS::IsValidName(std::string(relative.GetFileName()));
}

}  // namespace

namespace confined_removal {

int RemoveUnder(const std::string& root, const PathVectorT<std::string>& relative) {
    if (!IsConfinedTarget(relative)) return EINVAL;
    const RemoveFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.Get() < 0) return errno;
    const RemoveFd parent(OpenParentUnder(rootFd.Get(), relative));
    if (parent.Get() < 0) return errno;
    return LocalFS::RemoveTreeAt(parent.Get(), std::string(relative.GetFileName()).c_str());
}

int DeleteByRenameUnder(const std::string& root, const PathVectorT<std::string>& relative,
                        const PathVectorT<std::string>& serviceFolder, const std::string& tempName) {
    if (!IsConfinedTarget(relative) || !LocalFS::IsValidName(tempName) || tempName.find('/') != std::string::npos)
        return EINVAL;
    const RemoveFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.Get() < 0) return errno;
    const RemoveFd parent(OpenParentUnder(rootFd.Get(), relative));
    if (parent.Get() < 0) return errno;
    const std::string name(relative.GetFileName());
    struct stat st;
    if (::fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    // Only a regular file takes this road; a folder or link goes by RemoveUnder.
    if (!S_ISREG(st.st_mode)) return EINVAL;
    // In the service folder a name left by a kill between the two steps is
    // cleared at the next start; beside the file it would stay hidden in the
    // user's folder. A service folder missing, a link, on another volume or
    // refusing the name leaves the temporary beside the file.
    if (!serviceFolder.empty()) {
        const RemoveFd service(
            LocalFS::OpenUnderRoot(rootFd.Get(), serviceFolder.GetPath(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (service.Get() >= 0 &&
            ::renameat2(parent.Get(), name.c_str(), service.Get(), tempName.c_str(), RENAME_NOREPLACE) == 0)
            return ::unlinkat(service.Get(), tempName.c_str(), 0) == 0 ? 0 : errno;
    }
    if (::renameat2(parent.Get(), name.c_str(), parent.Get(), tempName.c_str(), RENAME_NOREPLACE) != 0) return errno;
    return ::unlinkat(parent.Get(), tempName.c_str(), 0) == 0 ? 0 : errno;
}

PathVectorT<std::string> RelativeUnder(const std::string& root, const std::string& fullPath) {
    std::string base = root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base.empty() || fullPath.size() <= base.size() + 1 || fullPath.compare(0, base.size(), base) != 0 ||
        (base != "/" && fullPath[base.size()] != '/'))
        return PathVectorT<std::string>('/');
    PathVectorT<std::string> relative(std::string_view(fullPath).substr(base.size() + (base == "/" ? 0 : 1)), '/');
    if (!relative.IsConfinedRelative()) return PathVectorT<std::string>('/');
    return relative;
}

}  // namespace confined_removal
