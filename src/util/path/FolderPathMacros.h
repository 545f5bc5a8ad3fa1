#pragma once
// Folder path macros such as "%HOME%" or "%FOLDERS_STORAGE%" in folder paths
// from the console, the configuration file or the user interface: the macro
// table, the undefined macros of a template, expansion into a normalised
// path, and a folder path with an error text naming undefined macros.
// Safe on any thread.

#include <map>
#include <string>
#include <utility>
#include <vector>

// Macro name -> value, ordered by the names' bytes. An empty value is an
// undefined macro.
using PathMacroMap = std::map<std::string, std::string>;

// The settings the macros read (path texts; empty while unset).
enum class PathMacroSetting {
    HomeFolderPath,         // home_folder_path
    DownloadsFolderPath,    // downloads_folder_path
    FoldersStoragePath,     // folders_storage_path
    UserProfileFolderPath,  // user_profile_folder_path
};
// The settings layer installs its reader at start-up; without one every
// setting reads as unset. Called without a lock, from any thread.
using PathMacroSettingReader = std::string (*)(PathMacroSetting setting);
void SetPathMacroSettingReader(PathMacroSettingReader reader);

// A path the user still has to choose; expands to itself.
inline constexpr char kUserDefinedPathMacro[] = "%USERDEFINED%";

// The caller's macros plus "%HOME%", "%DOWNLOADS%" and "%FOLDERS_STORAGE%"
// where the caller has none, and "%USERPROFILE%" always. "%HOME%" and
// "%DOWNLOADS%" are fixed at their first use in the process.
PathMacroMap BuildPathMacroTable(const PathMacroMap& callerMacros = {});
// Only "%USERPROFILE%" with its built-in value.
PathMacroMap MakeUserProfileMacroMap();
// The undefined macros of the table that occur in the template, in table order.
std::vector<std::string> FindUndefinedMacros(const std::string& pathTemplate, const PathMacroMap& callerMacros = {});
// Replaces macros in passes over the table (the first occurrence of each per
// pass, at most 16 passes), then makes the result an absolute normalised
// path, unless it begins with "cloud:" or is "%USERDEFINED%".
std::string ExpandPathMacros(const std::string& pathTemplate, const PathMacroMap& callerMacros = {});
// (expanded path, "") when no macro of the template is undefined; otherwise
// (the template unchanged, an error text naming the undefined macros).
std::pair<std::string, std::string> BuildFolderPath(const std::string& pathTemplate,
                                                    const PathMacroMap& callerMacros = {});

// On-demand folders live on a user-space file-system volume here.
bool PlatformApiConstantTrue();
