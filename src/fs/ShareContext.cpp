#include "fs/ShareContext.h"

#include "core/settings/GlobalSettingsValues.h"
#include "fs/FSBridge.h"
#include "fs/acl/FSAcl.h"

namespace {

const std::shared_ptr<const std::string>& EmptyRootPath() {
    static const std::shared_ptr<const std::string> empty = std::make_shared<const std::string>();
    return empty;
}

}  // namespace

ShareContext::ShareContext() : rootPath_(EmptyRootPath()) {}

ShareContext::~ShareContext() = default;

void ShareContext::SetRootPath(const std::string& path) {
    rootPath_ = path.empty() ? EmptyRootPath() : std::make_shared<const std::string>(path);
}

bool ShareContext::UsesRemoteTimes() const {
    if (g_remoteTimes) return true;
    return bridge && !bridge->SupportsFileAttributes();
}

uint32_t ShareContext::GetRankFlag() const {
    if (!rankSource) return 0;
    // The rank source's second 32-bit member.
    uint32_t flag;
    __builtin_memcpy(&flag, static_cast<const uint8_t*>(rankSource) + sizeof(uint32_t), sizeof(flag));
    return flag;
}
