#include "jqv/actions/ListingTask.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "errors/ErrorInfo.h"
#include "fs/posix/LocalFS.h"
#include "jqv/MCActionsHandler.h"
#include "jqv/PolicyFolders.h"
#include "util/SyncPlatformApi.h"
#include "util/linux/LinuxSyncPlatformApi.h"
#include "util/posix/PosixFiles.h"

namespace {

constexpr char kOwnVolumeSource[] = "orvantifs";
constexpr char kMountTable[] = "/proc/self/mountinfo";

// ---------------------------------------------------------------- volumes

class VolumeListing final : public ListingTask {
public:
    explicit VolumeListing(uint64_t pageSize) : ListingTask(pageSize, "drives") {}

protected:
    Batch FetchBatch() override {
        Batch batch;
        for (std::string& volume : PlatformApi::GetMountedVolumes())
            if (!volume.empty() && !IsOnFuseVolume(volume)) batch.names.push_back(std::move(volume));
        return batch;
    }
};

// ---------------------------------------------------------------- disk

// The folder stays open from the first batch to the last, so each batch goes
// on where the previous one stopped.
class DiskListing final : public ListingTask {
public:
    DiskListing(DIR* dir, bool files, bool restricted, uint64_t pageSize)
        : ListingTask(pageSize, files ? "files" : "folders"), dir_(dir), files_(files), restricted_(restricted) {}
    ~DiskListing() override {
        if (dir_ != nullptr) ::closedir(dir_);
    }

protected:
    Batch FetchBatch() override {
        Batch batch;
        if (carry_) batch.names.push_back(std::move(*carry_));
        carry_.reset();
        std::string name;
        while (dir_ != nullptr) {
            const int step = NextMatch(name);
            if (step < 0) {
                batch.error = ErrorInfo(errno_).ToString();
                break;
            }
            if (step == 0) break;
            // The first name beyond a full batch waits for the next one, so
            // that "more" is known without an empty last batch.
            if (batch.names.size() >= kBatchNames) {
                carry_ = std::move(name);
                batch.more = true;
                break;
            }
            batch.names.push_back(std::move(name));
            if (IsCancelled()) {
                batch.more = true;
                break;
            }
        }
        return batch;
    }

private:
    // 1 with the next matching name, 0 at the end, -1 on a read error.
    int NextMatch(std::string& name) {
        for (;;) {
            errno = 0;
            const struct dirent* entry = ::readdir(dir_);
            if (entry == nullptr) {
                errno_ = errno;
                ::closedir(dir_);
                dir_ = nullptr;
                return errno_ != 0 ? -1 : 0;
            }
            const char* n = entry->d_name;
            if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
            int isFolder = Classify(entry);
            if (isFolder < 0) continue;
            if ((isFolder == 1) == files_) continue;
            name.assign(n);
            return 1;
        }
    }

    // 1 folder, 0 anything else, -1 passed over (a link leading out of the
    // allowed location while restricted).
    int Classify(const struct dirent* entry) const {
        unsigned char type = entry->d_type;
        const int fd = ::dirfd(dir_);
        struct stat st;
        if (type == DT_UNKNOWN) {
            if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
            type = IFTODT(st.st_mode);
        }
        if (type != DT_LNK) return type == DT_DIR ? 1 : 0;
        if (restricted_) {
            const std::string target = GetCanonicalPath(LocalFS::PathInFolderFd(fd, entry->d_name), false);
            if (!IsInsideFoldersStorage(target)) return -1;
        }
        if (::fstatat(fd, entry->d_name, &st, 0) != 0) return 0;
        return S_ISDIR(st.st_mode) ? 1 : 0;
    }

    DIR* dir_;
    const bool files_;
    const bool restricted_;
    int errno_ = 0;
    std::optional<std::string> carry_;
};

}  // namespace

// ---------------------------------------------------------------- paging

std::optional<ListingPage> ListingTask::NextPage() {
    if (started_ && !lastHadMore_) return std::nullopt;
    started_ = true;
    ListingPage page;
    uint64_t quota = pageSize_;
    BencodedList* list = nullptr;
    while (quota != 0) {
        const size_t remaining = batch_.size() - next_;
        if (remaining != 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(quota, remaining));
            if (list == nullptr) list = &page.page.InsertList(listKey_);
            // Each name is delivered once: moved, not copied.
            for (size_t i = 0; i < n; ++i) {
                BencEntity item;
                item.SetStringMove(std::move(batch_[next_ + i]));
                list->Append(std::move(item));
            }
            next_ += n;
            quota -= n;
            continue;
        }
        if (!moreBatches_) break;
        Batch fetched = FetchBatch();
        if (!fetched.error.empty() || IsCancelled()) {
            page.error = !fetched.error.empty() ? std::move(fetched.error) : std::string("Cancelled");
            batch_.clear();
            next_ = 0;
            moreBatches_ = false;
            break;
        }
        batch_ = std::move(fetched.names);
        next_ = 0;
        moreBatches_ = fetched.more;
        namesFetched_ += batch_.size();
    }
    page.hasMore = page.error.empty() && (moreBatches_ || next_ < batch_.size());
    page.isEmpty = namesFetched_ == 0;
    lastHadMore_ = page.hasMore;
    return page;
}

// ---------------------------------------------------------------- starts

std::unique_ptr<ListingTask> MakeVolumeListing(uint64_t pageSize) { return std::make_unique<VolumeListing>(pageSize); }

DiskListingStart StartDiskListing(const std::string& path, bool files, uint64_t pageSize, bool restricted) {
    DiskListingStart start;
    if (restricted && !IsInsideFoldersStorage(path)) {
        start.error = kLocationNotAllowedText;
        return start;
    }
    start.path = LocalFS::NormalizePath(path);
    if (IsOnFuseVolume(start.path)) {
        start.error = "Cannot list folders on fuse volume";
        return start;
    }
    struct stat st;
    if (::stat(start.path.c_str(), &st) != 0) {
        start.error = "Failed to list folders: " + ErrorInfo(errno).ToString();
        return start;
    }
    if (!S_ISDIR(st.st_mode)) {
        start.error = "Specified path isn't a directory";
        return start;
    }
    DIR* dir = nullptr;
    const int fd = ::open(start.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // What was opened is checked, not the text: a link swapped in after
        // the check above cannot lead the listing out.
        if (restricted && !IsInsideFoldersStorage(GetCanonicalPath(LocalFS::PathInFolderFd(fd, "."), false))) {
            ::close(fd);
            start.error = kLocationNotAllowedText;
            return start;
        }
        dir = ::fdopendir(fd);
        if (dir == nullptr) ::close(fd);
    }
    // A folder that cannot be opened lists as empty.
    start.task = std::make_unique<DiskListing>(dir, files, restricted, pageSize);
    return start;
}

bool IsOnFuseVolume(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    for (const LinuxPlatform::MountEntry& mount : LinuxPlatform::ReadMountTable(kMountTable))
        if (mount.device == st.st_dev && mount.source == kOwnVolumeSource) return true;
    return false;
}

// ---------------------------------------------------------------- cache

ContinuationCache& ContinuationCache::Get() {
    static ContinuationCache cache;
    return cache;
}

std::unique_ptr<ListingTask> ContinuationCache::Take(const std::string& token, int64_t now) {
    std::unique_ptr<ListingTask> taken;
    std::deque<Entry> expired;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (!entries_.empty() && now - entries_.front().parkedAt >= kMaxAgeSeconds) {
            expired.push_back(std::move(entries_.front()));
            entries_.pop_front();
        }
        if (token.empty()) return nullptr;
        const auto found =
            std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.token == token; });
        if (found == entries_.end()) return nullptr;
        taken = std::move(found->task);
        entries_.erase(found);
    }
    return taken;
}

void ContinuationCache::Park(const std::string& token, std::unique_ptr<ListingTask> task, int64_t now) {
    std::deque<Entry> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    // One listing per token: a token parked again replaces its older entry.
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->token != token) {
            ++it;
            continue;
        }
        dropped.push_back(std::move(*it));
        it = entries_.erase(it);
    }
    while (!entries_.empty() && (now - entries_.front().parkedAt >= kMaxAgeSeconds || entries_.size() >= kCapacity)) {
        dropped.push_back(std::move(entries_.front()));
        entries_.pop_front();
    }
    entries_.push_back(Entry{token, std::move(task), now});
}

size_t ContinuationCache::Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

std::vector<std::string> ContinuationCache::Tokens() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> tokens;
    for (const Entry& e : entries_) tokens.push_back(e.token);
    return tokens;
}
