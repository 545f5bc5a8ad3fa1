/*
 * Shows the desktop UI's windows in a separate host process, and in the browser when no such
 * process can run. Opening a window starts the host if needed, registers the window under a number
 * and builds its controller. Messages from the host arrive on reader threads, are matched to a
 * window by number and host generation, and are delivered one at a time on a single windows'
 * thread. Install must come before the first hosted window; Uninstall switches new windows to the
 * browser, then tears everything down. The configuration dialog is a separate, blocking run of a
 * program.
 */
#include "gui/linux/HostedWindows.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "gui/desktop-ui/BrowserWindows.h"
#include "gui/desktop-ui/DesktopUI.h"
#include "gui/desktop-ui/HtmlUIStorage.h"
#include "gui/desktop-ui/PageWindowController.h"
#include "gui/desktop-ui/SyncJSNativeInterop.h"
#include "gui/desktop-ui/SyncWindow.h"
#include "gui/linux/WindowHostPage.h"
#include "gui/linux/WindowHostProcess.h"
#include "gui/linux/WindowHostProtocol.h"
#include "gui/webui/WebuiConnection.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

extern char** environ;

namespace {

namespace P = WindowHostProtocol;

// GTK opens its display and styles before the hello; a loaded machine may
// take its time.
constexpr auto kHelloWait = std::chrono::seconds(20);

// The windows' thread: posted work, one at a time, in posting order.
class WindowsThread {
public:
    WindowsThread() : thread_([this] { Run(); }) {}
    ~WindowsThread() { Stop(); }
    WindowsThread(const WindowsThread&) = delete;
    WindowsThread& operator=(const WindowsThread&) = delete;

    // Dropped once stopped.
    void Post(std::function<void()> work) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (stopped_) return;
            work_.push_back(std::move(work));
        }
        wake_.notify_one();
    }
    // After the work that runs; what waits is dropped. Not on the thread itself.
    void Stop() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopped_ = true;
            work_.clear();
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            // A stop wins over waiting work: Run returns even when the queue still holds
            // something.
            wake_.wait(hold, [this] { return stopped_ || !work_.empty(); });
            if (stopped_) return;
            std::function<void()> work = std::move(work_.front());
            work_.pop_front();
            // Work runs without the lock, so it can Post more work itself and other threads can
            // post while it runs.
            hold.unlock();
            work();
            hold.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    bool stopped_ = false;
    // Declared last: the thread starts in the constructor and at once uses the lock, the queue and
    // the flag, which must exist by then.
    std::thread thread_;
};

// Owns the host process, the controllers and the table of windows. lock_ guards the host, its
// generation, unavailable_ and the controllers, and stays held while a host starts, which may take
// as long as kHelloWait. The reader threads therefore use registryLock_ alone, which guards pages_
// and is never held together with lock_.
class Windows {
public:
    explicit Windows(std::string program) : program_(std::move(program)) {}

    SyncWindowController* Open(DesktopUI* ui, const DesktopWindowInfo& info);
    // Uninstall: nothing is delivered any more, every window goes, then the host.
    void Stop();

private:
    // A page window and what came for it before its opener was done.
    struct Entry {
        WindowHostPage* page = nullptr;
        // The host run that shows this window; messages from another run are not for it.
        uint64_t generation = 0;
        bool ready = false;
        std::vector<BencodedDict> held;
    };

    // lock_ held: the running host, started when there is none; null when
    // none can run.
    std::shared_ptr<WindowHostProcess> HostLocked(uint64_t* generation);
    // Reader threads.
    void OnMessage(uint64_t generation, BencodedDict message);
    void OnGone(uint64_t generation);
    // registryLock_ held: to the windows' thread, or held for later.
    void QueueLocked(int64_t id, Entry& entry, BencodedDict message);
    // Windows' thread.
    void Deliver(int64_t id, const BencodedDict& message);

    const std::string program_;
    WindowsThread thread_;

    std::mutex lock_;
    std::shared_ptr<WindowHostProcess> host_;
    uint64_t generation_ = 0;
    bool unavailable_ = false;
    std::vector<std::unique_ptr<PageWindowController>> controllers_;

    std::mutex registryLock_;
    std::map<int64_t, Entry> pages_;
    std::atomic<int64_t> nextId_{0};
};

std::atomic<Windows*> g_windows{nullptr};

SyncWindowController* OpenHostedWindow(DesktopUI* ui, const DesktopWindowInfo& info) {
    Windows* windows = g_windows.load(std::memory_order_acquire);
    return windows != nullptr ? windows->Open(ui, info) : BrowserWindows::OpenWindow(ui, info);
}

// ---- Any thread: opening

std::shared_ptr<WindowHostProcess> Windows::HostLocked(uint64_t* generation) {
    // Set once the very first start has failed; later windows go straight to the browser without
    // waiting for a start again.
    if (unavailable_) return nullptr;
    if (host_ == nullptr || !host_->Alive()) {
        // The handlers carry their host's generation from the start, but generation_ moves only
        // when the start succeeds. The first host is 1; after it dies its successor is 2, so a
        // late message from host 1 can't reach a window of host 2.
        const uint64_t next = generation_ + 1;
        WindowHostProcess::Handlers handlers;
        handlers.onMessage = [this, next](BencodedDict message) { OnMessage(next, std::move(message)); };
        handlers.onGone = [this, next] { OnGone(next); };
        std::shared_ptr<WindowHostProcess> started = WindowHostProcess::Start(program_, std::move(handlers), kHelloWait);
        if (started == nullptr) {
            // Only a host that ran once is worth starting again.
            if (host_ == nullptr) {
                unavailable_ = true;
                LogPrintAlways("[UI] No window host can run here: the windows open in the browser");
            }
            // After a failed restart host_ still points to the dead host, so this window opens in
            // the browser and the next one tries a start again.
            return nullptr;
        }
        generation_ = next;
        host_ = std::move(started);
    }
    *generation = generation_;
    return host_;
}

SyncWindowController* Windows::Open(DesktopUI* ui, const DesktopWindowInfo& info) {
    std::shared_ptr<WindowHostProcess> host;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        host = HostLocked(&generation);
    }
    if (host == nullptr) return BrowserWindows::OpenWindow(ui, info);
    // The host shows the UI's pages at their scheme addresses only, which the
    // scheme handler serves from the UI folder (--uipath) as from the bundle.
    DesktopWindowInfo shown = info;
    const std::string folder = HtmlUIStorage::GetInstance()->GetURL(std::string());
    if (!folder.empty() && !folder.starts_with(SyncWindow::kUIScheme) && shown.html.starts_with(folder))
        shown.html = SyncJSNativeInterop::kPagePrefix + shown.html.substr(folder.size());
    // Numbers start at 1, so 0, which OnMessage reads from a message without a window number,
    // matches no window.
    const int64_t id = ++nextId_;
    auto page = std::make_unique<WindowHostPage>(host, id, [this](std::function<void()> work) {
        thread_.Post(std::move(work));
    });
    {
        std::lock_guard<std::mutex> hold(registryLock_);
        // Registered before the window is shown: a message that comes while ShowWindow still runs
        // finds its entry and is held instead of dropped.
        Entry& entry = pages_[id];
        entry.page = page.get();
        entry.generation = generation;
    }
    std::unique_ptr<PageWindowController> controller =
        PageWindowController::ShowWindow(shown, ui, std::move(page), WebUi::CommandObject());
    // Taken now, because the controller is moved into the list next; it stays there until Stop.
    SyncWindowController* window = controller->Delegate();
    {
        std::lock_guard<std::mutex> hold(lock_);
        controllers_.push_back(std::move(controller));
    }
    if (ui != nullptr) ui->OnWindowOpened(info.id, window);
    std::lock_guard<std::mutex> hold(registryLock_);
    Entry& entry = pages_[id];
    // Ready is set and the held messages are queued under one hold of the lock, so a newer message
    // can't overtake them: with a and b held, a c arriving now waits for the lock and is posted
    // after b.
    entry.ready = true;
    std::vector<BencodedDict> held = std::move(entry.held);
    for (BencodedDict& message : held) QueueLocked(id, entry, std::move(message));
    return window;
}

// ---- Reader threads

void Windows::OnMessage(uint64_t generation, BencodedDict message) {
    const std::string op = message.GetStringCopy(P::kOp);
    if (op == P::kLog) {
        LogPrint(LOG_UI, "[UI] window host: %s", message.GetStringCopy(P::kText).c_str());
        return;
    }
    const int64_t id = message.GetInt64(P::kWindow, 0);
    std::lock_guard<std::mutex> hold(registryLock_);
    const auto it = pages_.find(id);
    // Only a window of this host: a number it made up finds nothing.
    if (it == pages_.end() || it->second.generation != generation) return;
    QueueLocked(id, it->second, std::move(message));
}

void Windows::OnGone(uint64_t generation) {
    LogPrintAlways("[UI] The window host ended; its windows are closed");
    std::lock_guard<std::mutex> hold(registryLock_);
    for (auto& [id, entry] : pages_) {
        if (entry.generation != generation) continue;
        // Each window of the ended host gets the closing message the host can no longer send. It
        // queues behind what had already arrived, so earlier messages are still delivered first.
        BencodedDict closing;
        closing.InsertCString(P::kOp, P::kClosing);
        QueueLocked(id, entry, std::move(closing));
    }
}

void Windows::QueueLocked(int64_t id, Entry& entry, BencodedDict message) {
    if (!entry.ready) {
        entry.held.push_back(std::move(message));
        return;
    }
    // Posted while registryLock_ is held, which keeps the order of arrival. The closure carries
    // the number, not the page, and Deliver looks the page up when it runs.
    thread_.Post([this, id, message = std::move(message)] { Deliver(id, message); });
}

// ---- Windows' thread

void Windows::Deliver(int64_t id, const BencodedDict& message) {
    WindowHostPage* page = nullptr;
    {
        // The lock covers the lookup only: handling a message may take long or open another
        // window, which needs this lock itself.
        std::lock_guard<std::mutex> hold(registryLock_);
        const auto it = pages_.find(id);
        if (it != pages_.end()) page = it->second.page;
    }
    // Pages go only once this thread has stopped.
    if (page != nullptr) page->Deliver(message);
}

// ---- Uninstall

void Windows::Stop() {
    // The thread stops first, so no Deliver is using a page when the controllers go. Work the
    // pages post during their teardown is dropped by the stopped thread. The controllers and the
    // host are taken out under the lock but destroyed outside it.
    thread_.Stop();
    std::vector<std::unique_ptr<PageWindowController>> controllers;
    std::shared_ptr<WindowHostProcess> host;
    {
        std::lock_guard<std::mutex> hold(lock_);
        controllers.swap(controllers_);
        host = std::move(host_);
    }
    {
        std::lock_guard<std::mutex> hold(registryLock_);
        pages_.clear();
    }
    // The windows let go of their pages and the host; the last one ends it.
    controllers.clear();
    host.reset();
}

}  // namespace

namespace HostedWindows {

std::string ProgramPath() { return PlatformApi::GetSyncBundle() + "/" + P::kProgramName; }

void Install(const std::string& program) {
    // Stored before the opener is set, so the first window opened through it finds the object. No
    // host process starts until then.
    g_windows.store(new Windows(program), std::memory_order_release);
    PlatformApi::SetDesktopWindowOpener(&OpenHostedWindow);
}

void Uninstall() {
    // No window opens here any more, then the windows go.
    PlatformApi::SetDesktopWindowOpener(&BrowserWindows::OpenWindow);
    // The exchange hands the object to one caller only; a second Uninstall finds null and does
    // nothing more.
    if (Windows* windows = g_windows.exchange(nullptr, std::memory_order_acq_rel)) {
        windows->Stop();
        delete windows;
    }
}

// Blocks until the dialog's process ends. Gives its exit code, 0 to 255, or -1 when it did not
// start, could not be waited for or was ended by a signal.
int RunConfigDialog(const std::string& program, const std::string& configPath, const std::string& helpAddress) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Closes everything from descriptor 3 up in the child, so it inherits none of this process's
    // open files or sockets; standard output and error stay shared.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(P::kConfigDialogOption),
                            const_cast<char*>(configPath.c_str()), const_cast<char*>(helpAddress.c_str()), nullptr};
    pid_t pid = -1;
    const int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself instead of setting errno.
    if (err != 0) {
        LogPrintAlways("[UI] The configuration dialog did not start: %s", std::strerror(err));
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal handled here only interrupts the wait; the child still runs, so the wait is
        // repeated.
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace HostedWindows
