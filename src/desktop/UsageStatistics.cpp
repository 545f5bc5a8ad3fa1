#include "desktop/UsageStatistics.h"

#include <algorithm>
#include <set>

#include "core/base/CoreLock.h"
#include "core/state/SettingsFile.h"
#include "settings/GlobalSettingsValues.h"
#include "lang/SyncLocalization.h"
#include "net/http/HttpClientConnection.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencstream.h"
#include "util/codec/Base64.h"
#include "util/codec/TextCodecs.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/process/Version.h"
#include "util/time/CoreClock.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr int kLoadTwiceAssertLine = 133;

constexpr const char* kCounterNames[] = {"direct", "relay", "tpr", "ppr", "fr", "enf", "eaf",
                                         "ti",     "l",     "la",  "ssfs", "ssfd", "ssfc"};
constexpr const char* kPlatform = "linux";
constexpr const char* kEdition = "fr";
constexpr const char* kDefaultServer = "stats.quorbel.net";

std::string LanguageText() {
    char code[8] = {};
    LanguageCodeToText(GetCurrentLanguageCode(), code);
    return code[0] != 0 ? std::string(code) : std::string("en");
}

std::string SystemVersion() {
    int64_t numbers[3] = {};
    PlatformApi::GetOsVersionNumbers(numbers);
    return StrFormat("%Ld.%Ld.%Ld", numbers[0], numbers[1], numbers[2]);
}

uint64_t Growth(uint64_t now, uint64_t base) { return now > base ? now - base : 0; }

std::string ProgramVersionText() {
    const Version v = GetAppVersion();
    return StrFormat("%d.%d.%d.%d", v.major, v.minor, v.build, v.revision);
}

}  // namespace

UsageStatistics::UsageStatistics() : server_(kDefaultServer) {
    clock_.coarse = [] { return CoreNow.load(std::memory_order_relaxed); };
    clock_.wall = [] { return CoreWallNow.load(std::memory_order_relaxed); };
    sender_ = [](const std::string& url, std::function<void(HttpClientConnection&)> done) {
        return HttpClientConnection::SendRequest(HttpRequest(HTTP_GET, url), std::move(done), false);
    };
}

UsageStatistics::~UsageStatistics() { CancelRequests(); }

bool UsageStatistics::SetServer(std::string host) {
    if (host.empty() || host.find('/') != std::string::npos) return false;
    server_ = std::move(host);
    return true;
}

int64_t UsageStatistics::Coarse() const { return clock_.coarse(); }
int64_t UsageStatistics::Wall() const { return clock_.wall(); }

bool UsageStatistics::Allowed() const {
    SettingsLockGuard lock(GetSettingsLock());
    return g_coreSettings.send_statistics != 0;
}

// ---- Core thread, core lock held

void UsageStatistics::ClearState() {
    loaded_ = false;
    lastBasicEventTime_ = lastDataTransferredTime_ = lastFileActionTime_ = 0;
    shutdownTime_.store(0, std::memory_order_relaxed);
    firstEngagementTime_ = 0;
    dataTotalDown_ = dataTotalUp_ = netTotalDown_ = netTotalUp_ = 0;
    uint32_t random = 0;
    ReadRandomBytes(&random, sizeof random);
    randomNumber_ = static_cast<int32_t>(random % 100);
    // Before the core's clock words are set the counter reads 0, which
    // would mean "send at once": events still wait for the first tick.
    queueUntil_ = std::max<int64_t>(Coarse(), 1);
    for (int64_t& counter : counters_) counter = 0;
    TakeCoreBaselines();
}

void UsageStatistics::SetCoreView(CoreView view) {
    core_ = std::move(view);
    TakeCoreBaselines();
}

void UsageStatistics::TakeCoreBaselines() {
    for (size_t i = 0; i < std::size(coreSeen_); ++i)
        coreSeen_[i] = core_.coreCount ? core_.coreCount(static_cast<Counter>(i)) : 0;
    payloadSeen_ = core_.payloadBytes ? core_.payloadBytes() : std::pair<uint64_t, uint64_t>();
    networkBase_ = core_.networkBytes ? core_.networkBytes() : std::pair<uint64_t, uint64_t>();
}

void UsageStatistics::CatchUpWithCore() {
    if (core_.coreCount) {
        for (size_t i = 0; i < std::size(coreSeen_); ++i) {
            const uint64_t now = core_.coreCount(static_cast<Counter>(i));
            if (now > coreSeen_[i]) counters_[i] += static_cast<int64_t>(now - coreSeen_[i]);
            coreSeen_[i] = now;
        }
    }
    if (core_.payloadBytes) {
        const auto [sent, received] = core_.payloadBytes();
        if (sent > payloadSeen_.first) AddDataUp(sent - payloadSeen_.first);
        if (received > payloadSeen_.second) AddDataDown(received - payloadSeen_.second);
        payloadSeen_ = {sent, received};
    }
}

void UsageStatistics::Init() {
    ClearState();
    // Once per process in the agent; a test's next core starts afresh too.
    queue_.clear();
    startupSent_ = false;
    startup_ = StartupTimes();
    startup_.st = Wall();
    OnStartupTiming();
    initialized_ = true;
}

void UsageStatistics::Reset() { ClearState(); }

void UsageStatistics::SendStatisticEvent(const std::string& name, const std::string& action,
                                         const BencodedDict* payload, bool addCommon, int32_t kind) {
    StatEvent event{name, action, payload != nullptr ? *payload : BencodedDict(), kind, Wall()};
    if (queueUntil_ > 0) {
        queue_.push_back(std::move(event));
        return;
    }
    if (!Allowed()) return;
    if (addCommon) AddCommonFields(event.payload);
    DoSendStatisticEvent(event);
}

void UsageStatistics::DoSendStatisticEvent(StatEvent& event) {
    if (!Allowed()) return;
    BencodedDict& out = event.payload;
    out.InsertCString("eventName", event.name.c_str());
    out.InsertCString("action", event.action.c_str());
    out.InsertInt64("ts", event.time);
    out.InsertCString("pl", kPlatform);
    out.InsertCString("sysver", SystemVersion().c_str());
    int64_t install = 0;
    int32_t campaign = 0;
    {
        SettingsLockGuard lock(GetSettingsLock());
        if (computerId_.empty() && g_coreSettings.computer_id != nullptr) computerId_ = g_coreSettings.computer_id;
        if (g_coreSettings.install_time == 0) g_coreSettings.install_time = Wall();
        install = g_coreSettings.install_time;
        campaign = g_coreSettings.campaign_code;
    }
    if (computerId_.empty()) LogPrintMasked(LOG_GENERAL, "Stat: no computer id, the event goes without one");
    out.InsertCString("cid", computerId_.c_str());
    out.InsertCString("cv", ProgramVersionText().c_str());
    out.InsertInt("cc", campaign);
    out.InsertInt64("ssb", event.time - install);
    out.InsertCString("b", kEdition);

    const std::string url = MakeAddress(event.kind, out);
    if (!core_.started || !core_.started()) {
        LogPrintMasked(LOG_GENERAL, "Stat: %s", url.c_str());
        return;
    }
    // The completion may run before the sender returns, even inside it: the
    // lock is not held across the send, and a request already finished is
    // never listed.
    auto finished = std::make_shared<bool>(false);
    std::shared_ptr<HttpClientConnection> connection = sender_(url, [this, finished](HttpClientConnection& done) {
        done.ForceClose();
        std::lock_guard lock(pendingMutex_);
        *finished = true;
        std::erase_if(pendingRequests_, [&](const auto& c) { return c.get() == &done; });
    });
    std::lock_guard lock(pendingMutex_);
    if (connection && !*finished) pendingRequests_.push_back(std::move(connection));
}

std::string UsageStatistics::MakeAddress(int32_t kind, const BencodedDict& event) const {
    const std::string json = BencToJson(event);
    const std::string encoded = UrlEncode(Base64Encode(json.data(), json.size()));
    return StrFormat("https://i-%d.b-%d-%d-%d.%s/e?i=%d&e=%s", kind, 4, 1, 1, server_.c_str(), kind,
                     encoded.c_str());
}

void UsageStatistics::AddCommonFields(BencodedDict& out) {
    CatchUpWithCore();
    out.InsertInt64("data", static_cast<int64_t>(dataTotalDown_ + dataTotalUp_));
    CoreLockGuard lock;
    const std::pair<const char*, int32_t> known[] = {{"D", 1}, {"V", 2}, {"M", 3}, {"L", 4}, {"P", 5}, {"S", 6}};
    std::vector<std::pair<std::string, std::string>> table;
    table.emplace_back("H", PlatformApi::GetHomeFolder(PlatformApi::kHomeFolderHome));
    for (const auto& [letter, index] : known) table.emplace_back(letter, PlatformApi::GetKnownFolder(index));

    bool deu = false;
    int32_t fil = 0, fol = 0, fols = 0, sff = 0, readOnly = 0, readWrite = 0;
    std::set<std::string> peers, users;
    std::string kd;
    const int64_t now = Wall();
    const std::vector<UsageFolder> folders = core_.folders ? core_.folders() : std::vector<UsageFolder>();
    for (const UsageFolder& folder : folders) {
        fil += static_cast<int32_t>(folder.files);
        if (folder.files == 1) ++sff;
        if (folder.selectiveSync) ++fols;
        if (folder.access == 1) ++readWrite;
        if (folder.access == 2) ++readOnly;
        for (const UsageFolder::Peer& peer : folder.peers) {
            if (peer.connected || now - peer.lastSeen < kCheckinPeriod) deu = true;
            peers.insert(peer.id);
            users.insert(peer.user);
        }
        ++fol;
        for (const auto& [letter, path] : table)
            if (!path.empty() && path == folder.displayPath) kd += letter;
    }
    out.InsertBool("deu", deu);
    out.InsertBool("odeu", now - lastDataTransferredTime_ < kCheckinPeriod);
    out.InsertInt("fil", fil);
    out.InsertInt("fol", fol);
    out.InsertInt("fols", fols);
    out.InsertInt64("l", Get(Counter::l));
    out.InsertInt64("la", Get(Counter::la));
    out.InsertInt("peers", static_cast<int32_t>(peers.size()));
    out.InsertInt("users", static_cast<int32_t>(users.size()));
    out.InsertInt64("ssfs", Get(Counter::ssfs));
    out.InsertInt64("ssfd", Get(Counter::ssfd));
    out.InsertInt64("ssfc", Get(Counter::ssfc));
    out.InsertInt("sff", sff);
    out.InsertCString("lang", LanguageText().c_str());
    out.InsertCString("kd", kd.c_str());
    BencodedDict& foli = out.InsertDict("foli");
    BencodedDict& shares = foli.InsertDict("s");
    if (readOnly != 0) shares.InsertInt("R", readOnly);
    if (readWrite != 0) shares.InsertInt("W", readWrite);
    foli.InsertDict("a");
    out.InsertInt64("trfc", 0);
    if (core_.hasApiKey && core_.hasApiKey()) {
        const auto [first, second] = core_.takeApiCalls ? core_.takeApiCalls() : std::pair<uint64_t, uint64_t>();
        out.InsertInt64("apic", static_cast<int64_t>(first + second));
    }
}

void UsageStatistics::OnSecondsTick() {
    if (!loaded_) return;
    CatchUpWithCore();
    if (!core_.started || !core_.started()) return;
    if (core_.shuttingDown && core_.shuttingDown()) return;
    const int64_t now = Coarse();
    if (queueUntil_ != 0 && now >= queueUntil_) {
        queueUntil_ = 0;
        std::vector<StatEvent> due = std::move(queue_);
        queue_.clear();
        for (StatEvent& event : due) DoSendStatisticEvent(event);
    }
    // A steady counter may be below a day after boot: "never" is 0, not a
    // time a day before now.
    if (lastBasicEventTime_ == 0 || now - lastBasicEventTime_ > kCheckinPeriod) {
        SendStatisticEvent("syncBasic", lastBasicEventTime_ != 0 ? "checkin" : "startup", nullptr, true,
                           kOrdinaryEvent);
        lastBasicEventTime_ = now;
    }
}

void UsageStatistics::OnShutdown() {
    shutdownTime_.store(Coarse(), std::memory_order_relaxed);
    SendStatisticEvent("syncBasic", "shutdown", nullptr, true, kOrdinaryEvent);
    lastBasicEventTime_ = Coarse();
}

void UsageStatistics::CancelRequests() {
    std::vector<std::shared_ptr<HttpClientConnection>> pending;
    {
        std::lock_guard lock(pendingMutex_);
        pending.swap(pendingRequests_);
    }
    for (const auto& connection : pending) connection->ForceClose();
}

bool UsageStatistics::CanFinishShutdown() {
    if (Coarse() - shutdownTime_.load(std::memory_order_relaxed) > kShutdownGraceSeconds) return true;
    std::lock_guard lock(pendingMutex_);
    return pendingRequests_.empty();
}

size_t UsageStatistics::PendingCount() {
    std::lock_guard lock(pendingMutex_);
    return pendingRequests_.size();
}

void UsageStatistics::OnStartupTiming() {
    const StartupTimes& t = startup_;
    if (minimized_ || startupSent_) return;
    if (t.st == 0 || t.slct == 0 || t.wot == 0 || t.uilt == 0 || t.clt == 0 || t.uifdt == 0 || t.ua.empty()) return;
    startupSent_ = true;
    BencodedDict payload;
    payload.InsertInt64("st", t.st);
    payload.InsertInt64("slct", t.slct);
    payload.InsertInt64("wot", t.wot);
    payload.InsertInt64("uilt", t.uilt);
    payload.InsertInt64("clt", t.clt);
    payload.InsertInt64("uifdt", t.uifdt);
    payload.InsertCString("ua", t.ua.c_str());
    SendStatisticEvent("syncPerformance", "startup", &payload, true, kOrdinaryEvent);
}

void UsageStatistics::OnStateLoadStarted() {
    startup_.slct = Wall();
    OnStartupTiming();
}

void UsageStatistics::OnStateLoadFinished() {
    startup_.clt = Wall();
    OnStartupTiming();
}

void UsageStatistics::FileAction(const std::string& action) {
    const int64_t now = Coarse();
    if (lastFileActionTime_ != 0 && now - lastFileActionTime_ < kFileActionPeriod) return;
    lastFileActionTime_ = now;
    BencodedDict payload;
    payload.InsertCString("fa", action.c_str());
    SendStatisticEvent("syncSS", "fileAction", &payload, false, kOrdinaryEvent);
}

void UsageStatistics::OnInstall(const std::optional<std::string>& type) {
    BencodedDict payload;
    payload.InsertCString("type", type ? type->c_str() : "regular");
    SendStatisticEvent("syncBasic", "install", &payload, false, kOrdinaryEvent);
}

void UsageStatistics::OnUpgrade(const std::string& previousVersion) {
    BencodedDict payload;
    payload.InsertCString("pv", previousVersion.c_str());
    SendStatisticEvent("syncBasic", "upgrade", &payload, false, kOrdinaryEvent);
}

void UsageStatistics::AddDataUp(uint64_t bytes) {
    dataTotalUp_ += bytes;
    lastDataTransferredTime_ = Wall();
    if (firstEngagementTime_ == 0) firstEngagementTime_ = lastDataTransferredTime_;
}

void UsageStatistics::AddDataDown(uint64_t bytes) {
    dataTotalDown_ += bytes;
    lastDataTransferredTime_ = Wall();
    if (firstEngagementTime_ == 0) firstEngagementTime_ = lastDataTransferredTime_;
}

uint64_t UsageStatistics::GetNetTotalUp() const {
    if (!core_.networkBytes) return netTotalUp_;
    return netTotalUp_ + Growth(core_.networkBytes().first, networkBase_.first);
}

uint64_t UsageStatistics::GetNetTotalDown() const {
    if (!core_.networkBytes) return netTotalDown_;
    return netTotalDown_ + Growth(core_.networkBytes().second, networkBase_.second);
}

std::map<std::string, std::string> UsageStatistics::GetRequestParams() const {
    const Version v = GetAppVersion();
    const uint32_t packed = (static_cast<uint32_t>(v.major) << 24) | (static_cast<uint32_t>(v.minor) << 16) |
                            static_cast<uint32_t>(v.build);
    return {{"pl", kPlatform},
            {"v", StrFormat("%u", packed)},
            {"lang", LanguageText()},
            {"sysver", SystemVersion()},
            {"b", kEdition},
            {"rn", StrFormat("%d", randomNumber_)}};
}

// ---- State file

void UsageStatistics::Load(const BencEntity* value) { Load(value, nullptr); }

void UsageStatistics::Load(const BencEntity* value, const BencodedDict* state) {
    const BencodedDict* stat =
        value != nullptr && value->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(value) : nullptr;
    if (stat != nullptr && (GetNetTotalUp() != 0 || GetNetTotalDown() != 0)) {
        // Loaded twice, or counted before the load: the saved totals would
        // be lost in the sum.
        ReportAssertFailure(QS_ASSERT_SOURCE("Stat"), kLoadTwiceAssertLine, kAssertCode);
        stat = nullptr;
    }
    if (stat == nullptr) {
        if (state != nullptr) {
            counters_[static_cast<size_t>(Counter::direct)] = state->GetInt64("directTotal", 0);
            counters_[static_cast<size_t>(Counter::relay)] = state->GetInt64("relayTotal", 0);
        }
        loaded_ = true;
        return;
    }
    for (size_t i = 0; i < std::size(kCounterNames); ++i) counters_[i] = stat->GetInt64(kCounterNames[i], 0);
    if (stat->Get("netTotalUpBytes") != nullptr) {
        dataTotalDown_ = static_cast<uint64_t>(stat->GetInt64("dataTotalDownBytes", 0));
        dataTotalUp_ = static_cast<uint64_t>(stat->GetInt64("dataTotalUpBytes", 0));
        netTotalDown_ = static_cast<uint64_t>(stat->GetInt64("netTotalDownBytes", 0));
        netTotalUp_ = static_cast<uint64_t>(stat->GetInt64("netTotalUpBytes", 0));
    } else if (stat->Get("totalUploadBytes") != nullptr) {
        // The older writer spelled the key so.
        dataTotalDown_ = static_cast<uint64_t>(stat->GetInt64("totalDownloadDytes", 0));
        dataTotalUp_ = static_cast<uint64_t>(stat->GetInt64("totalUploadBytes", 0));
        netTotalDown_ = dataTotalDown_;
        netTotalUp_ = dataTotalUp_;
    } else {
        const int64_t total = stat->Get("data") != nullptr
                                  ? stat->GetInt64("data", 0)
                                  : Get(Counter::direct) + Get(Counter::relay);
        dataTotalDown_ = dataTotalUp_ = static_cast<uint64_t>(total / 2);
        netTotalDown_ = netTotalUp_ = dataTotalDown_;
    }
    lastDataTransferredTime_ = stat->GetInt64("lastDataTrasferredTime", 0);
    firstEngagementTime_ = stat->GetInt64("firstEngagementTime", firstEngagementTime_);
    randomNumber_ = stat->GetInt("randomNumber", randomNumber_);
    if (lastDataTransferredTime_ != 0 && firstEngagementTime_ == 0) {
        SettingsLockGuard lock(GetSettingsLock());
        firstEngagementTime_ = g_coreSettings.install_time;
    }
    const BencEntity* refs = stat->Get("refs");
    if (refs != nullptr && refs->GetType() == BENC_DICT) {
        const BencEntity* peers = static_cast<const BencodedDict*>(refs)->Get("peers");
        if (peers != nullptr && peers->GetType() == BENC_LIST) {
            const auto* list = static_cast<const BencodedList*>(peers);
            std::lock_guard lock(refsMutex_);
            for (size_t i = 0; i < list->GetCount(); ++i)
                if (const BencodedDict* peer = list->GetDict(i)) refs_.push_back(peer->GetStringCopy("peer_id"));
        }
    }
    loaded_ = true;
}

bool UsageStatistics::Write(BencodeWriter& out, const char* key) {
    CatchUpWithCore();
    out.WriteCString(key);
    out.WriteRaw("d");
    for (size_t i = 0; i < std::size(kCounterNames); ++i) {
        out.WriteCString(kCounterNames[i]);
        out.WriteInt64(counters_[i]);
    }
    const std::pair<const char*, int64_t> values[] = {
        {"lastDataTrasferredTime", lastDataTransferredTime_},
        {"firstEngagementTime", firstEngagementTime_},
        {"dataTotalUpBytes", static_cast<int64_t>(dataTotalUp_)},
        {"dataTotalDownBytes", static_cast<int64_t>(dataTotalDown_)},
        {"netTotalUpBytes", static_cast<int64_t>(GetNetTotalUp())},
        {"netTotalDownBytes", static_cast<int64_t>(GetNetTotalDown())},
    };
    for (const auto& [name, number] : values) {
        out.WriteCString(name);
        out.WriteInt64(number);
    }
    out.WriteCString("randomNumber");
    out.WriteInt(randomNumber_);
    out.WriteCString("refs");
    out.WriteRaw("d");
    out.WriteCString("peers");
    out.WriteRaw("l");
    {
        std::lock_guard lock(refsMutex_);
        for (const std::string& id : refs_) {
            out.WriteRaw("d");
            out.WriteCString("peer_id");
            out.WriteString(id.data(), static_cast<uint32_t>(id.size()));
            out.WriteRaw("e");
        }
    }
    out.WriteRaw("e");
    out.WriteRaw("e");
    return out.WriteRaw("e");
}
