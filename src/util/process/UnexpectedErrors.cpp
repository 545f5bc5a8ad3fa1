#include "util/process/UnexpectedErrors.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "util/print/LogPrint.h"
#include "util/threads/ThreadTimer.h"

namespace UnexpectedErrors {

const char kTunnel[] = "Tunnel";
const char kBencodingDecode[] = "BencodingDecode";
const char kCompression[] = "Compression";
const char kEncryption[] = "Encryption";
const char kPieceChecksum[] = "PieceChecksum";
const char kTorrentTimeout[] = "TorrentTimeout";
const char kHTTPIncompleteResponse[] = "HTTPIncompleteResponse";
const char kMTLongTask[] = "MTLongTask";

namespace {

// In the order "all" arms them.
const char* const kAllNames[] = {
    kTunnel,        kBencodingDecode, kCompression,           kEncryption,
    kPieceChecksum, kTorrentTimeout,  kHTTPIncompleteResponse, kMTLongTask,
};

// Written only by Init during start-up; read without a lock afterwards.
constinit std::vector<const char*> g_armed;

std::atomic<bool> g_stopWatcher{false};
std::thread g_watcher;

constexpr auto kLookInterval = std::chrono::milliseconds(50);
// Looks at one stuck pass after the signal before the assertion takes over.
constexpr int kLooksAfterSignal = 10;

// Runs in the thread that was stuck, so its stack is the one a dump shows.
void OnLongTaskSignal(int) { std::abort(); }

void WatchMessageThread(IdleMeter* meter, pthread_t messageThread) {
    std::optional<uint64_t> previous;
    int looksLeft = kLooksAfterSignal;
    while (!g_stopWatcher.load(std::memory_order_acquire)) {
        const uint64_t sample = meter->GetBusySince();
        if (previous && *previous != 0 && *previous == sample) {
            pthread_kill(messageThread, SIGUSR2);
            if (looksLeft == 0) AssertFailed(QS_ASSERT_SOURCE("core/UnexpectedErrors"), 157, kAssertCode);
            --looksLeft;
        } else {
            looksLeft = kLooksAfterSignal;
        }
        std::this_thread::sleep_for(kLookInterval);
        previous = sample;
    }
}

std::string ToLowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Names a word gives: all eight for "all", one name, or none.
void AppendNamesOf(const std::string& word, std::vector<const char*>& out) {
    if (word == "all") {
        out.insert(out.end(), std::begin(kAllNames), std::end(kAllNames));
        return;
    }
    for (const char* name : kAllNames) {
        if (ToLowerAscii(name) == word) {
            out.push_back(name);
            return;
        }
    }
    LogPrint(LOG_FILES, "Unexpected errors: unexpected unknown error value %S", word.c_str());
}

}  // namespace

void Init() {
    const char* env = std::getenv("ORVANTI_SYNC_UNEXPECTED_ERRORS");
    const std::string value = ToLowerAscii(env ? env : "");

    std::vector<const char*> given;
    for (size_t i = 0; i < value.size();) {
        if (!IsWordChar(value[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < value.size() && IsWordChar(value[j])) ++j;
        AppendNamesOf(value.substr(i, j - i), given);
        i = j;
    }

    std::vector<const char*> armed;
    if (!value.empty() && value[0] == '-') {
        armed.assign(std::begin(kAllNames), std::end(kAllNames));
        for (const char* name : given) {
            auto it = std::find(armed.begin(), armed.end(), name);
            if (it != armed.end()) armed.erase(it);
        }
    } else {
        armed = std::move(given);
    }
    g_armed = std::move(armed);

    std::string joined;
    for (const char* name : g_armed) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    LogPrint(LOG_FILES, "Unexpected errors: will fail on: %S", joined.c_str());
}

void Check(const char* name) {
    for (const char* armed : g_armed) {
        if (armed == name) {
            LogPrint(LOG_FILES, "Unexpected errors: unexpected error %S, stop", name);
            AssertFailed(QS_ASSERT_SOURCE("core/UnexpectedErrors"), 117, kAssertCode);
        }
    }
}

void StartWatcher(IdleMeter* meter) {
    if (std::find(g_armed.begin(), g_armed.end(), kMTLongTask) == g_armed.end()) return;
    if (g_watcher.joinable()) AssertFailed(QS_ASSERT_SOURCE("core/UnexpectedErrors"), 138, kAssertCode);
    g_stopWatcher.store(false, std::memory_order_release);

    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
    struct sigaction action {};
    action.sa_handler = &OnLongTaskSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, nullptr);

    g_watcher = std::thread(WatchMessageThread, meter, pthread_self());
}

void StopWatcher() {
    g_stopWatcher.store(true, std::memory_order_release);
    if (g_watcher.joinable()) g_watcher.join();
}

const std::vector<const char*>& GetArmedList() { return g_armed; }

}  // namespace UnexpectedErrors
