/*
 * Serves the folder, rename, listing and lookup calls for a OneDrive path by building a handle,
 * lookup or enumeration object for each call and passing on the one transport it holds.
 * CreateFolder opens a folder handle for each level of the path, and Rename relies on it to
 * prepare the destination before sending its own move request. The helpers at the top decode UTF-8
 * by hand so that TruncateName can judge white space by whole characters.
 */
#include "cloud/od/ODFSBridgeImpl.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cwctype>
#include <utility>

#include "cloud/od/ODConnection.h"
#include "cloud/od/ODDirectoryEnumImpl.h"
#include "cloud/od/ODFileHandle.h"
#include "cloud/od/ODFileInfoImpl.h"
#include "cloud/od/ODFolderHandle.h"
#include "cloud/od/requests/ODMoveDriveItemRequest.h"
#include "util/path/CloudPath.h"
#include "util/print/LogPrint.h"

namespace {

// The length of the UTF-8 sequence starting with lead (1 for a byte that
// starts none).
size_t SequenceLength(unsigned char lead) {
    // 0xC3 gives 2 and 0xE3 gives 3; a continuation byte such as 0x80, or a lead of 0xF8 and
    // above, gives 1.
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

// The code point of the sequence at [begin, begin + n); -1 when broken.
int32_t CodePoint(const std::string& text, size_t begin, size_t n) {
    if (n == 1) return static_cast<unsigned char>(text[begin]) < 0x80 ? text[begin] : -1;
    // The mask keeps the payload bits of the lead: 0x1F, 0x0F or 0x07 for n of 2, 3 or 4. E3 80 80
    // starts with 3, and two shifts by 6 make it 0x3000.
    int32_t value = static_cast<unsigned char>(text[begin]) & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[begin + i]);
        if ((c & 0xC0) != 0x80) return -1;
        value = (value << 6) | (c & 0x3F);
    }
    return value;
}

bool IsSpaceAt(const std::string& text, size_t begin, size_t n) {
    if (n == 1) {
        const unsigned char c = static_cast<unsigned char>(text[begin]);
        // The bound comes first so that a lone byte of 0x80 or more never counts as white space,
        // whatever the locale says.
        return c < 0x80 && std::isspace(c) != 0;
    }
    const int32_t point = CodePoint(text, begin, n);
    return point > 0 && std::iswspace(static_cast<wint_t>(point)) != 0;
}

}  // namespace

ODFSBridgeImpl::ODFSBridgeImpl(std::optional<CloudTransport> transport) : transport_(std::move(transport)) {}

ODFSBridgeImpl::~ODFSBridgeImpl() = default;

void ODFSBridgeImpl::Install() {
    // The maker ignores its arguments and gives no transport, so an installed bridge uses the
    // agent's.
    SetCloudBridgeMaker(StorageType::OneDrive, [](const std::string&, const FSBridgeParams&) -> FSBridge {
        return std::make_shared<ODFSBridgeImpl>();
    });
}

std::string ODFSBridgeImpl::GetFileSystemType(const std::string&) const { return "OneDrive"; }

std::string ODFSBridgeImpl::TruncateName(const std::string& name, size_t) const {
    std::string out = name;
    // strchr also finds the terminating zero of its list, so a zero byte in the name has to be
    // excluded first.
    for (char& c : out)
        if (c != '\0' && std::strchr("#%*/:<>?\\|", c) != nullptr) c = '_';
    if (out.empty()) return out;
    // White space is judged per character: a byte of a multi-byte character
    // is never replaced on its own, so the name stays valid UTF-8. A white
    // space character of several bytes becomes one "_".
    const size_t last = [&] {
        // Steps back over at most three continuation bytes to find the lead. For "a" followed by
        // E3 80 80 it stops at 1, and the length 3 fits the end exactly; if it does not fit, the
        // last byte is judged alone.
        size_t i = out.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(out[i]) & 0xC0) == 0x80 && out.size() - i < 4) --i;
        return SequenceLength(static_cast<unsigned char>(out[i])) == out.size() - i ? i : out.size() - 1;
    }();
    if (IsSpaceAt(out, last, out.size() - last)) out.replace(last, out.size() - last, "_");
    // Measured after the end was replaced, which may have shortened the name. A name of one space
    // is already "_" here and is not replaced twice.
    const size_t first = std::min(SequenceLength(static_cast<unsigned char>(out[0])), out.size());
    if (IsSpaceAt(out, 0, first)) out.replace(0, first, "_");
    return out;
}

bool ODFSBridgeImpl::CreateFolder(const std::string& path, ErrorInfo* error) const {
    CloudPathT<std::string> cloud(path, false);
    const std::string itemPath(cloud.GetPath());
    if (itemPath.empty()) return true;
    size_t end = 0;
    do {
        // For "a/b/c" the prefixes are "a", "a/b" and then the whole path, as substr takes npos
        // for the rest. The search starts at 1, so a leading slash makes no empty level.
        end = itemPath.find('/', end + 1);
        cloud.SetPath(itemPath.substr(0, end));
        const std::shared_ptr<SyncHandle> folder = OpenHandle(cloud.GetURL(), FT_DIRECTORY);
        if (!folder->Create()) {
            if (error != nullptr) *error = folder->GetLastError();
            return false;
        }
    } while (end != std::string::npos);
    return true;
}

bool ODFSBridgeImpl::Rename(const std::string& from, const std::string& to, ErrorInfo* error) const {
    const CloudPathT<std::string> source(from, false);
    CloudPathT<std::string> destination(to, false);
    const std::string target(destination.GetPath());
    const size_t slash = target.rfind('/');
    // "docs/a.txt" splits into "docs" and "a.txt". Without a slash the parent stays empty: no
    // folder is made, and the move names "/" instead.
    const std::string parent = slash == std::string::npos ? std::string() : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (!parent.empty()) {
        destination.SetPath(parent);
        if (!CreateFolder(destination.GetURL(), error)) return false;
    }
    const auto connection =
        std::make_shared<ODConnection>(source, transport_ ? *transport_ : CloudTransport::Agent());
    auto move = std::make_shared<ODMoveDriveItemRequest>(std::string(source.GetPath()),
                                                         parent.empty() ? std::string("/") : parent, name);
    connection->Request(move);
    if (move->response.IsError()) {
        if (error != nullptr) *error = move->response.error;
        return false;
    }
    return true;
}

std::shared_ptr<SyncHandle> ODFSBridgeImpl::OpenHandle(const std::string& path, FileType type) const {
    switch (type) {
        case FT_FILE:
        case FT_EMPTY_FILE: return std::make_shared<ODFileHandle>(path, transport_);
        case FT_DIRECTORY: return std::make_shared<ODFolderHandle>(path, transport_);
        default: break;
    }
    // No return follows, so this call must not come back.
    AssertFailed(QS_ASSERT_SOURCE("cloud/od/ODFSBridgeImpl"), __LINE__, kAssertCode);
}

SyncFileInfo ODFSBridgeImpl::GetFileInfo(const std::string& path, uint32_t) const {
    return SyncFileInfo(std::make_shared<ODFileInfoImpl>(path, transport_));
}

SyncFileInfo ODFSBridgeImpl::GetFileInfoForEntry(const std::string& folderPath, const DirectoryEntry& entry) const {
    const ODDriveItemInfo* record = ODDirectoryEnumImpl::RecordOf(entry);
    // An entry that carries no OneDrive record gives an invalid info; no lookup by path is tried
    // in its place.
    if (record == nullptr) return SyncFileInfo::MakeInvalid();
    return SyncFileInfo(std::make_shared<ODFileInfoImpl>(folderPath, *record));
}

SyncFileInfo ODFSBridgeImpl::GetFileInfoForHandle(const std::shared_ptr<SyncHandle>& handle) const {
    return GetFileInfo(handle->GetPath(), 0);
}

SyncDirectoryEnum ODFSBridgeImpl::OpenDirectoryEnum(const std::string& path) const {
    return SyncDirectoryEnum::Create(std::make_shared<ODDirectoryEnumImpl>(path, transport_));
}
