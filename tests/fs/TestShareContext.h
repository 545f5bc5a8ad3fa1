#pragma once
// Share contexts for the metadata and ACL tests, and a storage bridge that
// answers like an object store in the cloud (no ACLs, no file attributes).

#include <cstdint>
#include <memory>

#include "fs/FSBridge.h"
#include "fs/ShareContext.h"

namespace testsupport {

class ObjectStoreBridge : public FSBridgeImplFaulty {
public:
    bool IsCloud() const override { return true; }
    bool SupportsACL() const override { return false; }
    bool SupportsFileAttributes() const override { return false; }
};

// ACL modes over a bridge that holds POSIX ACLs itself (the local one) or
// one that does not.
inline std::shared_ptr<ShareContext> AclContext(uint32_t posixMode, uint32_t windowsMode,
                                                bool bridgeHoldsAcls = true) {
    auto ctx = std::make_shared<ShareContext>();
    ctx->posixAclMode = posixMode;
    ctx->windowsAclMode = windowsMode;
    ctx->bridge = bridgeHoldsAcls ? CreateFSBridgeForType(StorageType::Posix)
                                  : std::shared_ptr<FSBridgeImplBase>(std::make_shared<ObjectStoreBridge>());
    return ctx;
}

// No bridge; file hashes of the length; an empty ACL store when asked.
inline std::shared_ptr<ShareContext> MetaContext(uint64_t fileHashLength, bool withAclStore) {
    auto ctx = std::make_shared<ShareContext>();
    ctx->fileHashLength = fileHashLength;
    if (withAclStore) ctx->acls = std::make_shared<FSAclStorage>();
    return ctx;
}

}  // namespace testsupport
