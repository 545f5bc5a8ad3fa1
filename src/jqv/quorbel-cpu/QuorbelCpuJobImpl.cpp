#include "jqv/quorbel-cpu/QuorbelCpuJobImpl.h"

#include <stdexcept>

#include "core/transfer/ExecuteScriptJob.h"
#include "core/agent/FileSync.h"
#include "core/base/SyncMessageThread.h"
#include "crypto/FolderKey.h"
#include "jqv/quorbel-cpu/QuorbelCpuCache.h"
#include "core/transfer/SyncFolder.h"
#include "util/print/LogPrint.h"

namespace QuorbelCpu {

JobImpl::JobImpl(std::string runId, IServerMsgCallback* server, CommandTable commands)
    : id_(std::move(runId)), server_(server), commands_(std::move(commands)) {
    LogPrintMasked(kQcpuProgressLog, "QCPU Job=%s created", id_.c_str());
}

JobImpl::~JobImpl() = default;

std::shared_ptr<IJobImpl> JobImpl::Create(const std::string& runId) {
    SyncManager* core = SyncManager::syncManager;
    auto* server = core != nullptr ? dynamic_cast<IServerMsgCallback*>(core->GetConsoleClient()) : nullptr;
    return std::make_shared<JobImpl>(runId, server);
}

Job::ImplFactory JobImpl::Factory(const std::string& runId) {
    return [runId](Job&) { return Create(runId); };
}

// ---- Requests

void JobImpl::ProcessRequest(const BencodedDict& message) {
    const BencEntity* idValue = message.Get("id");
    const RequestId id(idValue != nullptr && idValue->GetType() == BENC_DICT
                           ? static_cast<const BencodedDict&>(*idValue)
                           : BencodedDict());
    if (ICache::Instance()->TryComplete(id, weak_from_this())) {
        LogPrintMasked(kQcpuDetailLog, "Request completed from cache");
        return;
    }
    for (const auto& request : running_) {
        if (request->GetId() == id) {
            LogPrintMasked(kQcpuDetailLog, "Request is already in progress, skip");
            return;
        }
    }
    for (const auto& [key, request] : waiting_) {
        if (request->GetId() == id) {
            LogPrintMasked(kQcpuDetailLog, "Request is already in progress, skip");
            return;
        }
    }
    const std::string& cmd = message.GetString("cmd");
    const RequestFactory* factory = FindCommand(commands_, cmd);
    if (factory == nullptr) {
        const std::string text = "unknown command `" + cmd + "`";
        RefuseRequest(id, text);
        throw std::runtime_error(text);
    }
    std::shared_ptr<AbstractRequest> request;
    try {
        request = (*factory)(message, this);
    } catch (const std::exception& e) {
        RefuseRequest(id, e.what());
        throw;
    }
    StartRequest(request);
}

void JobImpl::RefuseRequest(const RequestId& id, const std::string& text) {
    BencodedDict reply;
    reply.Insert("reqId", id.Id());
    reply.InsertStringChecked("error", text);
    OnRequestComplete(nullptr, std::move(reply));
}

void JobImpl::StartRequest(const std::shared_ptr<AbstractRequest>& request) {
    const std::string shown = MaskedRequestText(request->GetId().Id());
    LogPrintMasked(kQcpuDetailLog, "QCPU Job=%s restarting request id=%s", id_.c_str(), shown.c_str());
    try {
        if (request->Execute(running_)) {
            running_.push_back(request);
            LogPrintMasked(kQcpuDetailLog, "QCPU Job=%s request queued for execution", id_.c_str());
        }
    } catch (const TransferPending& pending) {
        const std::string folder = pending.GetKey() ? pending.GetKey()->GetIdHex() : std::string();
        LogPrintMasked(kQcpuProgressLog, "QCPU Job=%s transfer policy for folder=%s is not available yet, command queued",
                       id_.c_str(), folder.c_str());
        waiting_.emplace_back(pending.GetKey(), request);
    } catch (const std::exception& e) {
        request->CompleteWithError(e.what());
        throw;
    }
}

bool JobImpl::CancelAll() {
    // A request's Cancel may take it out of running_: walk a copy.
    const std::vector<std::shared_ptr<AbstractRequest>> requests = running_;
    for (const auto& request : requests) request->Cancel(true);
    running_.clear();
    return true;
}

void JobImpl::OnTransferPolicy(const std::shared_ptr<FolderKey>& key, const BencodedDict& entry) {
    const std::string folder = key ? key->GetIdHex() : std::string();
    LogPrintMasked(kQcpuProgressLog, "QCPU Job=%s New transfer id=%s allocated", id_.c_str(), folder.c_str());
    folders_[folder] = entry;
    // Every request that waits for this folder starts now, in the order they
    // were parked; one may park again.
    std::vector<std::shared_ptr<AbstractRequest>> resumed;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->first && key && it->first->IsSameFolder(key)) {
            resumed.push_back(std::move(it->second));
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& request : resumed) {
        try {
            StartRequest(request);
        } catch (const std::exception& e) {
            LogPrintMasked(kQcpuFailureLog, "QuorbelCPU: error processing new transfer from policy: %s", e.what());
        }
    }
}

// ---- ITaskCallback

void JobImpl::OnRequestComplete(const std::shared_ptr<AbstractRequest>& request, BencodedDict&& reply) {
    if (server_ != nullptr) server_->SendServerMessage(std::move(reply));
    RemoveRequest(request);
}

void JobImpl::RemoveRequest(const std::shared_ptr<AbstractRequest>& request) {
    if (!request) return;
    for (auto it = running_.begin(); it != running_.end(); ++it) {
        if (*it == request) {
            running_.erase(it);
            return;
        }
    }
}

SyncFolder* JobImpl::GetOrCreateSyncFolder(const std::string& secret, const std::string& path,
                                           const std::function<void(BencodedDict&)>& modifier) {
    const std::shared_ptr<FolderKey> key = FolderKey::Create(secret, 1);
    if (!key) throw std::runtime_error("Invalid folder secret");
    if (SyncManager* core = SyncManager::syncManager) {
        for (BaseTransfer* transfer : core->GetTransfers()) {
            const std::shared_ptr<FolderKey> other = transfer->GetFolderKey();
            if (other && other->IsSameFolder(key) && transfer->GetPath() == path)
                if (SyncFolder* folder = transfer->AsSyncFolder()) return folder;
        }
    }
    const auto policy = folders_.find(key->GetIdHex());
    if (policy == folders_.end()) throw TransferPending(key);
    if (modifier) modifier(policy->second);
    LogPrintMasked(kQcpuProgressLog, "QCPU Job=%s requesting new sync at %s", id_.c_str(), path.c_str());
    BaseTransfer* made = server_ != nullptr ? server_->CreateSyncTransfer(key, policy->second) : nullptr;
    SyncFolder* folder = made != nullptr ? made->AsSyncFolder() : nullptr;
    if (folder == nullptr) throw std::runtime_error("Failed setting up sync folder");
    return folder;
}

BaseTransfer* JobImpl::FindSyncFolder(const std::string& secret) {
    SyncManager* core = SyncManager::syncManager;
    if (core == nullptr || !FolderKey::Create(secret, 1)) return nullptr;
    for (BaseTransfer* transfer : core->GetTransfers()) {
        const std::shared_ptr<FolderKey> key = transfer->GetFolderKey();
        if (key && key->IsSameFolder(secret)) return transfer;
    }
    return nullptr;
}

void JobImpl::RemoveFolder(SyncFolder* folder) {
    if (folder == nullptr) return;
    folder->Stop(2, false, false);
    // The folder leaves the core in a task of its own: the caller may still
    // be inside one of its callbacks.
    SyncMessageThread::Get().PostTask([key = folder->GetKey()] {
        SyncManager* core = SyncManager::syncManager;
        if (core != nullptr && core->FindTransferByKey(key, nullptr) != nullptr) core->RemoveTransferByKey(key, false);
    });
}

void JobImpl::LaunchScript(std::unique_ptr<ExecuteScriptJob>& job) {
    if (SyncManager* core = SyncManager::syncManager) core->LaunchScript(std::move(job));
}

}  // namespace QuorbelCpu
