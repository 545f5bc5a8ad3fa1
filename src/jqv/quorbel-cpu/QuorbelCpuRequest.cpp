#include "jqv/quorbel-cpu/QuorbelCpuRequest.h"

#include <cstring>
#include <optional>
#include <utility>

#include "core/base/CoreServices.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "jqv/quorbel-cpu/QuorbelCpuCache.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/memory/ByteVector.h"

namespace QuorbelCpu {

// ---- RequestId

RequestId::RequestId(const BencodedDict& id) : id_(id) { Init(); }

RequestId::RequestId(const std::string& keyText) {
    BencEntity parsed = BencJson::FromJson(keyText);
    if (parsed.GetType() != BENC_DICT) throw std::runtime_error("RequestId failed parsing json " + keyText);
    static_cast<BencEntity&>(id_) = std::move(parsed);
    Init();
}

void RequestId::Init() {
    key_ = BencToJson(id_);
    const BencEntity* job = id_.Get("job");
    job_ = job != nullptr && job->GetType() == BENC_STRING ? job->GetString() : std::string();
}

bool RequestId::operator<(const RequestId& other) const {
    return std::strcmp(key_.c_str(), other.key_.c_str()) < 0;
}

// ---- AbstractRequest

namespace {

const BencodedDict& RequestIdDictOf(const BencodedDict& message) {
    static const BencodedDict kNoId;
    const BencEntity* id = message.Get("id");
    return id != nullptr && id->GetType() == BENC_DICT ? static_cast<const BencodedDict&>(*id) : kNoId;
}

std::string TrimReplyText(const std::string& text) {
    constexpr const char* kBlank = " \r\n\t";
    const size_t first = text.find_first_not_of(kBlank);
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(kBlank);
    return text.substr(first, last - first + 1);
}

}  // namespace

AbstractRequest::AbstractRequest(const BencodedDict& message, ITaskCallback* job)
    : id_(RequestIdDictOf(message)), job_(job), message_(message) {}

AbstractRequest::~AbstractRequest() = default;

void AbstractRequest::Cancel(bool) {
    if (job_ != nullptr) job_->RemoveRequest(shared_from_this());
}

const AbstractRequest* AbstractRequest::ConflictsWith(const AbstractRequest&) const { return nullptr; }

const AbstractRequest* AbstractRequest::IsSameOperation(const AbstractRequest&) const { return nullptr; }

void AbstractRequest::Complete(const std::string& text) {
    const std::string value = TrimReplyText(text);
    SendReply([&value](BencodedDict& reply) { reply.InsertStringChecked("value", value); }, true);
}

void AbstractRequest::Complete(const BencEntity& value) {
    SendReply([&value](BencodedDict& reply) { reply.Set("value", value); }, true);
}

void AbstractRequest::CompleteWithError(const std::string& text) {
    SendReply([&text](BencodedDict& reply) { reply.InsertStringChecked("error", text); }, false);
}

void AbstractRequest::CompleteWithOutput(const ByteVector& output) {
    std::optional<BencJson::Parser> parser;
    const char* text = reinterpret_cast<const char*>(output.data());
    if (BencJson::ParseText(parser, text, static_cast<int64_t>(output.size())) && parser->Root().GetCount() > 0) {
        Complete(*parser->Root().At(0));
        return;
    }
    const size_t length = output.empty() ? 0 : strnlen(text, output.size());
    Complete(std::string(text == nullptr ? "" : text, length));
}

void AbstractRequest::SendReply(const std::function<void(BencodedDict&)>& fill, bool cache) {
    BencodedDict reply;
    reply.Insert("reqId", id_.Id());
    fill(reply);
    // Stored before it is sent: a repeat that arrives meanwhile is answered
    // from the cache.
    if (cache) ICache::Instance()->Store(id_, reply);
    // The job may drop its last reference to this request.
    const std::shared_ptr<AbstractRequest> self = shared_from_this();
    if (job_ != nullptr) job_->OnRequestComplete(self, std::move(reply));
}

// ---- "cancel"

bool CancelRequestsFunction::Execute(std::vector<std::shared_ptr<AbstractRequest>>& running) {
    constexpr const char* kMalformed = "cancel function is incorrectly formatted";
    const BencEntity* list = GetMessage().Get("cancel");
    if (list == nullptr || list->GetType() != BENC_LIST) throw std::runtime_error(kMalformed);
    const auto& ids = static_cast<const BencodedList&>(*list);
    for (size_t i = 0; i < ids.GetCount(); ++i) {
        const BencEntity* item = ids.At(i);
        if (item == nullptr || item->GetType() != BENC_DICT) throw std::runtime_error(kMalformed);
        const RequestId id(static_cast<const BencodedDict&>(*item));
        for (const std::shared_ptr<AbstractRequest>& request : running) {
            if (request->GetId() == id) {
                // Cancel may take it out of running: hold it over the call.
                const std::shared_ptr<AbstractRequest> held = request;
                held->Cancel(true);
                break;
            }
        }
    }
    Complete(std::string("ok"));
    return false;
}

// ---- Command lookup and log text

namespace {

// Keys whose values never reach a log line; "creds" and "config" are whole
// dictionaries of cloud credentials.
bool IsMaskedRequestKey(const std::string& key) {
    return key == "creds" || key == "config" || IsSensitiveKey(key);
}

BencEntity MaskedCopy(const BencEntity& value) {
    if (value.GetType() == BENC_DICT) {
        BencodedDict out;
        for (const auto& [key, item] : value.GetDictMap()) {
            if (IsMaskedRequestKey(key)) {
                out.InsertCString(key.c_str(), "***");
            } else {
                out.Set(key.c_str(), MaskedCopy(item));
            }
        }
        return BencEntity(std::move(out));
    }
    if (value.GetType() == BENC_LIST) {
        const auto& list = static_cast<const BencodedList&>(value);
        BencodedList out;
        for (size_t i = 0; i < list.GetCount(); ++i) out.Append(MaskedCopy(*list.At(i)));
        return BencEntity(std::move(out));
    }
    return value;
}

}  // namespace

const RequestFactory* FindCommand(const CommandTable& table, const std::string& name) {
    for (const Command& entry : table)
        if (entry.name == name) return &entry.factory;
    return nullptr;
}

bool IsRestrictedConsoleAccess() {
    CoreServices* core = CoreServices::Get();
    TransferSettings* settings = core != nullptr ? core->GetCoreSettings() : nullptr;
    return settings != nullptr && settings->Get<bool>(tsid::mc_restricted_access);
}

std::string MaskedRequestText(const BencEntity& value) { return BencToJson(MaskedCopy(value)); }

}  // namespace QuorbelCpu
