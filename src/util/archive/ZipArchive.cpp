#include "util/archive/ZipArchive.h"

#include <fcntl.h>
#include <minizip/ioapi.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/print/LogPrint.h"
#include "util/memory/DataSource.h"
#include "util/posix/PosixFiles.h"

namespace {

// minizip moves data in calls whose lengths are 32-bit.
constexpr uint64_t kChunk = 1u << 30;

// ------------------------------------------------ reading from memory

using MemoryInput = ZipReader::MemoryInput;

voidpf ZCALLBACK MemOpen(voidpf, const void* input, int mode) {
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
    auto* in = static_cast<MemoryInput*>(const_cast<void*>(input));
    in->pos = 0;
    return in;
}

uLong ZCALLBACK MemRead(voidpf, voidpf stream, void* buf, uLong size) {
    auto* in = static_cast<MemoryInput*>(stream);
    const uint64_t n = std::min<uint64_t>(size, in->size - in->pos);
    if (n) std::memcpy(buf, in->base + in->pos, n);
    in->pos += n;
    return static_cast<uLong>(n);
}

uLong ZCALLBACK MemWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK MemTell(voidpf, voidpf stream) { return static_cast<MemoryInput*>(stream)->pos; }

long ZCALLBACK MemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* in = static_cast<MemoryInput*>(stream);
    uint64_t from;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET: from = 0; break;
        case ZLIB_FILEFUNC_SEEK_CUR: from = in->pos; break;
        case ZLIB_FILEFUNC_SEEK_END: from = in->size; break;
        default: return -1;
    }
    if (offset > in->size - from) return -1;
    in->pos = from + offset;
    return 0;
}

int ZCALLBACK MemClose(voidpf, voidpf) { return 0; }
int ZCALLBACK MemError(voidpf, voidpf) { return 0; }

// ------------------------------------------------ writing to a descriptor

struct FdOutput {
    int fd;
    int error;  // first failure's errno
};

voidpf ZCALLBACK FdOpen(voidpf, const void* output, int) { return const_cast<void*>(output); }

uLong ZCALLBACK FdRead(voidpf, voidpf stream, void* buf, uLong size) {
    auto* out = static_cast<FdOutput*>(stream);
    size_t got = 0;
    if (!PosixFs::ReadAt(out->fd, buf, size, &got) && !out->error) out->error = errno;
    return static_cast<uLong>(got);
}

uLong ZCALLBACK FdWrite(voidpf, voidpf stream, const void* buf, uLong size) {
    auto* out = static_cast<FdOutput*>(stream);
    size_t put = 0;
    if (!PosixFs::WriteAt(out->fd, buf, size, &put) && !out->error) out->error = errno ? errno : EIO;
    return static_cast<uLong>(put);
}

ZPOS64_T ZCALLBACK FdTell(voidpf, voidpf stream) {
    const off_t at = ::lseek(static_cast<FdOutput*>(stream)->fd, 0, SEEK_CUR);
    return at < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(at);
}

long ZCALLBACK FdSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    int whence;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET: whence = SEEK_SET; break;
        case ZLIB_FILEFUNC_SEEK_CUR: whence = SEEK_CUR; break;
        case ZLIB_FILEFUNC_SEEK_END: whence = SEEK_END; break;
        default: return -1;
    }
    return ::lseek(static_cast<FdOutput*>(stream)->fd, static_cast<off_t>(offset), whence) < 0 ? -1 : 0;
}

// The descriptor is closed by the writer, which checks that close too.
int ZCALLBACK FdClose(voidpf, voidpf) { return 0; }
int ZCALLBACK FdError(voidpf, voidpf stream) { return static_cast<FdOutput*>(stream)->error; }

bool WriteEntry(zipFile zip, const uint8_t* data, uint64_t len, const std::string& entryName) {
    if (zipOpenNewFileInZip64(zip, entryName.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION, len >= 0xffffffffu ? 1 : 0) != ZIP_OK) {
        return false;
    }
    bool ok = true;
    for (uint64_t done = 0; ok && done < len; done += kChunk) {
        const auto n = static_cast<unsigned>(std::min(kChunk, len - done));
        ok = zipWriteInFileInZip(zip, data + done, n) == ZIP_OK;
    }
    const bool closed = zipCloseFileInZip(zip) == ZIP_OK;
    return ok && closed;
}

bool ZipBytes(const uint8_t* data, uint64_t len, const std::string& entryName, const std::string& archivePath) {
    FdOutput out{-1, 0};
    do out.fd = ::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    while (out.fd < 0 && errno == EINTR);
    if (out.fd < 0) return false;

    zlib_filefunc64_def io{FdOpen, FdRead, FdWrite, FdTell, FdSeek, FdClose, FdError, nullptr};
    zipFile zip = zipOpen2_64(&out, APPEND_STATUS_CREATE, nullptr, &io);
    bool ok = zip != nullptr;
    if (zip) {
        ok = WriteEntry(zip, data, len, entryName);
        ok = zipClose(zip, nullptr) == ZIP_OK && ok;
    }
    ok = ok && out.error == 0;

    struct stat st;
    const bool regular = ::fstat(out.fd, &st) == 0 && S_ISREG(st.st_mode);
    // A failed close can be the first report of a lost write.
    ok = ::close(out.fd) == 0 && ok;
    if (!ok && regular) ::unlink(archivePath.c_str());
    return ok;
}

}  // namespace

// ------------------------------------------------ ZipReader

ZipReader::~ZipReader() { CloseArchive(); }

void ZipReader::CloseArchive() {
    if (archive_) unzClose(static_cast<unzFile>(archive_));
    archive_ = nullptr;
    names.clear();
    positions_.clear();
}

void ZipReader::Open(std::shared_ptr<DataContainer> source) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    CloseArchive();
    source_ = std::move(source);
    if (source_) {
        if (const int32_t err = source_->GetError()) {
            LogPrint(LOG_UI, "ZIP: Data is broken. Error is %d", err);
            status = err;
            return;
        }
        memory_.base = source_->GetData();
        memory_.size = memory_.base ? source_->GetSize() : 0;
        memory_.pos = 0;
        zlib_filefunc64_def io{MemOpen, MemRead, MemWrite, MemTell, MemSeek, MemClose, MemError, nullptr};
        archive_ = unzOpen2_64(&memory_, &io);
    }
    unzFile zip = static_cast<unzFile>(archive_);
    unz_global_info64 global;
    if (!zip || unzGetGlobalInfo64(zip, &global) != UNZ_OK) {
        LogPrint(LOG_UI, "ZIP: Can't get zip's global info.");
        status = kNotZip;
        CloseArchive();
        return;
    }
    status = kOk;

    char name[1024];
    for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip)) {
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK) continue;
        std::string entry;
        if (info.size_filename < sizeof(name)) {
            entry.assign(name, info.size_filename);
        } else {
            // minizip leaves a name that fills the buffer unterminated; take it whole.
            entry.resize(info.size_filename + 1);
            if (unzGetCurrentFileInfo64(zip, &info, entry.data(), entry.size(), nullptr, 0, nullptr, 0) != UNZ_OK) {
                continue;
            }
            entry.resize(info.size_filename);
        }
        unz64_file_pos pos;
        if (unzGetFilePos64(zip, &pos) != UNZ_OK) continue;
        names.push_back(std::move(entry));
        positions_.push_back({pos.pos_in_zip_directory, pos.num_of_file});
    }
}

namespace {

bool SameIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
        if (x != y) return false;
    }
    return true;
}

}  // namespace

bool ZipReader::ReadFile(const std::string& path, ByteVector& out, bool exactCase) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const std::string name = !path.empty() && path[0] == '/' ? path.substr(1) : path;
    unzFile zip = static_cast<unzFile>(archive_);

    int r = zip ? UNZ_END_OF_LIST_OF_FILE : UNZ_PARAMERROR;
    size_t index = 0;
    while (index < names.size() && !(exactCase ? names[index] == name : SameIgnoringAsciiCase(names[index], name)))
        ++index;
    if (zip && index < names.size()) {
        unz64_file_pos pos{positions_[index].directoryOffset, positions_[index].index};
        r = unzGoToFilePos64(zip, &pos);
    }
    if (r != UNZ_OK) {
        LogPrint(LOG_UI, "ZIP: Can't locate [%s] in zip, error %d.", name.c_str(), r);
        status = kNotFound;
        return false;
    }

    unz_file_info64 info;
    r = unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (r != UNZ_OK) {
        LogPrint(LOG_UI, "ZIP: Can't get info from zip for [%s], error %d.", name.c_str(), r);
        status = kEntryUnreadable;
        return false;
    }
    r = unzOpenCurrentFile(zip);
    if (r != UNZ_OK) {
        LogPrint(LOG_UI, "ZIP: Can't open [%s] from zip, error %d.", name.c_str(), r);
        status = kEntryUnreadable;
        return false;
    }

    const uint64_t size = info.uncompressed_size;
    int readError = 0;
    // The vector's allocator does not report failure itself.
    void* probe = size > out.max_size() ? nullptr : MemAlloc(size ? size : 1);
    if (probe == nullptr) {
        readError = UNZ_INTERNALERROR;
    } else {
        MemFree(probe);
        out.resize(size);
    }
    for (uint64_t done = 0; readError == 0 && done < size;) {
        const int n = unzReadCurrentFile(zip, out.data() + done, static_cast<unsigned>(std::min(kChunk, size - done)));
        if (n < 0) readError = n;
        else if (n == 0) readError = UNZ_BADZIPFILE;  // the entry's data ends early
        else done += static_cast<uint64_t>(n);
    }
    // Only here is the data checked against its CRC-32.
    const int closeError = unzCloseCurrentFile(zip);
    if (closeError != UNZ_OK) LogPrint(LOG_UI, "ZIP: Can't close [%s] in zip, error %d.", name.c_str(), closeError);

    if (readError != 0 || closeError != UNZ_OK) {
        LogPrint(LOG_UI, "ZIP: Read [%s] from zip is empty.", name.c_str());
        out.clear();
        status = kReadFailed;
        return false;
    }
    status = kOk;
    return true;
}

// ------------------------------------------------ writers

bool ZipFile(const std::string& path, const std::string& archivePath) {
    if (!PosixFs::Exists(path.c_str())) return false;
    const FileData data(path);
    if (data.GetError() != 0) return false;
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return ZipBytes(data.GetData(), data.GetSize(), base, archivePath);
}

bool ZipBuffer(const ByteVector& buffer, const std::string& entryName, const std::string& archivePath) {
    return ZipBytes(buffer.data(), buffer.size(), entryName, archivePath);
}
