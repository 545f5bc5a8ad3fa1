#pragma once
// Building conflict names: the base of a name, a conflict suffix and its
// extension, cut to the storage's name length so that suffix and extension
// survive.
//
// Threads: pure functions of their arguments; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace conflict_name {

struct NameParts {
    std::string_view base;
    // Empty for a name without "." and for one ending in ".".
    std::string_view extension;
};

// The extension follows the last "." (never past a "/"); a name ending in
// "." keeps its whole text as the base.
NameParts Split(std::string_view name);

// numbered: " (counter + 1)"; otherwise ".Conflict", then ".Conflict1" ...
std::string Suffix(int32_t counter, bool numbered);

// maxName 0: no cut.
std::string Make(std::string_view name, int32_t counter, bool numbered, size_t maxName);

}  // namespace conflict_name
