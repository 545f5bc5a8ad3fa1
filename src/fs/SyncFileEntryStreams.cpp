// Where a download is written before it is moved into place, and where a
// stream whose content lives in a file of its own is kept.

#include <string>
#include <typeinfo>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/BaseHash.h"
#include "crypto/Sha1.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/posix/LocalFS.h"
#include "util/memory/ByteVector.h"
#include "util/path/PathVector.h"
#include "util/string/strfmt.h"

namespace {

constexpr std::string_view kPartialSuffix = ".!sync";
constexpr std::string_view kStreamFileSuffix = ".qvma";
constexpr std::string_view kStreamsFolder = "Streams";
constexpr uint64_t kDefaultMaxPath = 1024;
constexpr uint64_t kDefaultMaxName = 255;

char ServiceSeparator(std::string_view path) { return !path.empty() && path[0] == '\\' ? '\\' : '/'; }

// parent, the separator its first byte asks for, child; a parent that is
// one separator alone counts as empty.
std::string JoinUnder(std::string_view parent, std::string_view child) {
    const char sep = ServiceSeparator(parent);
    std::string out(parent.size() == 1 && (parent[0] == '/' || parent[0] == '\\') ? std::string_view() : parent);
    out.push_back(sep);
    out.append(child);
    return out;
}

bool PlacesDownloadsInTarget(const ShareContext& ctx) {
    const TransferSettings::BaseVal* v =
        ctx.settings ? ctx.settings->GetEffective(tsid::fs_place_incomplete_downloads_in_target_dir) : nullptr;
    return v && v->GetType() == typeid(bool) && static_cast<const TransferSettings::TypedVal<bool>*>(v)->GetValue();
}

uint64_t MaxComponentLength(const ShareContext& ctx) {
    if (ctx.maxPathComponentLength != 0) return ctx.maxPathComponentLength;
    const TransferSettings::BaseVal* v =
        ctx.settings ? ctx.settings->GetEffective(tsid::fs_max_path_component_length) : nullptr;
    if (v && v->GetType() == typeid(int)) {
        const int set = static_cast<const TransferSettings::TypedVal<int>*>(v)->GetValue();
        if (set > 0) return static_cast<uint64_t>(set);
    }
    return ctx.bridge ? ctx.bridge->GetMaxNameLength() : kDefaultMaxName;
}

}  // namespace

std::string SyncFileEntry::GetDownloadFilePath(const ShareContext& ctx) const {
    if (HasFlag(streamInFile)) {
        std::string path = GetStreamFilePath(ctx);
        return path.empty() ? path : path.append(kStreamFileSuffix);
    }
    return GetPartialFilePath(ctx, kPartialSuffix);
}

std::string SyncFileEntry::GetPartialFilePath(const ShareContext& ctx, std::string_view suffix) const {
    if (HasAbsoluteNameOnDisk() || ctx.syncFolderPath.empty()) return GetPartialPathInPlace(ctx, suffix);
    if (GetType() != FT_STREAM && PlacesDownloadsInTarget(ctx)) return GetPartialPathInPlace(ctx, suffix);
    return JoinUnder(ctx.syncFolderPath, GetPathHashHex().append(suffix));
}

std::string SyncFileEntry::GetPartialPathInPlace(const ShareContext& ctx, std::string_view suffix) const {
    const char delimiter = PathDelimiter();
    std::string result;
    if (GetType() == FT_STREAM) {
        // Beside the file: "<file>.<stream><suffix>".
        PathVectorT<std::string> path(GetFullPath(), delimiter);
        if (path.size() >= 2) {
            path.pop_back();
            std::string name(path.back());
            name.push_back('.');
            name.append(GetName());
            name.append(suffix);
            path.ReplaceLast(name);
            result = path.GetPath();
        } else {
            result = GetFullPath().append(suffix);
        }
    } else {
        result = GetFullPath().append(suffix);
    }

    const uint64_t maxPath = ctx.bridge ? ctx.bridge->GetMaxPathLength() : kDefaultMaxPath;
    const uint64_t maxName = MaxComponentLength(ctx);
    const size_t slash = result.rfind('/');
    const size_t lastLength = slash == std::string::npos ? result.size() : result.size() - slash - 1;
    if (result.size() <= maxPath && (result.size() <= maxName || lastLength <= maxName)) return result;

    // Too long a name: shorten it, keeping the suffix.
    PathVectorT<std::string> path(result, delimiter);
    if (path.empty()) return result;
    const std::string name = LocalFS::TruncateName(std::string(path.back()), maxName, suffix.size());
    path.pop_back();
    return JoinUnder(path.GetPath(), name);
}

std::string SyncFileEntry::GetStreamFilePath(const ShareContext& ctx) const {
    const std::string& sync = ctx.syncFolderPath;
    // Without the folder's own data folder there is no place for streams;
    // joining under nothing would point at the file system's root.
    if (sync.empty()) return std::string();
    const char sep = ServiceSeparator(sync);
    std::string tail(kStreamsFolder);
    tail.push_back(sep);
    tail.append(GetStreamDirName(PathDelimiter()));
    return JoinUnder(sync, tail);
}

std::string SyncFileEntry::GetStreamDirName(char delimiter) const {
    const ByteVector hash = GetHash();
    if (hash.empty()) return std::string();
    std::string name = StrFormat("%02X", static_cast<unsigned>(hash.data()[0]));
    name.push_back(delimiter);
    name.append(hash.ToString());
    return name;
}

ByteVector SyncFileEntry::GetPathHash() const {
    std::unique_ptr<BaseHash> sha1 = Sha1Factory();
    const uint8_t zero = 0;
    const auto feed = [&](std::string_view name) {
        sha1->Update(name.data(), name.size());
        sha1->Update(&zero, 1);
    };
    if (IsInTree()) {
        for (const SyncFileEntry* e : PathFromTop()) feed(e->GetName());
    } else {
        for (std::string_view name : GetRootRecordComponents()) feed(name);
    }
    ByteVector digest;
    digest.resize(sha1->DigestSize());
    sha1->Final(digest.data(), digest.size());
    return digest;
}

std::string SyncFileEntry::GetPathHashHex() const { return GetPathHash().ToString(); }

void SyncFileEntry::SetStreamInFile(bool value) {
    if (HasFlag(streamInFile) == value) return;
    SetFlag(streamInFile, value);
    SetModified(true, false);
}
