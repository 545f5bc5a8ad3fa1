/*
 * Runs a context's worker threads from creation to exit and gathers the figures for its status
 * line. Start builds the send, read, dispatch and acknowledgement records before any thread runs,
 * Stop raises the stop flags without waiting, and Join waits. Stop has to come first, because Join
 * wakes the threads but does not ask them to leave. The signals live as long as the object, while
 * the send-thread records last only from Start to Join. Context's thread and statistics methods at
 * the end forward here.
 */
#include "net/utp3/threads/Utp3ContextThreads.h"

#include <algorithm>
#include <sstream>

#include "net/utp3/SharedSocketList.h"
#include "net/utp3/Utp3Context.h"
#include "net/utp3/Utp3CtxEventHandler.h"
#include "net/utp3/Utp3Socket.h"

namespace Utp3 {

namespace {
// The status line shows at most this many socket lines.
constexpr size_t kUtp3MaxStatusSockets = 5;
}  // namespace

ContextThreads::ContextThreads(Context& context, const ContextConfig& config, Memory::ArenaBudget* arena)
    : context_(context), config_(config), recvMsgs_(config, arena)
{
    for (unsigned i = 0; i < config_.maxSendThreads; ++i) {
        signals_.push_back(std::make_unique<SendThreadSignal>());
        // The dispatch thread gets this plain pointer array. Each signal is its own heap object,
        // so growing signals_ never moves one and the pointers hold until destruction.
        signalPointers_.push_back(signals_.back().get());
    }
}

ContextThreads::~ContextThreads()
{
    // A context destroyed without a regular shutdown still leaves no thread behind.
    if (list_ != nullptr && AnyRunning()) {
        Stop(*list_);
        if (handler_ != nullptr) handler_->WakeReaders();
        Join();
    }
    recvMsgs_.StopThread();
    recvMsgs_.DetachThread();
}

bool ContextThreads::AnyRunning() const
{
    // A record counts as running from Start until Join clears its handle, even if its loop has
    // already returned.
    auto running = [](const auto& t) { return t && t->running(); };
    return recvMsgs_.attached() || running(ackThread_) || running(dispatchThread_) ||
           std::any_of(sendThreads_.begin(), sendThreads_.end(), running) ||
           std::any_of(readThreads_.begin(), readThreads_.end(), running);
}

// ---- Owner thread: start ----

std::vector<void*> ContextThreads::Start(bool receiveOnly, SharedSocketList& list, ICtxEventHandler* handler)
{
    // Kept before anything below can throw, because the destructor needs both for a late shutdown.
    // The handler must outlive the threads, whose clock calls it.
    list_ = &list;
    handler_ = handler;
    TimeSource now = [handler] { return handler->Now(); };
    try {
        sendThreads_.reserve(config_.maxSendThreads);
        readThreads_.reserve(config_.maxRecvThreads);
        if (!receiveOnly) {
            for (unsigned i = 0; i < config_.maxSendThreads; ++i)
                sendThreads_.push_back(
                    std::make_unique<Thread<SendMsgsThread>>(&list, now, handler, nullptr, i, *signals_[i], context_));
        }
        for (unsigned k = 0; k < config_.maxRecvThreads; ++k)
            readThreads_.push_back(
                std::make_unique<Thread<SocketReadThread>>(nullptr, now, handler, nullptr, handler, k, recvMsgs_));
        if (!receiveOnly) {
            ackThread_ = std::make_unique<Thread<AckAndStatsThread>>(&list, now, handler, &ackWake_);
            dispatchThread_ = std::make_unique<Thread<DispatchMsgsThread>>(
                &list, now, handler, &dispatchWake_, signalPointers_.data(), uint32_t(signalPointers_.size()), config_);
        }
    } catch (...) {
        // Nothing has started yet: the records go and release their readers.
        dispatchThread_.reset();
        ackThread_.reset();
        sendThreads_.clear();
        readThreads_.clear();
        throw;
    }
    std::vector<void*> handles;
    if (!receiveOnly) {
        // With two send threads and one read thread the handles come out as acknowledgement,
        // dispatch, send 0, send 1, receive, read 0; with receiveOnly just receive and read 0
        // remain.
        ackThread_->Start();
        handles.push_back(ackThread_->handle());
        dispatchThread_->Start();
        handles.push_back(dispatchThread_->handle());
        for (auto& t : sendThreads_) {
            t->Start();
            handles.push_back(t->handle());
        }
    }
    auto recv = std::make_shared<Thread<RecvMsgsThread>>(&list, now, handler, nullptr, handler, recvMsgs_);
    handles.push_back(recvMsgs_.AttachThread(std::move(recv))->handle());
    for (auto& t : readThreads_) {
        t->Start();
        handles.push_back(t->handle());
    }
    return handles;
}

// ---- Owner thread: shutdown ----

void ContextThreads::Stop(SharedSocketList& list)
{
    // Each RequestStop also wakes the record's channel. For dispatch and acknowledgement that is
    // the pipe others wake too, but a send thread's record has a channel separate from its signal,
    // so a thread waiting on the signal is reached by the post in Join.
    recvMsgs_.StopThread();
    for (auto& t : sendThreads_) t->RequestStop();
    for (auto& t : readThreads_) t->RequestStop();
    if (dispatchThread_) dispatchThread_->RequestStop();
    if (ackThread_) ackThread_->RequestStop();
    list.Stop();
}

void ContextThreads::Join()
{
    // Comes first because the read threads, joined last, wait until the receive thread is
    // detached.
    recvMsgs_.DetachThread();
    if (dispatchThread_) {
        dispatchThread_->Wake();
        dispatchThread_->Join();
    }
    // Signals exist even when receiveOnly made no send threads, hence the index check: four
    // signals and no threads give four posts and no join.
    for (size_t i = 0; i < signals_.size(); ++i) {
        signals_[i]->Post();
        if (i < sendThreads_.size()) sendThreads_[i]->Join();
    }
    if (ackThread_) {
        ackThread_->Wake();
        ackThread_->Join();
    }
    sendThreads_.clear();
    recvMsgs_.Wake();
    for (auto& t : readThreads_) t->Join();
}

// ---- Any thread: wake-ups ----

void ContextThreads::WakeAll(ICtxEventHandler* handler)
{
    for (SendThreadSignal* s : signalPointers_) s->Post();
    recvMsgs_.Wake();
    ackWake_.Wake();
    dispatchWake_.Wake();
    if (handler != nullptr) handler->WakeReaders();
}

// ---- Owner thread: statistics sockets and status ----

void ContextThreads::RemoveStatisticsSocket(Socket* socket)
{
    // The last entry fills the gap, so order is not kept: removing B from A, B, C, D leaves A, D,
    // C. An unknown socket is ignored.
    auto it = std::find(statsSockets_.begin(), statsSockets_.end(), socket);
    if (it == statsSockets_.end()) return;
    *it = statsSockets_.back();
    statsSockets_.pop_back();
}

void ContextThreads::Count(std::atomic<uint64_t>* group, uint64_t available, uint64_t sent)
{
    // One send thread raises its own pass's peak; a lost race only loses a
    // peak between two status lines.
    if (available > group[kPeak].load(std::memory_order_relaxed))
        group[kPeak].exchange(available, std::memory_order_relaxed);
    // sent must not exceed available, since the subtraction is unsigned. A pass with 12 available
    // and 9 sent adds 3 here and 9 below, and raises a lower peak to 12.
    group[kNotSent].fetch_add(available - sent, std::memory_order_relaxed);
    group[kSent].fetch_add(sent, std::memory_order_relaxed);
}

std::string ContextThreads::StatusText(const std::vector<Socket*>& listed)
{
    uint64_t idle[3], sending[3];
    for (int i = 0; i < 3; ++i) {
        // Reading and clearing in one exchange loses no count that a send thread adds meanwhile.
        // It happens even when the text turns out empty, so the figures cover the time since the
        // previous call.
        idle[i] = afterIdle_[i].exchange(0, std::memory_order_relaxed);
        sending[i] = afterSending_[i].exchange(0, std::memory_order_relaxed);
    }
    std::vector<std::string> lines;
    auto collect = [&lines](Socket* s) {
        if (lines.size() >= kUtp3MaxStatusSockets) return;
        std::string text = s->GetStatusText();
        if (!text.empty()) lines.push_back(std::move(text));
    };
    if (!statsSockets_.empty()) {
        // Statistics sockets go first and are not repeated below: with two of them and ten others
        // listed, three others still fit if all have text.
        for (Socket* s : statsSockets_) collect(s);
        for (Socket* s : listed)
            if (std::find(statsSockets_.begin(), statsSockets_.end(), s) == statsSockets_.end()) collect(s);
    } else {
        for (Socket* s : listed) collect(s);
    }
    if (lines.empty()) return {};

    std::ostringstream out;
    out << "sckts=" << listed.size() << " recv={ ";
    recvMsgs_.PrintStats(out);
    // imm prints the group counted after idle and wait the one after sending, each as sent, peak,
    // not sent, which is not the enum's order.
    out << " } imm={ ttl/pc/rj " << idle[kSent] << '/' << idle[kPeak] << '/' << idle[kNotSent];
    out << " } wait={ " << sending[kSent] << '/' << sending[kPeak] << '/' << sending[kNotSent];
    out << " } times=";
    for (size_t i = 0; i < signals_.size(); ++i) {
        out << i << "={ ";
        signals_[i]->PrintStats(out);
        out << " } ";
    }
    for (const std::string& line : lines) out << "\n\t" << line;
    return out.str();
}

// ---- Context: thread operations and status line (owner thread) ----

std::vector<void*> Context::StartServiceThreads(bool receiveOnly, bool)
{
    return threads_->Start(receiveOnly, sockets_, handler_);
}

void Context::StopServiceThreads()
{
    threads_->Stop(sockets_);
}

void Context::JoinServiceThreads()
{
    threads_->Join();
}

void Context::WakeAllThreads()
{
    threads_->WakeAll(handler_);
}

void Context::TickSockets()
{
    for (Socket* s : ownReader_.sockets) s->TrimMemory();
}

std::string Context::GetStatusText()
{
    return threads_->StatusText(ownReader_.sockets);
}

void Context::AddStatisticsSocket(Socket* socket)
{
    threads_->AddStatisticsSocket(socket);
}

void Context::CountSendPassAfterSending(uint64_t available, uint64_t sent)
{
    threads_->CountSendPassAfterSending(available, sent);
}

void Context::CountSendPassAfterIdle(uint64_t available, uint64_t sent)
{
    threads_->CountSendPassAfterIdle(available, sent);
}

}  // namespace Utp3
