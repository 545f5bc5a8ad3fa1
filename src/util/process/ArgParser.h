#pragma once
// Long-option command-line parser: "--name" words followed by their values,
// looked up by name without regard to ASCII case. With a table of known
// options the parser also rejects unknown options and stray words; values
// are never interpreted here.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <type_traits>

#include "util/memory/GrowArray.h"

// One known option in a caller-owned table.
struct ArgDef {
    std::string name;         // without the dashes
    std::string placeholder;  // "<path>", ...; empty for options without a value
    std::string description;
    std::function<bool()> visible;  // whether the help printer lists it

    // A null text leaves its field empty. The plain-flag forms take exactly a
    // bool, so a lambda or a pointer cannot slip into them by conversion.
    template <class B, std::enable_if_t<std::is_same_v<B, bool>, int> = 0>
    ArgDef(const char* name, const char* description, B visible)
        : ArgDef(name, nullptr, description, Constant(visible)) {}
    template <class B, std::enable_if_t<std::is_same_v<B, bool>, int> = 0>
    ArgDef(const char* name, const char* placeholder, const char* description, B visible)
        : ArgDef(name, placeholder, description, Constant(visible)) {}
    ArgDef(const char* name, const char* description, std::function<bool()> visible);
    ArgDef(const char* name, const char* placeholder, const char* description, std::function<bool()> visible);
    ArgDef(const ArgDef& other);
    ~ArgDef();

private:
    static std::function<bool()> Constant(bool value);
};

// One option occurrence (or the positional words when there is no option).
struct ArgGroup {
    const char* const* argv;  // the parsed vector; not copied
    uint32_t start;           // index of the option word (positional: first word)
    int32_t count;            // option word plus values (positional: values only)
    const char* name;         // just past the dashes (positional: "")
    ArgGroup* next;           // the group parsed before this one
    uint32_t named;           // 1 option, 0 positional
    bool used;                // a lookup returned it

    // The i-th value after the option word (positional: the i-th word).
    const char* Value(int32_t i) const { return argv[start + named + static_cast<uint32_t>(i)]; }
    int32_t ValueCount() const { return count - static_cast<int32_t>(named); }
};

// At least three characters and beginning with "--".
bool IsOptionWord(const char* word);

class ArgParser {
public:
    // defs may be null; defCount 0 turns validation off.
    ArgParser(const ArgDef* defs, int32_t defCount);
    ArgParser(const ArgParser&) = delete;
    ArgParser& operator=(const ArgParser&) = delete;
    ~ArgParser();

    // False when the table rejected a word; the messages are then in Error().
    // argv must outlive the parser's groups.
    bool Parse(int argc, const char* const* argv);
    // The last occurrence of the option, or null.
    ArgGroup* Find(const char* name);
    // Every occurrence, in command-line order.
    std::deque<ArgGroup*> FindAll(const char* name);
    // Drops the last occurrence; false when there is none.
    bool Remove(const char* name);
    // "name\tdescription\n" per definition, in table order.
    std::string HelpText() const;
    // Every word of every group in command-line order, each after one blank.
    std::string JoinArguments() const;
    void Clear();

    int32_t GroupCount() const { return groupCount; }
    ArgGroup* Head() const { return head; }
    uint64_t ErrorCount() const { return errors.size(); }
    // Messages in order of appearance; the caller prints each with a line break.
    const char* Error(uint64_t i) const { return errors[i]; }

private:
    void PushGroup(const char* const* argv, uint32_t start, int32_t count, const char* name, uint32_t named);
    void AddError(const char* fmt, const char* a, const char* b);

    const ArgDef* defs;
    int32_t defCount;
    ArgGroup* head = nullptr;
    int32_t groupCount = 0;
    GrowArrayOf<char*> errors;  // heap texts from the C allocator
};
