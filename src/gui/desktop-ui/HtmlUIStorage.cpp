#include "gui/desktop-ui/HtmlUIStorage.h"

#include <string_view>

#include "util/SyncPlatformApi.h"
#include "util/archive/ZipArchive.h"
#include "util/memory/ByteVector.h"
#include "util/memory/DataSource.h"
#include "util/print/LogPrint.h"

namespace {

constexpr char kBundleName[] = "webui.zip";
constexpr char kSchemePrefix[] = "trovelui://sync/";

// A ".." component would let a page name reach outside the UI folder.
bool HasParentComponent(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

std::string CollapseSlashes(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out.push_back(c);
    }
    return out;
}

}  // namespace

HtmlUIStorage* HtmlUIStorage::GetInstance() {
    // Never destroyed: readers on other threads may outlive static destruction.
    static HtmlUIStorage* storage = new HtmlUIStorage();
    return storage;
}

HtmlUIStorage::HtmlUIStorage() = default;
HtmlUIStorage::~HtmlUIStorage() = default;

void HtmlUIStorage::SetUIPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    bundle_.reset();
    if (path.empty()) {
        ReportAssertFailure(QS_ASSERT_SOURCE("gui/desktop-ui/desktop/HtmlUIStorage"), 36, kAssertCode);
        // Taken as "/", it would serve the whole file system.
        mode_ = Mode::kNone;
        uiPath_.clear();
        return;
    }
    mode_ = Mode::kFolder;
    uiPath_ = path.back() == '/' ? path : path + "/";
}

void HtmlUIStorage::UseBundle() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        mode_ = Mode::kBundle;
        uiPath_.clear();
        bundle_.reset();
    }
    const std::string folder = PlatformApi::GetSyncBundle();
    if (folder.empty()) {
        LogPrint(LOG_UI, "UI: the program's resource folder is unknown, no \"%s\"", kBundleName);
        return;
    }
    auto reader = std::make_shared<ZipReader>();
    // A missing or broken file is logged by the reader, which stays closed.
    reader->Open(std::make_shared<FileData>(folder + "/" + kBundleName));
    if (reader->status != ZipReader::kOk) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (mode_ == Mode::kBundle) bundle_ = std::move(reader);
}

std::string HtmlUIStorage::GetURL(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!uiPath_.empty()) return uiPath_ + name;
    return kSchemePrefix + name;
}

int32_t HtmlUIStorage::ReadFile(const std::string& path, ByteVector& out) {
    Mode mode;
    std::string folder;
    std::shared_ptr<ZipReader> bundle;
    {
        std::lock_guard<std::mutex> guard(lock_);
        mode = mode_;
        folder = uiPath_;
        bundle = bundle_;
    }
    switch (mode) {
        case Mode::kNone:
            // Without a mode the path would be read relative to the working folder.
            return kFailed;
        case Mode::kBundle: {
            if (!bundle) return kNotFound;
            const std::string_view name = !path.empty() && path[0] == '/' ? std::string_view(path).substr(1) : path;
            // Folder entries hold no page; names match with their case.
            if (name.empty() || name.back() == '/') return kNotFound;
            if (bundle->ReadFile(path, out, true)) return kRead;
            // Not in the archive, or another case.
            return bundle->status == ZipReader::kNotFound ? kNotFound : kFailed;
        }
        case Mode::kFolder: {
            if (HasParentComponent(path)) return kNotFound;
            FileData file(CollapseSlashes(folder + path));
            if (file.GetError() != FileData::kOk) return kFailed;
            out.assign(file.GetData(), file.GetData() + file.GetSize());
            return kRead;
        }
    }
    return kFailed;
}

bool HtmlUIStorage::GetFile(const std::string& path, ByteVector& out) { return ReadFile(path, out) == kRead; }
