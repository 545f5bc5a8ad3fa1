/*
 * Brings the agent process up, runs its message loop and takes it down again. InitCore goes from
 * the command line through the storage folder, the instance lock and the settings to a started
 * SyncManager, or returns an exit code. RunAgent then handles one queue of messages on the calling
 * thread until the quit message, shuts the core down and saves the settings. Other threads reach
 * the loop only through that queue, while the termination signal handler just sets atomics that
 * the loop turns into a quit request.
 */
#include "core/agent/wndmain.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/CoreLock.h"
#include "errors/ErrorInfo.h"
#include "core/agent/FileSync.h"
#include "core/state/links/UIStartupOptions.h"
#include "core/state/FolderConfig.h"
#include "core/agent/InterfaceBindingsSettings.h"
#include "core/state/config/CommandLineOptions.h"
#include "core/state/config/SyncConfig.h"
#include "core/files/db/TestDbTool.h"
#include "core/state/Upgrade.h"
#include "settings/GlobalSettingsValues.h"
#include "core/state/SettingsFile.h"
#include "fs/posix/LocalFS.h"
#include "fs/util/osfile/PidFile.h"
#include "util/time/CachedClock.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogClass.h"
#include "util/process/ArgParser.h"
#include "util/codec/Base64.h"
#include "util/bencode/BencRender.h"
#include "util/time/Clocks.h"
#include "util/process/ProcessState.h"
#include "util/process/Version.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/posix/PosixFiles.h"
#include "util/string/strfmt.h"

namespace {

// FailStart returns this, so a failed InitCore ends the process with status 1.
constexpr int kInitFailed = 1;
// The command line itself was wrong; nothing was started or created.
constexpr int kUsageError = 2;
// The agent ran, but its settings or state could not be saved at the end.
constexpr int kSaveFailedExit = 1;
// Not an exit status: being negative, it cannot be confused with the codes that InitCore returns
// when the process should end, and it tells the caller to go on to RunAgent.
constexpr int kAgentRuns = -1;
// With kLockRetryDelay this gives an instance that is just ending 30 x 100 ms, about three
// seconds, to release the lock.
constexpr int kLockTries = 30;
constexpr auto kLockRetryDelay = std::chrono::milliseconds(100);
constexpr size_t kComputerIdRandomBytes = 20;
// Counts the terminating zero: a label of 255 characters passes the check in RunAgent, one of 256
// fails it.
constexpr size_t kMaxLabelLength = 256;
// A signal handler cannot notify a condition variable, so an idle loop wakes this often to look at
// g_signalPending. It bounds how long a termination signal waits on an empty queue.
constexpr auto kSignalCheckInterval = std::chrono::milliseconds(250);


struct AgentMessageQueue;

// Allocated by the posting side and owned by the queue until Take hands it to the loop, which
// deletes it. Deleting a message does not free data.
struct AgentMessage {
    AgentMessageQueue* queue;
    uint32_t code;
    // The notification code for kAgentMsgNotification, 0 for timer and quit messages.
    int64_t argument;
    void* data;
};

// The mutex guards both messages and quitPosted. Messages are handled in the order they were
// posted.
struct AgentMessageQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<AgentMessage*> messages;
    // Set together with the quit message, so that at most one is queued per run; RunAgent clears
    // it at its end.
    bool quitPosted = false;
};

// Kept for the life of the process once created.
std::atomic<AgentMessageQueue*> g_agentQueue{nullptr};

// Written by the termination signal handler, read by AgentOnTimer.
std::atomic<int> g_signalNumber{0};
// Stored last by the handler with release order and exchanged with acquire order, so whoever sees
// it true also sees the matching g_signalNumber.
std::atomic<bool> g_signalPending{false};
std::atomic<bool> g_inAgentTimer{false};
std::atomic<bool> g_firstLaunch{false};

// The notification comes after the lock is released, so the woken loop does not run straight into
// a mutex still held here.
void Append(AgentMessageQueue& queue, uint32_t code, int64_t argument, void* data) {
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.messages.push_back(new AgentMessage{&queue, code, argument, data});
    }
    queue.ready.notify_one();
}

// Null when nothing came within the wait.
AgentMessage* Take(AgentMessageQueue& queue, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(queue.mutex);
    // The predicate is tested before sleeping and again after each wakeup, so a message posted
    // before the call returns at once and a spurious wakeup is not taken for a message.
    if (!queue.ready.wait_for(lock, wait, [&queue] { return !queue.messages.empty(); })) return nullptr;
    AgentMessage* message = queue.messages.front();
    queue.messages.pop_front();
    return message;
}

// Signal context: only lock-free atomics and sigaction.
void OnTerminationSignal(int signal) {
    // Puts the default action back for this signal, so a second SIGINT or SIGTERM of the same kind
    // ends the process at once, even when the loop is stuck or has not started yet.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    g_signalNumber.store(signal, std::memory_order_relaxed);
    g_signalPending.store(true, std::memory_order_release);
}

// Does nothing, but differs from SIG_IGN: an ignored signal stays ignored in programs started
// through exec, while a handled one goes back to its default there.
void OnHangupSignal(int) {}

// The two extra signals are blocked while the handler runs, so the handlers cannot interrupt each
// other. No SA_RESTART is set, so a blocking call that a handled signal interrupts may fail with
// EINTR.
void SetHandler(int signal, void (*handler)(int), int blocked1, int blocked2) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, blocked1);
    sigaddset(&action.sa_mask, blocked2);
    sigaction(signal, &action, nullptr);
}

void InstallSignalHandlers() {
    SetHandler(SIGINT, &OnTerminationSignal, SIGHUP, SIGTERM);
    SetHandler(SIGTERM, &OnTerminationSignal, SIGHUP, SIGINT);
    // Ignored only while the agent starts; InitCore installs the empty handler as its last step.
    SetHandler(SIGHUP, SIG_IGN, SIGINT, SIGTERM);
}

// Turns a pending signal into a quit in steps: the notification posted here comes back to
// HandleAgentMessage, which calls RequestQuit, which queues the quit message that ends the loop.
// The exchange consumes the flag, so one signal gives one notification.
void AgentOnTimer() {
    // A call made while another is still inside returns at once and leaves the pending flag to the
    // first.
    if (g_inAgentTimer.exchange(true)) return;
    if (g_signalPending.exchange(false, std::memory_order_acq_rel)) {
        LogPrintAlways("Received shutdown request via signal %d", g_signalNumber.load(std::memory_order_relaxed));
        PostAgentMessage(kAgentNotifyQuit, nullptr);
    }
    g_inAgentTimer.store(false);
}

// The quit message does not come here: RunAgent tests for it first. Unknown codes are ignored.
void HandleAgentMessage(const AgentMessage& message) {
    if (message.code == kAgentMsgTimer) {
        AgentOnTimer();
    } else if (message.code == kAgentMsgNotification && message.argument == kAgentNotifyQuit) {
        RequestQuit();
    }
}

void PostFromPlatform(uint32_t code, void* data) { PostAgentMessage(code, data); }

// Whether this kernel gives IPv6 sockets at all (a module left out, or
// ipv6.disable=1, answers EAFNOSUPPORT).
void LogIpv6Support() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LogPrintAlways("IPv6 is not available: %s", PlatformApi::ErrnoToString(errno).c_str());
        return;
    }
    ::close(fd);
    LogPrintAlways("IPv6 is available");
}

// Joins a relative path to the current folder: "data" in an agent started in "/srv" gives
// "/srv/data". An empty path, or one whose current folder cannot be read, comes back unchanged.
std::string AbsolutePath(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return path;
    std::string result = std::string(cwd) + "/" + path;
    std::free(cwd);
    return result;
}

// "/data//" becomes "/data", while the root "/" stays because one character is always kept.
std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Every missing folder of the chain is made owner-only.
bool MakeFolderChain(const std::string& path) {
    // Starts at index 1 so that a leading slash gives no empty part. For "/a/b/" the parts are
    // "/a", "/a/b" and the whole path. A part that already exists is accepted with its present
    // mode.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    // EEXIST is also the answer when a plain file has the name, so only this test proves that the
    // result is a folder. ENOTDIR is set by hand because the caller prints errno.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

std::string StorageFolderForPidFile() { return GetStoragePath(); }

// The storage folder named by "--storage", else by the configuration, else
// the default one. A named folder that cannot be made is an error: taking
// another folder would start a second identity. False when the start fails.
bool ApplyStorageOptions(ArgParser& args, bool* tookDefault) {
    *tookDefault = false;
    // The command line wins over a storage path from the configuration. Its folder is created here
    // when missing, with errno reported before any other call can change it.
    ArgGroup* storage = args.Find("storage");
    if (storage != nullptr && storage->ValueCount() > 0) {
        const std::string path = WithoutTrailingSlash(AbsolutePath(storage->Value(0)));
        if (!MakeFolderChain(path + "/")) {
            ReportExitReason("Can't create storage folder " + path + ": " + PlatformApi::ErrnoToString(errno));
            return false;
        }
        return SetStoragePath(path);
    }
    if (GetStoragePath()[0] != '\0') {
        // A relative storage_path is taken from the folder the agent started in.
        return SetStoragePath(WithoutTrailingSlash(AbsolutePath(GetStoragePath())));
    }
    *tookDefault = true;
    return SetStoragePath(WithoutTrailingSlash(CreateDefaultStoragePath(true)));
}

// The reason reported is the message of the last attempt. When the holder's pid can be read, the
// platform layer is asked to launch the application of that process before this start fails.
bool AcquireInstanceLock() {
    PidFile& pidFile = GetProcessPidFile();
    std::string message;
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        if (pidFile.TryLock(&message)) return true;
        std::this_thread::sleep_for(kLockRetryDelay);
    }
    const uint32_t holder = pidFile.ReadPid();
    if (holder != 0) PlatformApi::LaunchApplicationOfProcess(static_cast<int32_t>(holder));
    ReportExitReason(message);
    return false;
}

void OpenLogFile() {
    LogOutputSpec logFile;
    logFile.mode = kLogOutputFile;
    logFile.directory = GetStoragePath();
    logFile.fileName = kLogFileName;
    OpenLogOutput(logFile);
    EnsureOldLogFiles();
}

// An id that is already there is kept, so the random one is made only once as long as the settings
// file survives. When encoding fails the old value stays, since the free comes only after the new
// text exists.
void EnsureComputerId() {
    SettingsLockGuard lock(GetSettingsLock());
    char*& computerId = g_coreSettings.computer_id;
    if (computerId != nullptr && *computerId != '\0') return;
    uint8_t random[kComputerIdRandomBytes];
    RandomBytesMt(random, sizeof random);
    size_t length = 0;
    char* text = Base64EncodeRaw(random, kComputerIdBytes, &length, false, true);
    if (text == nullptr) return;
    std::free(computerId);
    computerId = text;
}

// Input comes from /dev/null, so a read from it ends at once. Both output buffers are flushed
// first, or text printed earlier would follow the redirection instead of reaching the console.
void RedirectStandardStreams() {
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull >= 0) {
        if (devNull != STDIN_FILENO) {
            ::dup2(devNull, STDIN_FILENO);
            ::close(devNull);
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    RedirectStdioToLog();
}

// Every failed start says why on the console; a step that did not say it
// itself gets the general line.
int FailStart() {
    // A step that already reported a precise reason must not have it followed by the general one.
    if (!ExitReasonReported()) {
        const std::string log = HasLogDirectory() ? MakeStoragePath(kLogFileName) : std::string();
        ReportExitReason(log.empty() ? std::string("The agent could not start") : "The agent could not start; see " + log);
    }
    std::fflush(stdout);
    FlushLog();
    return kInitFailed;
}

// Has to run before SyncManager::Init: while no queue exists, PostAgentMessage and PostAgentTimer
// drop what they are given. An existing queue is kept, since other threads may hold its pointer.
void SetUpAgentLoop() {
    if (g_agentQueue.load(std::memory_order_acquire) == nullptr) g_agentQueue.store(new AgentMessageQueue());
    PlatformApi::SetAgentMessagePoster(&PostFromPlatform);
}

// "benc2js FILE": prints a bencoded file as JSON text.
int RunBenc2JsTool(ArgGroup& option, bool proxyMode) {
    if (option.ValueCount() != 1) {
        PrintUsage(proxyMode);
        return 1;
    }
    const char* path = option.Value(0);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const ErrorInfo error(static_cast<int32_t>(errno));
        std::printf("%s\n", StrFormat("Can't open file \"%s\": %O", path, &error).c_str());
        return 1;
    }
    struct stat st {};
    // A failed fstat counts as size 0, so it ends in the same message as an empty file.
    const off_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
    if (size <= 0) {
        ::close(fd);
        std::printf("%s\n", StrFormat("File \"%s\" is empty", path).c_str());
        return 1;
    }
    std::string bytes(static_cast<size_t>(size), '\0');
    size_t done = 0;
    int readError = 0;
    // A read may return fewer bytes than asked, so it repeats until the measured size is reached.
    // If the file shrank meanwhile, say from 100 bytes to 60, the read returns 0 and the shortfall
    // is reported as EIO.
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            readError = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done < bytes.size()) {
        const ErrorInfo error(static_cast<int32_t>(readError));
        std::printf("%s\n", StrFormat("Can't read file \"%s\": %O", path, &error).c_str());
        return 1;
    }
    BencEntity value;
    const auto* first = reinterpret_cast<const uint8_t*>(bytes.data());
    const bool decoded = Bencoding::Decode(first, value, first + bytes.size()) != nullptr;
    // A lone number or string is valid bencoding too, but is refused here: only a container is
    // printed.
    if (!decoded || (value.GetType() != BENC_DICT && value.GetType() != BENC_LIST)) {
        std::printf("%s\n", StrFormat("Invalid file \"%s\": not a bencoded dictionary or list", path).c_str());
        return 1;
    }
    std::printf("%s\n", BencToJson(value).c_str());
    return 0;
}

}  // namespace

// The caller's code travels in the message's argument; the message's own code only marks it as a
// notification.
void PostAgentMessage(uint32_t code, void* data) {
    if (AgentMessageQueue* queue = g_agentQueue.load(std::memory_order_acquire))
        Append(*queue, kAgentMsgNotification, code, data);
}

void PostAgentTimer() {
    if (AgentMessageQueue* queue = g_agentQueue.load(std::memory_order_acquire))
        Append(*queue, kAgentMsgTimer, 0, nullptr);
}

// May be called repeatedly and from several threads: the test and the post happen under one lock,
// so only the first call queues a quit. Messages queued earlier are still handled; those that come
// later are discarded by RunAgent.
void RequestQuit() {
    AgentMessageQueue* queue = g_agentQueue.load(std::memory_order_acquire);
    if (queue == nullptr) {
        SetShuttingDown(true);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (IsShuttingDown() || queue->quitPosted) return;
        SetShuttingDown(true);
        queue->quitPosted = true;
        queue->messages.push_back(new AgentMessage{queue, kAgentMsgQuit, 0, nullptr});
    }
    queue->ready.notify_one();
}

// The files are loaded before the options are applied, so an option given on the command line has
// the last word. Null means that a configuration file could not be loaded.
std::shared_ptr<SyncConfig> ParseCommandLine(const char* programPath, ArgParser& args) {
    auto config = std::make_shared<SyncConfig>();
    if (!LoadConfigFilesFromCommandLine(args, *config)) return nullptr;
    ApplyCommandLineOptions(args, *config, programPath);
    return config;
}

// Returns kAgentRuns when the core is up and RunAgent should follow; each other value is the exit
// code of a process that has nothing left to run. The order of the steps matters, because many
// rely on what an earlier one has set.
int InitCore(void*, int argc, char** argv) {
    SeedRand();
    CreateDebugOptions();
    StartLogToStderr();

    UpdateCachedClocks();
    CoreWallNow.store(static_cast<int64_t>(::time(nullptr)));
    CoreNow.store(SteadyTimestamp());
    SetStartWallTime(CoreWallNow.load());
    SetStartSteadyTime(SteadyTimestamp());

    static ArgParser args(GetCommandLineOptions(), kCommandLineOptionCount);
    args.Clear();
    const char* programPath = argc > 0 ? argv[0] : "";
    const bool parsed = args.Parse(argc, argv);
    const std::vector<std::string> withoutValue = parsed ? FindOptionsWithoutValue(args) : std::vector<std::string>();
    if (!parsed || !withoutValue.empty()) {
        for (uint64_t i = 0; i < args.ErrorCount(); ++i) std::printf("%s\n", args.Error(i));
        for (const std::string& message : withoutValue) std::printf("%s\n", message.c_str());
        PrintUsage(IsProxyModeRequested(args, programPath));
        std::fflush(stdout);
        return kUsageError;
    }

    // From here a first SIGINT or SIGTERM is only recorded, and takes effect once RunAgent's loop
    // looks at it. A second one of the same kind ends the process during the start.
    InstallSignalHandlers();
    // The file layer applies the recorded mask to the modes it sets itself;
    // the process keeps its own mask (never 0), so every other creation
    // honours it too.
    const mode_t processMask = ::umask(0);
    ::umask(processMask);
    LocalFS::InitUmask();
    ::umask(processMask);
    // The tools run instead of the agent.
    if (ArgGroup* tool = args.Find("testdb")) {
        int code = 1;
        if (tool->ValueCount() != 1) PrintUsage(IsProxyModeRequested(args, programPath));
        else code = RunTestDbTool(tool->Value(0), stdout);
        std::fflush(stdout);
        return code;
    }
    if (ArgGroup* tool = args.Find("benc2js")) {
        const int code = RunBenc2JsTool(*tool, IsProxyModeRequested(args, programPath));
        std::fflush(stdout);
        return code;
    }
    if (args.Find("debug") != nullptr) SetLogEchoToStdout(true);
    if (args.Find("debugui") != nullptr) SetUiDebugFlag(true);

    std::shared_ptr<SyncConfig> config = ParseCommandLine(programPath, args);
    // Migration is tried only when neither the command line nor the configuration names a folder.
    // The parse is then repeated into a new SyncConfig, because the first one saw the state before
    // the migration.
    if (config && args.Find("storage") == nullptr && GetStoragePath()[0] == '\0') {
        Upgrade::MigrateOldStorageIfNeeded();
        config = ParseCommandLine(programPath, args);
    }
    if (!config) return FailStart();

    // Before anything touches the storage folder: help needs no instance.
    if (args.Find("help") != nullptr) {
        PrintUsage(IsProxyModeRequested(args, programPath));
        std::fflush(stdout);
        return 0;
    }

    bool tookDefault = false;
    if (!ApplyStorageOptions(args, &tookDefault)) return FailStart();
    const std::string storage = GetStoragePath();
    if (storage.empty() || !LocalFS::IsPathAccessible(storage.c_str())) {
        ReportExitReason("Storage folder doesn't exist: " + storage);
        return FailStart();
    }

    // Must be decided before anything can write the settings file, whose absence is the only sign
    // of a first launch. The answer is used again below for the automatic start and the
    // configuration.
    const bool firstLaunch = !LocalFS::Exists(MakeStoragePath(kSettingsFileName).c_str());
    g_firstLaunch.store(firstLaunch, std::memory_order_relaxed);
    if (firstLaunch && config->config_path.empty()) {
        // Where the default file goes, for whoever started the agent.
        ReportExitReason("Configuration file was not supplied during first launch: put it in " +
                         DefaultStoragePath(true) + "/sync.conf or start with --config FILE");
        std::fflush(stdout);
        FlushLog();
        return kExitCodeShowConfigChooser;
    }

    // The lock comes before the first write into the folder, so that a
    // second agent never rewrites the settings or the log of the first.
    PidFile::SetStorageFolderReader(&StorageFolderForPidFile);
    if (!config->pid_file.empty()) SetPidFilePath(AbsolutePath(config->pid_file));
    if (!AcquireInstanceLock()) return FailStart();

    if (firstLaunch && tookDefault) PlatformApi::SetAutoStart(true);
    OpenLogFile();
    LogPrintAlways("%s %s starting, storage folder \"%s\"", kAgentProductName, Upgrade::kCurrentVersionText,
                   storage.c_str());

    // Only creates the object; its Init waits until the settings, the computer id and the message
    // queue are in place.
    SyncManager::Create();
    GetDebugOptions()->SetStorageFolder(storage);
    GetDebugOptions()->LoadFromEnvironment();

    // The settings file's bind_interface is checked by the network layer's parser.
    InstallInterfaceBindingsHooks();
    LoadSettingsFile();
    // Told once the settings lock is free again: the listeners read settings.
    {
        CoreLockGuard lock;
        ForEachCoreListener([](SyncCoreListener* listener) { listener->OnSettingsLoaded(); });
    }
    // Comes after the load, so that no save can replace the file's contents with values not yet
    // read from it.
    AllowSettingsSave();
    // The configuration file's servers become the folders' default configuration.
    InstallFolderConfigHooks();
    // Applied over the loaded settings; in the opposite order the load could undo what the
    // configuration set.
    config->ApplyToGlobals(firstLaunch);

    // Has to follow the load, otherwise a stored id would look missing and be replaced with a new
    // one.
    EnsureComputerId();
    RedirectStandardStreams();
    SetUpAgentLoop();
    GetProcessPidFile().WritePid();

    ApplyUIStartupOptions(*config);
    if (!SyncManager::syncManager->Init(config)) return FailStart();
    LogIpv6Support();

    SetHandler(SIGHUP, &OnHangupSignal, SIGINT, SIGTERM);
    return kAgentRuns;
}

// Blocks until the quit message arrives, then returns the process exit code. Without a queue it
// goes straight to the shutdown.
int RunAgent(const char* revision, const char* version) {
    if (std::strlen(revision) >= kMaxLabelLength) AssertFailed(QS_ASSERT_SOURCE("core/wndmain"), 5494, kAssertCode);
    if (std::strlen(version) >= kMaxLabelLength) AssertFailed(QS_ASSERT_SOURCE("core/wndmain"), 5495, kAssertCode);
    if (GetDebugOptions() == nullptr) ReportAssertFailure(QS_ASSERT_SOURCE("core/wndmain"), 5499, kAssertCode);

    if (AgentMessageQueue* queue = g_agentQueue.load(std::memory_order_acquire)) {
        for (;;) {
            AgentMessage* message = Take(*queue, kSignalCheckInterval);
            if (message == nullptr) {
                // The session's tick stops while the network reloads or
                // before it runs; a termination signal must not wait for it.
                if (g_signalPending.load(std::memory_order_acquire)) AgentOnTimer();
                continue;
            }
            // Read before the message is deleted, since the loop's exit test comes after the
            // delete.
            const bool quit = message->code == kAgentMsgQuit;
            if (!quit) HandleAgentMessage(*message);
            delete message;
            if (quit) break;
        }
    }

    bool stateSaved = true;
    if (SyncManager::syncManager != nullptr) {
        SyncManager::syncManager->Shutdown();
        // Asked between Shutdown and Destroy: the answer exists only after the first and its
        // object is gone after the second.
        stateSaved = !SyncManager::syncManager->StateSaveFailedAtShutdown();
    }
    SyncManager::Destroy();

    {
        SettingsLockGuard lock(GetSettingsLock());
        g_coreSettings.v = kAgentVersionNumber;
        g_coreSettings.rt += GetUptimeSeconds();
        g_coreSettings.runtime_since_born += static_cast<int32_t>(g_coreSettings.rt);
    }
    // Saved after the core is gone, so changes made during its shutdown are included. The settings
    // lock taken above has been released by now.
    const bool settingsSaved = SaveSettingsFile();

    const std::string exitMessage = GetExitMessage();
    if (!exitMessage.empty())
        std::fprintf(stderr, "**** ERROR ****\n**** %s\n%s\n%s\n", exitMessage.c_str(), revision, version);

    if (AgentMessageQueue* queue = g_agentQueue.load(std::memory_order_acquire)) {
        // Ticks posted while the core shut down are not handled any more.
        std::lock_guard<std::mutex> lock(queue->mutex);
        // Only the messages are freed. The queue itself stays, so a thread that still posts
        // through the pointer writes into live memory.
        for (AgentMessage* message : queue->messages) delete message;
        queue->messages.clear();
        queue->quitPosted = false;
    }
    SetShuttingDown(false);
    int code = GetExitCode();
    if (!settingsSaved || !stateSaved) {
        // Whoever started the agent must learn that its last changes are lost.
        const char* what = !settingsSaved && !stateSaved ? "settings and state" : !settingsSaved ? "settings" : "state";
        ReportExitReason(
            StrFormat("Could not save the %s to %s at shutdown; see %s", what, GetStoragePath(), kLogFileName));
        // A nonzero code set by the agent is kept; only a run that would have reported success is
        // turned into a failure.
        if (code == 0) code = kSaveFailedExit;
    }
    FlushLog();
    return code;
}

// False until InitCore has looked for the settings file.
bool IsFirstLaunch() { return g_firstLaunch.load(std::memory_order_relaxed); }

// Stops the core without the rest of RunAgent's ending: it does not itself save the settings file,
// empty the queue or work out an exit code. Harmless to the core when no SyncManager exists, as
// Shutdown is then skipped.
void DestroyCore() {
    if (SyncManager::syncManager != nullptr) SyncManager::syncManager->Shutdown();
    SyncManager::Destroy();
    FlushLog();
}

