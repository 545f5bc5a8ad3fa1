#pragma once
// The remote-function requests of the console's workflow jobs: the identity
// of a request (RequestId), the base every request derives from
// (AbstractRequest) with its four ways of answering, what a request may ask
// of its job (ITaskCallback), what the job asks of the management client
// (IServerMsgCallback), the command table and the "cancel" command.
//
// Threads: everything here runs on the core thread under the core lock; the
// command table is built on first use and never changes.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "events/SyncCoreListener.h"
#include "util/bencode/bencoding.h"

class BaseTransfer;
class ExecuteScriptJob;
class FolderKey;
class SyncFolder;

namespace QuorbelCpu {

inline constexpr uint32_t kQcpuFailureLog = 0x80800000;
inline constexpr uint32_t kQcpuProgressLog = 0x20800000;
inline constexpr uint32_t kQcpuDetailLog = 0x10800000;

// The identity of a request: the JSON text of its "id" dictionary (keys in
// byte order, so equal dictionaries give equal texts), its "job" and a copy
// of the dictionary. Also the response cache's key.
class RequestId {
public:
    explicit RequestId(const BencodedDict& id);
    // From a key text; throws runtime_error "RequestId failed parsing json "
    // + text when the text's first value is not a dictionary.
    explicit RequestId(const std::string& keyText);

    const std::string& Key() const { return key_; }
    const std::string& Job() const { return job_; }
    const BencodedDict& Id() const { return id_; }

    bool operator==(const RequestId& other) const { return key_ == other.key_; }
    // Key texts compared as C strings.
    bool operator<(const RequestId& other) const;

private:
    void Init();

    std::string key_;
    std::string job_;
    BencodedDict id_;
};

class AbstractRequest;

// What the job asks of the management client.
class IServerMsgCallback {
public:
    virtual ~IServerMsgCallback() = default;
    // Sets "m" to "quorbelCpu" and sends the reply to the console.
    virtual void SendServerMessage(BencodedDict&& reply) = 0;
    // Applies a "sync" entry made of the key and the dictionary; the core's
    // folder of that key, or null.
    virtual BaseTransfer* CreateSyncTransfer(const std::shared_ptr<FolderKey>& key, const BencodedDict& policy) = 0;
};

// What a request may ask of its job.
class ITaskCallback {
public:
    virtual ~ITaskCallback() = default;
    // Sends the reply and ends the request (null: an answer from the cache).
    virtual void OnRequestComplete(const std::shared_ptr<AbstractRequest>& request, BencodedDict&& reply) = 0;
    // Drops the request from the running ones; nothing when it is not there.
    virtual void RemoveRequest(const std::shared_ptr<AbstractRequest>& request) = 0;
    // The core's folder of that secret at that path, or a new one made from
    // the folder's "workflowTransfer" entry after modifier has changed it.
    // Throws TransferPending while that entry has not arrived, runtime_error
    // when the folder cannot be made.
    virtual SyncFolder* GetOrCreateSyncFolder(const std::string& secret, const std::string& path,
                                              const std::function<void(BencodedDict&)>& modifier) = 0;
    // The core's first transfer of that secret, whatever its path; or null.
    virtual BaseTransfer* FindSyncFolder(const std::string& secret) = 0;
    // Stops the folder now; it leaves the core in a later task.
    virtual void RemoveFolder(SyncFolder* folder) = 0;
    // Hands the script job to the core's launcher, which takes it.
    virtual void LaunchScript(std::unique_ptr<ExecuteScriptJob>& job) = 0;
};

// Thrown by a request that needs a folder whose "workflowTransfer" entry has
// not arrived: the job parks the request until it does.
class TransferPending : public std::runtime_error {
public:
    explicit TransferPending(std::shared_ptr<FolderKey> key)
        : std::runtime_error("Transfer policy is not available yet"), key_(std::move(key)) {}
    const std::shared_ptr<FolderKey>& GetKey() const { return key_; }

private:
    std::shared_ptr<FolderKey> key_;
};

// The base of every request, always owned by shared pointers. A request
// reads its parameters from its copy of the message; each answer ends it.
class AbstractRequest : public SyncCoreListener, public std::enable_shared_from_this<AbstractRequest> {
public:
    AbstractRequest(const BencodedDict& message, ITaskCallback* job);
    virtual ~AbstractRequest();

    // Starts the request: true while it runs on (it then stays among
    // running until it answers), false once it has answered.
    virtual bool Execute(std::vector<std::shared_ptr<AbstractRequest>>& running) = 0;
    // Stops the request without an answer; removeFolder asks the sync
    // commands to remove their folder too.
    virtual void Cancel(bool removeFolder);
    // Tests against a sync command; none here.
    virtual const AbstractRequest* ConflictsWith(const AbstractRequest& other) const;
    virtual const AbstractRequest* IsSameOperation(const AbstractRequest& other) const;

    // "value": the text without spaces, carriage returns, line feeds and tabs
    // at both ends. Cached.
    void Complete(const std::string& text);
    // "value": a copy of value. Cached.
    void Complete(const BencEntity& value);
    // "error": the text as it is. Not cached.
    void CompleteWithError(const std::string& text);
    // A finished script's output: its first JSON value, else its text up to
    // the first NUL.
    void CompleteWithOutput(const ByteVector& output);

    const RequestId& GetId() const { return id_; }
    const BencodedDict& GetMessage() const { return message_; }

protected:
    ITaskCallback* GetJob() const { return job_; }

private:
    void SendReply(const std::function<void(BencodedDict&)>& fill, bool cache);

    RequestId id_;
    ITaskCallback* job_;
    BencodedDict message_;
};

// "cancel": cancels the running requests of the same job named in the
// message's "cancel" list.
class CancelRequestsFunction final : public AbstractRequest {
public:
    using AbstractRequest::AbstractRequest;
    bool Execute(std::vector<std::shared_ptr<AbstractRequest>>& running) override;
    void Cancel(bool) override {}
};

using RequestFactory = std::function<std::shared_ptr<AbstractRequest>(const BencodedDict& message, ITaskCallback* job)>;

template <class T>
std::shared_ptr<AbstractRequest> CtorCall(const BencodedDict& message, ITaskCallback* job) {
    return std::make_shared<T>(message, job);
}

struct Command {
    std::string name;
    RequestFactory factory;
};
using CommandTable = std::vector<Command>;

// The agent's commands in lookup order: "runfunction", "recvfiles",
// "checkrecv", "sendfiles", "stopsending", "cancel".
const CommandTable& Commands();
// The command of that exact name in the table, first to last; or null.
const RequestFactory* FindCommand(const CommandTable& table, const std::string& name);

// Whether the console's setting "mc_restricted_access" is on: no scripts,
// and files only from the folders storage.
bool IsRestrictedConsoleAccess();

// The text of a request for log lines: secrets and credentials masked.
std::string MaskedRequestText(const BencEntity& value);

}  // namespace QuorbelCpu
