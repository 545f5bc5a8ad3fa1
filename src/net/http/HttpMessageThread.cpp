#include "net/http/HttpMessageThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "fs/CompletionQueue.h"
#include "util/threads/ThreadHelpers.h"

namespace {

constexpr int kHttpThreadPollMillis = 100;

}  // namespace

HttpMessageThread::HttpMessageThread(std::weak_ptr<WorkCompleter> completer) : completer_(std::move(completer)) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "thread constructor failed");
    try {
        thread_ = std::thread([this] { ThreadLoop(); });
    } catch (const std::system_error& e) {
        close(wakeFd_);
        throw std::system_error(e.code(), "thread constructor failed");
    }
}

HttpMessageThread::~HttpMessageThread() {
    Stop();
    close(wakeFd_);
}

void HttpMessageThread::Wake() {
    bool expected = false;
    if (!signalled_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
}

bool HttpMessageThread::PostTask(std::function<void()> task) {
    // Woken under the lock: once Stop has taken it, no poster still touches
    // this object, so the owner may destroy it right after Stop returns.
    std::lock_guard<std::mutex> hold(tasksMutex_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
    // A busy thread takes the task in its next pass without a wake-up.
    if (sleeping_) Wake();
    return true;
}

void HttpMessageThread::Stop() {
    {
        std::lock_guard<std::mutex> hold(tasksMutex_);
        if (!stopping_) {
            tasks_.push_back([this] { running_.store(false, std::memory_order_release); });
            stopping_ = true;
        }
    }
    Wake();
    if (thread_.joinable()) {
        if (std::this_thread::get_id() == thread_.get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

void HttpMessageThread::ThreadLoop() {
    threadId_.store(std::this_thread::get_id());
    SetCurrentThreadName("http");
    std::shared_ptr<WorkCompleter> completer = completer_.lock();
    uint32_t queueId = 0;
    if (completer) {
        queueId = completer->RegisterQueue([this] { Wake(); });
        queueId_.store(static_cast<int32_t>(queueId), std::memory_order_release);
    }
    std::vector<std::function<void()>> taken;
    while (running_.load(std::memory_order_acquire)) {
        {
            std::lock_guard<std::mutex> hold(tasksMutex_);
            taken.swap(tasks_);
            sleeping_ = taken.empty();
        }
        if (taken.empty()) {
            pollfd fd{wakeFd_, POLLIN, 0};
            const int wait = static_cast<int>(timers_.FineWaitMillis(FineThreadTimer::Now(), kHttpThreadPollMillis));
            if (poll(&fd, 1, wait) > 0) {
                uint64_t count;
                [[maybe_unused]] ssize_t got = read(wakeFd_, &count, sizeof count);
            }
            signalled_.store(false, std::memory_order_release);
        }
        for (auto& task : taken) task();
        while (!taken.empty()) taken.pop_back();
        timers_.TickFine();
        if (completer) completer->ProcessQueue(queueId);
    }
    if (completer) completer->UnregisterQueue(queueId);
    std::vector<std::function<void()>> left;
    {
        std::lock_guard<std::mutex> hold(tasksMutex_);
        left.swap(tasks_);
    }
}

HttpMsgThreadConfig::HttpMsgThreadConfig(std::weak_ptr<WorkCompleter> completer)
    : thread_(std::make_unique<HttpMessageThread>(std::move(completer))) {}

HttpMsgThreadConfig::~HttpMsgThreadConfig() {
    thread_->Stop();
    thread_.reset();
}

void HttpMsgThreadConfig::AddTimer(std::shared_ptr<ThreadTimer> timer) {
    // Timers belong to the thread's own list.
    if (thread_->IsCurrentThread()) {
        thread_->AddTimer(std::move(timer));
        return;
    }
    thread_->PostTask([this, timer = std::move(timer)]() mutable { thread_->AddTimer(std::move(timer)); });
}
