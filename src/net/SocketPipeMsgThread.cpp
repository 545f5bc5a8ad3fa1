#include "net/SocketPipeMsgThread.h"

#include <typeinfo>

#include "net/ConnectionPool.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kMsgThreadPipeLog = LOG_INFO | LOG_NET;

std::atomic<DataPipeMessageThreadConfig*> g_defaultConfig{nullptr};

}  // namespace

DataPipeMessageThreadConfig* DataPipeMessageThreadConfig::GetDefault() {
    return g_defaultConfig.load(std::memory_order_acquire);
}

void DataPipeMessageThreadConfig::SetDefault(DataPipeMessageThreadConfig* config) {
    g_defaultConfig.store(config, std::memory_order_release);
}

DataPipeMessageThread::DataPipeMessageThread(ConnectionPool* owner, bool plain, DataPipeMessageThreadConfig* config)
    : DataPipe(owner, plain), config_(config != nullptr ? config : DataPipeMessageThreadConfig::GetDefault()) {
    if (config_ == nullptr) AssertFailed(QS_ASSERT_SOURCE("net/SocketPipeMsgThread"), 40, kAssertCode);
    config_->users.fetch_add(1, std::memory_order_acq_rel);
}

DataPipeMessageThread::~DataPipeMessageThread() {
    config_->users.fetch_sub(1, std::memory_order_acq_rel);
    held.reset();
}

void DataPipeMessageThread::CloseMT(DataPipe* from) {
    held.reset();
    DataPipe::CloseMT(from);
}

DataPipe::State DataPipeMessageThread::DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) {
    if (state != kClosed) return DataPipe::DataPipeOnState(from, state, error);
    const State before = this->state();
    if (before >= kClosed) return before;
    DataPipe* up = upper();
    // Straight to Closed: what the pool still holds for the pipe goes now.
    if (before < kClosing) RemovePendingWork();
    StoreState(kClosed, DataPipeError());
    ForgetInPool();
    // Queued after the deliveries the thread already has. A thread that no
    // longer takes work may still be running one: the pipe goes once it has
    // ended.
    if (!config_->Post([this] { delete this; })) config_->RunAfterThread([this] { delete this; });
    if (up != nullptr) up->DataPipeOnState(nullptr, kClosed, error);
    return kClosed;
}

void DataPipeMessageThread::SetTimeoutMT(std::chrono::seconds timeout, bool restart) {
    RunOnNetworkThread([this, alive = LifeToken(), seconds = timeout.count(), restart] {
        if (alive.expired()) return;
        if (restart) TouchEffectiveClock(owner()->currentSecond());
        ArmTimeout(seconds);
    });
}

void DataPipeMessageThread::ResetTimeoutMT() {
    RunOnNetworkThread([this, alive = LifeToken()] {
        if (!alive.expired()) DisarmTimeout();
    });
}

Memory::ArenaSpan DataPipeMessageThread::AllocPacket(uint64_t size) { return owner()->AllocIncoming(size); }

Memory::ArenaSpan DataPipeMessageThread::AllocPacketWithHeader(uint64_t payload, uint64_t header) {
    Memory::ArenaSpan span = owner()->AllocOutgoing(payload + header);
    if (span.empty()) return {};
    span.data += header;
    span.length = payload;
    return span;
}

void DataPipeMessageThread::LogMessage(const char* text) {
    LogPrintMasked(kMsgThreadPipeLog, "%S[%p]: %s", typeid(*this).name(), this, text);
}
