/*
 * Starts, paces and joins one worker thread; a reader taken on the socket list at construction is
 * given back once, by the ending loop or the destructor.
 */
#include "net/utp3/threads/Utp3Thread.h"

#include <algorithm>

#include "net/utp3/SharedSocketList.h"
#include "net/utp3/Utp3CtxEventHandler.h"

namespace Utp3 {

namespace {
constexpr int64_t kUtp3ThreadMinWaitUs = 1000;
}

ThreadBase::ThreadBase(SharedSocketList* list, TimeSource now, ICtxEventHandler* handler, WakePipe* channel)
    : list_(list), now_(std::move(now)), handler_(handler), channel_(channel != nullptr ? channel : &ownChannel_)
{
    if (list_ != nullptr) reader_ = list_->AddUser();
}

ThreadBase::~ThreadBase()
{
    ReleaseReader();
}

void ThreadBase::ReleaseReader()
{
    std::lock_guard<std::mutex> lock(readerMutex_);
    if (reader_ != nullptr) {
        list_->RemoveUser(reader_);
        reader_ = nullptr;
    }
}

void ThreadBase::Start()
{
    started_ = true;
    // The loop uses this record, so the record must stay until Join has returned.
    handle_ = handler_->StartThread([this] {
        Run();
        ReleaseReader();
    });
}

void ThreadBase::Join()
{
    if (handle_ == nullptr) return;
    handler_->JoinThread(handle_);
    handle_ = nullptr;
}

void ThreadBase::WaitUntil(int64_t deadline, bool hasDeadline, int64_t now)
{
    int timeoutMs = -1;
    // Microseconds become whole milliseconds, rounded down: 2700 left gives 2, a deadline already
    // past gives 1, and the cap keeps the value within int.
    if (hasDeadline)
        timeoutMs = static_cast<int>(std::min<int64_t>(std::max(deadline - now, kUtp3ThreadMinWaitUs) / 1000, 1 << 30));
    channel_->Wait(timeoutMs);
    // Whatever woke us, the pass is paced to at least 1 ms.
    while (now_() - now <= kUtp3ThreadMinWaitUs) channel_->Wait(1);
}

}  // namespace Utp3
