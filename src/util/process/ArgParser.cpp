#include "util/process/ArgParser.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "util/string/strfmt.h"

namespace {

std::string TextOrEmpty(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

std::function<bool()> ArgDef::Constant(bool value) {
    return [value] { return value; };
}

ArgDef::ArgDef(const char* n, const char* d, std::function<bool()> v)
    : name(TextOrEmpty(n)), description(TextOrEmpty(d)), visible(std::move(v)) {}

ArgDef::ArgDef(const char* n, const char* p, const char* d, std::function<bool()> v)
    : name(TextOrEmpty(n)), placeholder(TextOrEmpty(p)), description(TextOrEmpty(d)), visible(std::move(v)) {}

ArgDef::ArgDef(const ArgDef& other) = default;

ArgDef::~ArgDef() = default;

bool IsOptionWord(const char* word) {
    return word && word[0] == '-' && word[1] == '-' && word[2] != '\0';
}

ArgParser::ArgParser(const ArgDef* d, int32_t n) : defs(d), defCount(d ? n : 0) {}

ArgParser::~ArgParser() { Clear(); }

void ArgParser::Clear() {
    while (head) {
        ArgGroup* next = head->next;
        delete head;
        head = next;
    }
    groupCount = 0;
    for (char* e : errors) std::free(e);
    errors.Free();
}

void ArgParser::PushGroup(const char* const* argv, uint32_t start, int32_t count, const char* name, uint32_t named) {
    head = new ArgGroup{argv, start, count, name, head, named, false};
    ++groupCount;
}

void ArgParser::AddError(const char* fmt, const char* a, const char* b) {
    errors.Append(StrFormatAlloc(fmt, a, b));
}

bool ArgParser::Parse(int argc, const char* const* argv) {
    Clear();
    if (!argv || argc < 0) argc = 0;

    if (defCount != 0 && argc >= 1) {
        // Once a known option has appeared, later plain words are its values.
        bool knownSeen = false;
        for (int i = 0; i < argc; ++i) {
            const char* word = argv[i] ? argv[i] : "";
            if (!IsOptionWord(word)) {
                if (i != 0 && !knownSeen) AddError("Can't accept '%s' as argument", word, nullptr);
                continue;
            }
            const char* text = word + 2;
            bool known = false;
            for (int32_t k = 0; k < defCount; ++k) {
                if (strcasecmp(text, defs[k].name.c_str()) == 0) {
                    known = true;
                    break;
                }
            }
            if (known) {
                knownSeen = true;
            } else {
                AddError("Can't accept '%s%s' as argument", "--", text);
            }
        }
        if (!errors.empty()) return false;
    }

    int j = 0;
    while (j < argc) {
        while (j < argc && !IsOptionWord(argv[j])) ++j;
        if (j >= argc) break;
        int v = 0;
        while (j + 1 + v < argc && !IsOptionWord(argv[j + 1 + v])) ++v;
        PushGroup(argv, static_cast<uint32_t>(j), v + 1, argv[j] + 2, 1);
        j += v + 1;
    }
    if (argc >= 2 && groupCount == 0) PushGroup(argv, 1, argc - 1, "", 0);
    return true;
}

ArgGroup* ArgParser::Find(const char* name) {
    if (!name) return nullptr;
    for (ArgGroup* g = head; g; g = g->next) {
        if (strcasecmp(g->name, name) == 0) {
            g->used = true;
            return g;
        }
    }
    return nullptr;
}

std::deque<ArgGroup*> ArgParser::FindAll(const char* name) {
    std::deque<ArgGroup*> found;
    if (!name) return found;
    for (ArgGroup* g = head; g; g = g->next) {
        if (strcasecmp(g->name, name) == 0) {
            g->used = true;
            found.push_front(g);
        }
    }
    return found;
}

bool ArgParser::Remove(const char* name) {
    if (!name) return false;
    for (ArgGroup** link = &head; *link; link = &(*link)->next) {
        ArgGroup* g = *link;
        if (strcasecmp(g->name, name) == 0) {
            *link = g->next;
            delete g;
            --groupCount;
            return true;
        }
    }
    return false;
}

std::string ArgParser::HelpText() const {
    std::string text;
    for (int32_t k = 0; k < defCount; ++k) {
        text += defs[k].name;
        text += '\t';
        text += defs[k].description;
        text += '\n';
    }
    return text;
}

std::string ArgParser::JoinArguments() const {
    std::vector<const ArgGroup*> order;
    order.reserve(static_cast<size_t>(groupCount > 0 ? groupCount : 0));
    for (const ArgGroup* g = head; g; g = g->next) order.push_back(g);
    std::string text;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const ArgGroup* g = *it;
        for (int32_t i = 0; i < g->count; ++i) {
            const char* word = g->argv[g->start + static_cast<uint32_t>(i)];
            text += ' ';
            if (word) text += word;
        }
    }
    return text;
}
