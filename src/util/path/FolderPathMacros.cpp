#include "util/path/FolderPathMacros.h"

#include <atomic>

#include "util/path/PathVector.h"
#include "util/path/AbsPathVector.h"
#include "util/path/CloudPrefix.h"
#include "util/SyncPlatformApi.h"
#include "util/string/StringHelpers.h"
#include "util/string/strfmt.h"

namespace {

constexpr char kHomeMacro[] = "%HOME%";
constexpr char kDownloadsMacro[] = "%DOWNLOADS%";
constexpr char kFoldersStorageMacro[] = "%FOLDERS_STORAGE%";
constexpr char kUserProfileMacro[] = "%USERPROFILE%";
constexpr int kMaxExpansionPasses = 16;

std::atomic<PathMacroSettingReader> g_settingReader{nullptr};

std::string ReadSetting(PathMacroSetting setting) {
    const PathMacroSettingReader reader = g_settingReader.load(std::memory_order_acquire);
    return reader ? reader(setting) : std::string();
}

// The setting when it is set, else the platform's folder.
template <class Fallback>
std::string SettingOr(PathMacroSetting setting, Fallback fallback) {
    std::string value = ReadSetting(setting);
    return value.empty() ? fallback() : value;
}

struct FixedFolders {
    std::string home;
    std::string downloads;
};

// Later changes of the two settings do not reach these on purpose: folders
// already built from them keep meaning the same place.
const FixedFolders& GetFixedFolders() {
    static const FixedFolders folders{
        SettingOr(PathMacroSetting::HomeFolderPath,
                  [] { return PlatformApi::GetHomeFolder(PlatformApi::kHomeFolderHome); }),
        SettingOr(PathMacroSetting::DownloadsFolderPath, [] { return PlatformApi::GetDownloadsFolder(); }),
    };
    return folders;
}

std::string UserProfileFolder() {
    return SettingOr(PathMacroSetting::UserProfileFolderPath,
                     [] { return PlatformApi::GetHomeFolder(PlatformApi::kHomeFolderUserProfile); });
}

bool IsCloudPath(const std::string& path) { return HasCloudPathPrefix(path.data(), path.size()); }

}  // namespace

void SetPathMacroSettingReader(PathMacroSettingReader reader) {
    g_settingReader.store(reader, std::memory_order_release);
}

PathMacroMap BuildPathMacroTable(const PathMacroMap& callerMacros) {
    const FixedFolders& fixed = GetFixedFolders();
    PathMacroMap table = callerMacros;
    table.emplace(kHomeMacro, fixed.home);
    table.emplace(kDownloadsMacro, fixed.downloads);
    table.emplace(kFoldersStorageMacro, ReadSetting(PathMacroSetting::FoldersStoragePath));
    table.insert_or_assign(kUserProfileMacro, UserProfileFolder());
    return table;
}

PathMacroMap MakeUserProfileMacroMap() { return PathMacroMap{{kUserProfileMacro, UserProfileFolder()}}; }

namespace {

std::vector<std::string> UndefinedMacrosOf(const std::string& pathTemplate, const PathMacroMap& table) {
    std::vector<std::string> undefined;
    for (const auto& [name, value] : table) {
        if (value.empty() && pathTemplate.find(name) != std::string::npos) undefined.push_back(name);
    }
    return undefined;
}

std::string ExpandWithTable(const std::string& pathTemplate, const PathMacroMap& table) {
    std::string result = pathTemplate;
    // One occurrence per macro and pass: values holding macros expand in a
    // later pass, and a value holding its own name stops at the pass limit.
    bool replaced = true;
    for (int pass = 0; pass < kMaxExpansionPasses && replaced; ++pass) {
        replaced = false;
        for (const auto& [name, value] : table) {
            if (name == "/" && IsCloudPath(result)) continue;
            if (ReplaceFirst(result, name, value, 0)) replaced = true;
        }
    }
    if (IsCloudPath(result) || result == kUserDefinedPathMacro) return result;
    return MakeAbsolutePathVector(result, 0).GetPath();
}

}  // namespace

std::vector<std::string> FindUndefinedMacros(const std::string& pathTemplate, const PathMacroMap& callerMacros) {
    return UndefinedMacrosOf(pathTemplate, BuildPathMacroTable(callerMacros));
}

std::string ExpandPathMacros(const std::string& pathTemplate, const PathMacroMap& callerMacros) {
    return ExpandWithTable(pathTemplate, BuildPathMacroTable(callerMacros));
}

std::pair<std::string, std::string> BuildFolderPath(const std::string& pathTemplate,
                                                    const PathMacroMap& callerMacros) {
    // Every folder of a console policy asks twice on each application, most
    // with a plain path. Every built-in name holds '%': a template without
    // one and without a caller's name has nothing to expand, and needs no
    // table. The fixed folders are still fixed at the first use.
    if (pathTemplate.find('%') == std::string::npos) {
        bool plain = true;
        for (const auto& [name, value] : callerMacros)
            if (pathTemplate.find(name) != std::string::npos) plain = false;
        if (plain) {
            (void)GetFixedFolders();
            if (IsCloudPath(pathTemplate)) return {pathTemplate, std::string()};
            return {MakeAbsolutePathVector(pathTemplate, 0).GetPath(), std::string()};
        }
    }
    // Otherwise one table for the whole expansion.
    const PathMacroMap table = BuildPathMacroTable(callerMacros);
    const std::vector<std::string> undefined = UndefinedMacrosOf(pathTemplate, table);
    if (undefined.empty()) return {ExpandWithTable(pathTemplate, table), std::string()};
    if (undefined.size() == 1 && undefined[0] == kFoldersStorageMacro) {
        return {pathTemplate,
                "Default folder location is not yet selected on the Agent, undefined path macro %FOLDERS_STORAGE%"};
    }
    std::string names;
    for (const std::string& name : undefined) {
        if (!names.empty()) names += ", ";
        names += name;
    }
    return {pathTemplate, StrFormat("Cannot build folder path, undefined path macro: %s", names.c_str())};
}

bool PlatformApiConstantTrue() { return true; }
