#include "query/EntityQueryOperations.h"

#include <map>

namespace EntityQuery::detail {

const ResultPredicate* FindResultPredicate(const std::string& op) {
    // Filled once, on first use, and only read afterwards.
    static const std::map<std::string, ResultPredicate, std::less<>> table = {
        {"=", [](int r, int zero) { return r == zero; }},
        {"!=", [](int r, int zero) { return r != zero; }},
        {">", [](int r, int zero) { return r > zero; }},
        {">=", [](int r, int zero) { return r >= zero; }},
        {"<", [](int r, int zero) { return r < zero; }},
        {"<=", [](int r, int zero) { return r <= zero; }},
        {"IN", [](int r, int zero) { return r == zero; }},
        {"NOT IN", [](int r, int zero) { return r != zero; }},
        {"SUBSTRING", [](int r, int zero) { return r == zero; }},
    };
    auto it = table.find(op);
    return it == table.end() ? nullptr : &it->second;
}

std::string StringAt(const BencodedDict& dict, const char* key) {
    const BencEntity* value = dict.Get(key);
    return value && value->GetType() == BENC_STRING ? value->GetString() : std::string();
}

}  // namespace EntityQuery::detail
