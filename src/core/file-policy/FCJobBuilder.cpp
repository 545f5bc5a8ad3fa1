/*
 * Turns a filled builder into a queued job whose virtual methods forward to the builder's
 * callbacks. Queue picks how the job is bound, copies the builder into it and passes it to the
 * controller. From there StepState decides whether the job goes to a worker for Perform or
 * straight to Complete, and the destructor reports whether StepState was ever reached.
 */
#include "core/file-policy/FCJobBuilder.h"

#include <utility>

#include "core/BaseEntryJob.h"
#include "core/SyncFilesController.h"

namespace {

class TemplateJob final : public BaseEntryJob {
public:
    TemplateJob(const std::shared_ptr<SyncFilesController>& controller, const FCJobBuilder<NoContext>& builder,
                SyncFileEntry* entry)
        : BaseEntryJob(controller, entry), builder_(builder) {}
    TemplateJob(const std::shared_ptr<SyncFilesController>& controller, const FCJobBuilder<NoContext>& builder,
                PathVectorT<std::string> path)
        : BaseEntryJob(controller, std::move(path)), builder_(builder) {}
    TemplateJob(const std::shared_ptr<SyncFilesController>& controller, const FCJobBuilder<NoContext>& builder)
        : BaseEntryJob(controller), builder_(builder) {}

    ~TemplateJob() override {
        if (builder_.onDestroy) builder_.onDestroy(notRun_);
    }

    const char* GetName() override { return builder_.name != nullptr ? builder_.name : "AnonJob"; }
    // An empty perform callback raises bad_function_call.
    bool Perform() override {
        builder_.perform();
        return true;
    }
    bool Complete() override {
        if (builder_.complete) builder_.complete();
        return true;
    }
    int32_t GetQueueIndex() const override { return builder_.queueIndex; }
    int StepState() override {
        // Cleared before the callback is asked, so onDestroy gets false even when the state step
        // decides to do no work.
        notRun_ = false;
        if (builder_.stateStep) return builder_.stateStep();
        // Without a state step, an empty perform never reaches Perform. A state step that answers
        // kPerformOnWorker must come with a perform callback.
        return builder_.perform ? kPerformOnWorker : kCompleteNow;
    }
    void OnEntryResolved(SyncFileEntry* entry) override {
        if (builder_.entryResolved) builder_.entryResolved(entry);
    }

private:
    FCJobBuilder<NoContext> builder_;
    bool notRun_ = true;
};

}  // namespace

void FCJobBuilder<NoContext>::Queue(const std::shared_ptr<SyncFilesController>& controller,
                                    const QueueJobParams& params) const {
    std::unique_ptr<BaseEntryJob> job;
    // An entry wins over a path: with both set, the path is ignored.
    if (entry != nullptr) {
        job = std::make_unique<TemplateJob>(controller, *this, entry);
    } else if (!path.empty()) {
        job = std::make_unique<TemplateJob>(controller, *this, PathVectorT<std::string>(path, controller->GetDelimiter()));
    } else {
        job = std::make_unique<TemplateJob>(controller, *this);
    }
    if (targetPath.Size() > 0) job->SetTargetPath(targetPath);
    controller->QueueJob(job, params);
}
