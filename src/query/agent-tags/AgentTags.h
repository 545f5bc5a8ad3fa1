#pragma once
// The agent's tags: name/value pairs from the management console's policy,
// the local API or the stored core state. The core owns the one set of the
// process; transfers refer to it in their tag conditions.
//
// Threads: no lock of its own. The core's set is read and changed on the core
// thread or under the core lock, which callers from other threads take first.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>

class BencodedDict;
class BencodedList;
class BencodeWriter;

struct AgentTag {
    std::string name;
    std::string value;
    // Unix seconds the value was set; 0 when not set.
    int64_t modified = 0;

    // The modified time takes no part.
    bool operator==(const AgentTag& other) const { return name == other.name && value == other.value; }
    // Absent when the dictionary has no (or an empty) "name".
    static std::optional<AgentTag> Parse(const BencodedDict& dict);
};

struct AgentTagNameLess {
    bool operator()(const AgentTag& a, const AgentTag& b) const { return std::strcmp(a.name.c_str(), b.name.c_str()) < 0; }
};

class AgentTags {
public:
    using Set = std::set<AgentTag, AgentTagNameLess>;

    // Absent when an element is not a dictionary or has no name; no partial set.
    static std::optional<AgentTags> Parse(const BencodedList& list);
    // One {"name", "value", "modified"} dictionary per tag, in name order.
    BencodedList ToBencodedList() const;
    // The key "tags" and the list, as the core state file holds them.
    bool WriteState(BencodeWriter& out) const;

    // An equal tag (name and value) stays with its own modified time.
    void SetTag(AgentTag tag);
    // Merges the other set in; tags it does not name stay. A modified time of
    // 0 is stamped with the core's wall clock.
    void Update(const AgentTags& other);
    // Takes the other set's tags over; it is left empty.
    void Replace(AgentTags&& other);

    bool operator==(const AgentTags& other) const;
    bool operator!=(const AgentTags& other) const { return !(*this == other); }

    // The tag of exactly this name; when there is none, a static tag with an
    // empty name (and a log line).
    const AgentTag& GetTag(const char* name, size_t length) const;
    size_t Count() const { return tags_.size(); }
    const Set& Tags() const { return tags_; }

private:
    std::string ToJson() const;

    Set tags_;
};
