#include "util/threads/CoTask.h"

#include "util/print/LogPrint.h"

namespace CoTask {

PromiseBase::~PromiseBase() {
    // A frame destroyed while awaiting takes its nested tasks with it.
    if (child != nullptr) std::exchange(child, nullptr)->self.destroy();
}

// Logged under the core's source name, where the logs have always shown it.
void PromiseBase::UnhandledException() { AssertFailed(QS_ASSERT_SOURCE("core/CoTask"), 31, kAssertCode); }

bool ResumeInnermost(PromiseBase& frame) {
    if (frame.child == nullptr) {
        if (frame.Finished()) return false;
        frame.self.resume();
        return !frame.Finished();
    }
    if (ResumeInnermost(*frame.child)) return true;
    PromiseBase* finished = std::exchange(frame.child, nullptr);
    bool running = false;
    if (!frame.Finished()) {
        frame.self.resume();
        running = !frame.Finished();
    }
    finished->self.destroy();
    return running;
}

}  // namespace CoTask

namespace CoUtil {

Scheduler& Scheduler::GetDefault() {
    static Scheduler scheduler{0, 0};
    return scheduler;
}

}  // namespace CoUtil
