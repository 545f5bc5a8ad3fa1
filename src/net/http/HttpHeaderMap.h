#pragma once
// The header fields of one HTTP message: names compare without letter case,
// so a message never carries the same field twice; a second value for a name
// replaces the first. Fields keep the order in which they were first set,
// which is the order a writer sends them in.
//
// Threads: a value owned by one message, used by one thread at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// djb2 over the name with 'A' to 'Z' folded to lower case.
uint32_t HttpHeaderNameHash(std::string_view name);
bool HttpHeaderNameEquals(std::string_view a, std::string_view b);

class HttpHeaderMap {
public:
    struct Field {
        std::string name;
        std::string value;
        uint32_t hash = 0;
    };
    using const_iterator = std::vector<Field>::const_iterator;

    // Replaces the value of a field of that name (any letter case; the first
    // spelling stays), else appends the field.
    void Set(std::string_view name, std::string_view value);
    // Null when absent; no copy of the name is made.
    const std::string* Find(std::string_view name) const;
    bool Contains(std::string_view name) const { return Find(name) != nullptr; }
    void Remove(std::string_view name);
    void Clear() { fields_.clear(); }

    size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    const_iterator begin() const { return fields_.begin(); }
    const_iterator end() const { return fields_.end(); }

private:
    // A handful of fields per message: a scan over stored hashes beats a
    // node-based table and keeps the sending order.
    std::vector<Field> fields_;
};
