#include "core/files/policy/FCJobBuilder.h"

#include <type_traits>
#include <utility>

#include "core/files/folder/BaseEntryJob.h"
#include "core/files/controller/SyncFilesController.h"

namespace {

// Calls a builder's callback with the context, or without for NoContext.
template <class Context>
struct Call {
    template <class F, class... A>
    static auto Run(const F& f, Context& context, A&&... a) {
        return f(context, std::forward<A>(a)...);
    }
};

template <>
struct Call<NoContext> {
    template <class F, class... A>
    static auto Run(const F& f, NoContext& /*context*/, A&&... a) {
        return f(std::forward<A>(a)...);
    }
};

template <class Context>
class TemplateJob final : public BaseEntryJob {
public:
    using Builder = FCJobBuilder<Context>;

    template <class... Args>
    TemplateJob(SyncFilesController* fc, const Builder& builder, Args&&... args)
        : BaseEntryJob(fc, std::forward<Args>(args)...), builder_(builder) {}

    ~TemplateJob() override {
        if (builder_.onDestroy) Call<Context>::Run(builder_.onDestroy, context_, notSetUp_);
    }

    using BaseEntryJob::Complete;
    using BaseEntryJob::Perform;
    const char* GetName() override { return builder_.name != nullptr ? builder_.name : "AnonJob"; }
    FCPriority GetPriority() const override { return builder_.priority; }
    EntryJobState GetNextState(SyncFilesController* /*fc*/) override {
        notSetUp_ = false;
        if (builder_.prepare) return Call<Context>::Run(builder_.prepare, context_);
        return builder_.perform ? EntryJobState::PerformDisk : EntryJobState::Complete;
    }
    // An empty perform callback raises bad_function_call.
    bool Perform(SyncFilesController* /*fc*/) override {
        Call<Context>::Run(builder_.perform, context_);
        return true;
    }
    bool Complete(SyncFilesController* /*fc*/) override {
        if (builder_.complete) Call<Context>::Run(builder_.complete, context_);
        return true;
    }
    void OnEntryResolved(SyncFilesController* /*fc*/) override {
        if (builder_.onOutdated) Call<Context>::Run(builder_.onOutdated, context_);
    }

private:
    Builder builder_;
    Context context_ = ContextOf(builder_);
    bool notSetUp_ = true;

    static Context ContextOf(const Builder& b) {
        if constexpr (std::is_same_v<Context, NoContext>) {
            (void)b;
            return NoContext{};
        } else {
            return b.context;
        }
    }
};

template <class Context>
void QueueBuilt(const FCJobBuilder<Context>& builder, SyncFilesController* fc, const QueueJobParams& params) {
    std::unique_ptr<BaseEntryJob> job;
    if (builder.entry != nullptr) {
        job = std::make_unique<TemplateJob<Context>>(fc, builder, builder.entry);
    } else if (!builder.path.empty()) {
        job = std::make_unique<TemplateJob<Context>>(
            fc, builder, PathVectorT<std::string>(builder.path, fc->GetDelimiter()), FileEntryWeakPtr(), false);
    } else {
        job = std::make_unique<TemplateJob<Context>>(fc, builder);
    }
    if (!builder.lockPath.IsEmpty()) job->SetTargetPath(PathVectorT<std::string>(builder.lockPath));
    fc->QueueDefaultJob(std::move(job), params);
}

}  // namespace

template <class Context>
void FCJobBuilder<Context>::Queue(SyncFilesController* controller, const QueueJobParams& params) const {
    QueueBuilt(*this, controller, params);
}

void FCJobBuilder<NoContext>::Queue(SyncFilesController* controller, const QueueJobParams& params) const {
    QueueBuilt(*this, controller, params);
}

template class FCJobBuilder<std::string>;
template class FCJobBuilder<bool>;
