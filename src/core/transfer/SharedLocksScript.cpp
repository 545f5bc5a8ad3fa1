// Test only: the scripted lock client of a folder.
//
// Core thread throughout.
#include "core/transfer/SharedLocksScript.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>

#include "core/peers/PeerMessageConnection.h"
#include "core/peers/SyncPeer.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr const char* kScriptWait = "wait ";
// Unmasked: a test reads these lines whatever the log mask.
constexpr uint32_t kScriptLogMask = LOG_INFO;

int64_t ScriptNow() { return CoreNow.load(std::memory_order_relaxed); }

// Not 0 (a server reads 0 as "no earlier run") and below 2^31, so that the
// log shows the same number the server does.
uint32_t ScriptStartupToken() {
    std::random_device random;
    return 1 + random() % 0x7FFFFFFFu;
}

}  // namespace

std::unique_ptr<SharedLocksScript> SharedLocksScript::Load(BaseTransfer& transfer, const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        LogPrint(kScriptLogMask, "SL script: can't read %s", path.c_str());
        return nullptr;
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
    return std::unique_ptr<SharedLocksScript>(new SharedLocksScript(transfer, std::move(lines)));
}

SharedLocksScript::SharedLocksScript(BaseTransfer& transfer, std::vector<std::string> lines)
    : transfer_(transfer), lines_(std::move(lines)), startupToken_(ScriptStartupToken()) {
    Log("loaded " + std::to_string(lines_.size()) + " lines, startup token " + std::to_string(startupToken_));
}

SharedLocksScript::~SharedLocksScript() {
    if (connection_) connection_->Close();
}

void SharedLocksScript::Log(const std::string& text) const {
    const ByteVector& identity = transfer_.GetLogIdentity();
    const auto end = std::find(identity.begin(), identity.end(), uint8_t{0});
    LogPrint(kScriptLogMask, "SL script[%s]: %s", std::string(identity.begin(), end).c_str(), text.c_str());
}

void SharedLocksScript::OnSecondsTick() {
    if (next_ >= lines_.size()) return;
    if (!connection_) {
        Connect();
        return;
    }
    if (connection_->IsConnected()) SendDue();
}

void SharedLocksScript::Connect() {
    for (const std::shared_ptr<SyncPeer>& peer : transfer_.GetPeers()) {
        if (!peer->IsSharedLocksServer() || !peer->IsOnline()) continue;
        auto connection = std::make_shared<PeerMessageConnection>(peer, this, "sl script");
        if (!connection->Connect({})) return;
        peer->AddMessageConnection(connection);
        connection_ = std::move(connection);
        Log("connecting to the server peer");
        return;
    }
}

void SharedLocksScript::OnPeerConnected(PeerMessageConnection* connection) {
    if (connection != connection_.get()) return;
    Log("connected");
    SendDue();
}

void SharedLocksScript::SendDue() {
    while (next_ < lines_.size() && ScriptNow() >= resumeAt_) {
        const std::string& line = lines_[next_++];
        if (line.rfind(kScriptWait, 0) == 0) {
            resumeAt_ = ScriptNow() + std::max<int64_t>(0, std::atoll(line.c_str() + 5));
            continue;
        }
        BencEntity parsed = BencJson::FromJson(line);
        if (parsed.GetType() != BENC_DICT) {
            Log("skipped a line that is not a JSON object: " + line);
            continue;
        }
        auto& message = static_cast<BencodedDict&>(parsed);
        if (message.GetStringView("c") == "locks" && message.Get("startup_token") == nullptr)
            message.InsertInt("startup_token", static_cast<int32_t>(startupToken_));
        Log("sent " + BencToJson(message));
        message.InsertCString("m", "sl");
        connection_->SendMessage(message);
    }
}

bool SharedLocksScript::OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) {
    if (connection != connection_.get()) return true;
    if (message.GetDictMap().empty()) {
        // Closed or failed: the lines not yet sent go on a new connection.
        Log("connection closed");
        connection_.reset();
        return true;
    }
    Log("reply " + BencToJson(message));
    return true;
}
