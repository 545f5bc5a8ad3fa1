#pragma once
// An object record kept in memory, for stand-in object stores in tests.
// Subclasses say how the record prints.

#include <optional>
#include <string>
#include <utility>

#include "fs/FSMetaImplBase.h"

namespace testsupport {

class MapFSMeta : public FSMetaImplBase {
public:
    MapFSMeta() = default;
    explicit MapFSMeta(Map map) : map_(std::move(map)) {}

    std::optional<std::string> Get(const std::string& key, bool) const override {
        const auto it = map_.find(key);
        return it == map_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    bool Set(const std::string& key, const std::string& value, bool) override {
        map_[key] = value;
        return true;
    }
    bool Remove(const std::string& key) override { return map_.erase(key) != 0; }
    const Map& GetMap() const override { return map_; }

protected:
    Map map_;
};

}  // namespace testsupport
