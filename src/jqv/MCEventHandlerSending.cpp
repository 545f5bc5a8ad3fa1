// The sending half of the console event queue: when a batch goes out, its
// message, the two routes (an HTTPS events server, the console connection),
// the replies and what they confirm.
//
// Core thread throughout: the tick, the setters, the console's callbacks and
// the HTTP reply, which its connection's callback posts over.

#include <algorithm>
#include <cctype>
#include <utility>

#include "core/agent/FileSync.h"
#include "core/base/RunContext.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "events/PeerID.h"
#include "jqv/MCEventHandler.h"
#include "net/ConnectionPool.h"
#include "net/http/HttpClientConnection.h"
#include "net/http/HttpOutgoingMessage.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kSendLog = 4;

std::vector<uint64_t> SortedIds(const QueuedEvents& events) {
    std::vector<uint64_t> ids;
    ids.reserve(events.size());
    for (const QueuedEvent& event : events) ids.push_back(event.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool IsHttpsUrl(const std::string& url) {
    static constexpr char kScheme[] = "https://";
    if (url.size() <= sizeof kScheme - 1) return false;
    for (size_t i = 0; i + 1 < sizeof kScheme; ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
    return true;
}

}  // namespace

// ---- Setters

void MCEventHandler::SetEventsServerUrl(const std::string& url) {
    eventsSender_ = nullptr;
    priority_ = 0;
    // Batches carry the agent's identity and its whole activity record:
    // never over a connection anyone on the way could read.
    if (!IsHttpsUrl(url)) {
        LogPrintMasked(kSendLog, "MCEvents: events server \"%s\" refused: not an https URL", url.c_str());
        eventsServerUrl_.clear();
        return;
    }
    eventsServerUrl_ = url;
}

void MCEventHandler::SetEventsSender(EventsSender sender) {
    eventsServerUrl_.clear();
    eventsSender_ = std::move(sender);
}

int64_t MCEventHandler::GetSendInterval() const {
    if (priority_ == 0 || HasQueuedEvents(true)) return SettingInt(tsid::mc_events_send_interval, 10);
    return SettingInt(tsid::mc_events_request_priority_interval, 60);
}

// ---- Sending

void MCEventHandler::CollectEvents(QueuedEvents& out, int row, size_t max) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    caches_.GetEvents(out, row, max);
}

void MCEventHandler::KeepPersistedIds(QueuedEvents& events) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    const uint64_t limit = persistedNextEventId_;
    std::erase_if(events, [limit](const QueuedEvent& event) { return event.id >= limit; });
}

void MCEventHandler::SendEvents() {
    lastSendTime_ = SteadyNow();
    if (!IsInitialized()) return;
    if (eventsServerUrl_.empty() && !eventsSender_) return;
    if (SteadyNow() < nextSendTime_ || requestInFlight_) return;
    if (priority_ < 2 && !HasQueuedEvents(false)) return;
    const auto pack = static_cast<size_t>(std::max<int64_t>(SettingInt(tsid::mc_events_pack_size, 30), 0));
    QueuedEvents a;
    QueuedEvents b;
    if (priority_ < 2) {
        CollectEvents(b, kRowErrors, pack);
        if ((pack == 0 || b.size() < pack) && priority_ == 0) CollectEvents(a, kRowOther, pack);
        const size_t taken = a.size() + b.size();
        KeepPersistedIds(a);
        KeepPersistedIds(b);
        if (a.size() + b.size() != taken) {
            // Sent once the metadata file holds ids past them.
            {
                std::lock_guard<std::recursive_mutex> hold(mutex_);
                sendWaitsForMetadata_ = true;
            }
            Save();
            return;
        }
        if (a.empty() && b.empty() && priority_ == 0) return;
    }
    ByteVector body = BuildBatch(a, b, !eventsSender_);
    if (eventsSender_) {
        SendOverConsole(std::move(body), std::move(a), std::move(b));
    } else {
        SendOverHttp(std::move(body), std::move(a), std::move(b));
    }
}

ByteVector MCEventHandler::BuildBatch(const QueuedEvents& a, const QueuedEvents& b, bool withIdentity) const {
    JsonSerializer out;
    out.BeginObject();
    out.WriteString("m").WriteString("events");
    out.WriteString("priority").WriteInt64(priority_);
    if (withIdentity && SyncManager::syncManager != nullptr) {
        out.WriteString("peer").WriteString(SyncManager::syncManager->GetStateFile().GetPeerId().ToBase32());
        out.WriteString("agent_name").WriteString(SyncManager::syncManager->GetDeviceName());
    }
    out.WriteString("events").BeginArray();
    const auto write = [&out](const ByteVector& record) { out.WriteRawValue(&record); };
    for (const QueuedEvent& event : a) event.WithRecord(write);
    for (const QueuedEvent& event : b) event.WithRecord(write);
    out.EndArray();
    out.EndObject();
    return out.TakeOutput();
}

void MCEventHandler::SendOverConsole(ByteVector&& body, QueuedEvents a, QueuedEvents b) {
    std::weak_ptr<MCEventHandler> weak = weak_from_this();
    auto sentA = std::make_shared<const QueuedEvents>(std::move(a));
    auto sentB = std::make_shared<const QueuedEvents>(std::move(b));
    ReplyCallback onReply = [weak, sentA, sentB](const BencodedDict* data) {
        std::shared_ptr<MCEventHandler> self = weak.lock();
        if (!self) return;
        int32_t priority = 0;
        int64_t delay = 0;
        bool rejected = false;
        if (data != nullptr) {
            priority = data->GetInt("priority", 0);
            delay = data->GetInt64("delay", 0);
            rejected = data->GetBool("rejected", false);
        }
        static const QueuedEvents kNone;
        self->OnEventsConfirmed(rejected ? kNone : *sentA, rejected ? kNone : *sentB, priority, delay);
    };
    FailureCallback onFailed = [weak] {
        std::shared_ptr<MCEventHandler> self = weak.lock();
        if (!self) return;
        self->requestInFlight_ = false;
        // The next batch follows the reconnection at once.
        if (!self->ClientConnected()) self->lastSendTime_ = 0;
    };
    // In flight before the call: a sender that fails at once clears it again.
    requestInFlight_ = true;
    eventsSender_(std::move(body), std::move(onReply), std::move(onFailed));
}

void MCEventHandler::SendOverHttp(ByteVector&& body, QueuedEvents a, QueuedEvents b) {
    httpConnection_.reset();
    const std::string caPath =
        runContext_ && runContext_->settings ? runContext_->settings->Get<std::string>(tsid::mc_ca_path) : "";
    std::shared_ptr<HttpClientConnection> connection =
        HttpClientConnection::MakeConnectionInt([](ConnectionPool* pool) -> std::shared_ptr<HttpClientConnection> {
            if (!pool->accepting() || pool->stopped()) return nullptr;
            return HttpClientConnection::MakeShared(new HttpClientConnection(pool, false));
        });
    if (!connection) return;
    HttpRequest request(HTTP_POST, eventsServerUrl_);
    request.SetBody(std::move(body), CONTENT_TYPE_JSON);
    // Verified against the system's CAs or mc_ca_path; only the local
    // configuration's allow_untrusted_https lets another certificate pass.
    connection->allowUntrustedCertificate = false;
    connection->caPath = caPath;
    httpConnection_ = connection;
    requestInFlight_ = true;
    httpDeadline_ = SteadyNow() + kHttpTimeoutSeconds;
    std::weak_ptr<MCEventHandler> weak = weak_from_this();
    std::weak_ptr<HttpClientConnection> sent = connection;
    auto sentA = std::make_shared<const QueuedEvents>(std::move(a));
    auto sentB = std::make_shared<const QueuedEvents>(std::move(b));
    connection->SendRequest(std::move(request), [weak, sent, sentA, sentB](HttpClientConnection& done) {
        const int64_t status = done.result().status;
        std::string reply = done.result().GetBodyAsString();
        // Handled after this callback has returned to its connection.
        SyncMessageThread::Get().PostTask([weak, sent, sentA, sentB, status, reply = std::move(reply)] {
            std::shared_ptr<MCEventHandler> self = weak.lock();
            if (!self) return;
            // A reply of a connection closed since (time-out, stop) is late.
            if (!self->httpConnection_ || self->httpConnection_ != sent.lock()) return;
            self->CloseConnection();
            self->OnEventsServerResponse(status, reply, *sentA, *sentB);
        });
    });
}

void MCEventHandler::CheckHttpTimeout() {
    if (!httpConnection_ || SteadyNow() < httpDeadline_) return;
    LogPrintMasked(kSendLog, "MCEvents: no response from the events server within %Ld seconds",
                   static_cast<long long>(kHttpTimeoutSeconds));
    CloseConnection();
}

void MCEventHandler::CloseConnection() {
    if (!httpConnection_) return;
    std::shared_ptr<HttpClientConnection> connection = std::move(httpConnection_);
    httpConnection_.reset();
    connection->ForceClose();
    requestInFlight_ = false;
}

// ---- Replies

void MCEventHandler::OnEventsServerResponse(int64_t status, const std::string& body, const QueuedEvents& a,
                                            const QueuedEvents& b) {
    if (status != 200) {
        LogPrintMasked(kSendLog, "MCEvents: received invalid response from events server - code: %d",
                       static_cast<int>(status));
    } else {
        const BencEntity reply = BencJson::FromJson(body);
        const BencEntity* id =
            reply.GetType() == BENC_DICT ? static_cast<const BencodedDict&>(reply).Get("id") : nullptr;
        if (id != nullptr && (id->GetType() == BENC_INT || id->GetType() == BENC_BIGINT)) {
            const auto& dict = static_cast<const BencodedDict&>(reply);
            const uint64_t expected = !b.empty() ? b.back().id : !a.empty() ? a.back().id : 0;
            const auto got = static_cast<uint64_t>(id->GetInt64(0));
            if (got == expected) {
                OnEventsConfirmed(a, b, dict.GetInt("priority", 0), dict.GetInt64("delay", 0));
                return;
            }
            LogPrintMasked(kSendLog, "MCEvents: Got unexpected server response. Expected id is %Lu, but got %Lu",
                           static_cast<unsigned long long>(expected), static_cast<unsigned long long>(got));
        } else {
            LogPrintMasked(kSendLog, "MCEvents: received invalid response from the events server: \"%s\"",
                           body.c_str());
        }
    }
    requestInFlight_ = false;
}

void MCEventHandler::OnEventsConfirmed(const QueuedEvents& a, const QueuedEvents& b, int32_t priority,
                                       int64_t delay) {
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        size_t removed = 0;
        if (!a.empty()) removed += caches_.RemoveEvents(kRowOther, SortedIds(a));
        if (!b.empty()) removed += caches_.RemoveEvents(kRowErrors, SortedIds(b));
        if (removed != 0) confirmedUnsaved_ = true;
    }
    requestInFlight_ = false;
    priority_ = priority;
    if (delay != 0) {
        nextSendTime_ = SteadyNow() + delay;
        return;
    }
    if (HasQueuedEvents(true) && ClientConnected()) SendEvents();
}
