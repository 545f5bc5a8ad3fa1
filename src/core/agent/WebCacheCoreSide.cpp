#include "core/agent/WebCacheCoreSide.h"

#include <utility>

#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/base/SyncMessageThread.h"
#include "net/util/WebCache.h"

namespace {

class WebCacheCore final : public WebCache::CoreSide {
public:
    // Never run in place: a deletion must not overtake a listener change
    // posted before it. Refused (stopping), the task runs here under the
    // core lock: a session must still be freed.
    void PostToCoreThread(std::function<void()> task) override {
        if (SyncMessageThread::Exists() && SyncMessageThread::Get().PostTask(std::move(task))) return;
        if (task) {
            CoreLockGuard lock;
            task();
        }
    }
    void AddListener(SyncCoreListener* listener, const char* name) override {
        CoreServices::AddListener(CoreListener{listener, name});
    }
    void RemoveListener(SyncCoreListener* listener) override { CoreServices::RemoveListener(listener); }
};

WebCacheCore g_webCacheCore;

}  // namespace

namespace WebCacheCoreSide {

void Install() { WebCache::SetCoreSide(&g_webCacheCore); }

void Remove() { WebCache::SetCoreSide(nullptr); }

}  // namespace WebCacheCoreSide
