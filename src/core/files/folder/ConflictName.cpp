/*
 * Builds a conflict name by splitting the name at its last dot, placing the suffix between base
 * and extension and, where a limit is given, cutting the result. With counter 0, report.txt
 * becomes report.Conflict.txt, or report (1).txt when numbered.
 */
#include "core/files/folder/ConflictName.h"

#include "fs/posix/LocalFS.h"
#include "util/string/strfmt.h"

namespace conflict_name {

NameParts Split(std::string_view name) {
    for (size_t i = name.size(); i > 0; --i) {
        const char c = name[i - 1];
        if (c == '/') break;
        if (c != '.') continue;
        const std::string_view extension = name.substr(i);
        if (extension.empty()) return {name, {}};
        return {name.substr(0, i - 1), extension};
    }
    return {name, {}};
}

std::string Suffix(int32_t counter, bool numbered) {
    if (numbered) return StrFormat(" (%d)", counter + 1);
    if (counter == 0) return ".Conflict";
    return StrFormat(".Conflict%d", counter);
}

std::string Make(std::string_view name, int32_t counter, bool numbered, size_t maxName) {
    const NameParts parts = Split(name);
    const std::string suffix = Suffix(counter, numbered);
    std::string result(parts.base);
    result += suffix;
    if (!parts.extension.empty()) {
        result.push_back('.');
        result.append(parts.extension);
    }
    if (maxName == 0) return result;
    // The last argument is the length of the tail to keep: for .Conflict and txt it is 9 + 3 + 1 =
    // 13, the 1 being the dot.
    return LocalFS::TruncateName(result, maxName, suffix.size() + parts.extension.size() + 1);
}

}  // namespace conflict_name
