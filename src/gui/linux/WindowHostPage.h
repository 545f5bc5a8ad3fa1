#pragma once
// A page host (gui/desktop-ui/PageHost.h) whose window lives in the window
// host process: every operation becomes a message on its line, and the
// window's questions (may this address load, a script message, a page of
// the UI scheme, the window closes) come back as messages that Deliver
// answers through the client. The window is made in the host process when
// the page loads (or shows), with everything set up before; what changes
// later is sent as it changes. Replies go through the script message's
// reply (the window host's WebKitGTK has them). The frame is the last one
// the host reported; TitleBarHeight what its hello said.
//
// Threads: the windows' thread (HostedWindows.h) calls Deliver and, through
// it, the client. Every PageHost operation may run
// on any thread: lock_ guards the set-up, the frame and the flags;
// clientLock_ (recursive: the client may call back while it is being told
// something) guards client_ and is held while the client is told.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gui/desktop-ui/PageHost.h"
#include "util/bencode/bencoding.h"

class WindowHostProcess;

class WindowHostPage final : public PageHost {
public:
    using Poster = std::function<void(std::function<void()>)>;

    // post hands work to the windows' thread.
    WindowHostPage(std::shared_ptr<WindowHostProcess> process, int64_t id, Poster post);
    ~WindowHostPage() override;
    WindowHostPage(const WindowHostPage&) = delete;
    WindowHostPage& operator=(const WindowHostPage&) = delete;

    int64_t Id() const { return id_; }
    const std::shared_ptr<WindowHostProcess>& Process() const { return process_; }

    // Windows' thread: one message of the host about this window ("closing"
    // also when the host process has gone, and the window with it).
    void Deliver(const BencodedDict& message);

    void SetClient(PageHostClient* client) override;
    int32_t TitleBarHeight() override;
    void SetFrame(int32_t x, int32_t y, int32_t width, int32_t height) override;
    void Center() override;
    void SetMinSize(int32_t width, int32_t height) override;
    void SetMaxSize(int32_t width, int32_t height) override;
    void SetTopmost(bool on) override;
    void SetTitle(const std::string& title) override;
    void Show() override;
    void Close() override;
    bool GetFrame(int32_t* x, int32_t* y, int32_t* width, int32_t* height) override;
    void SetLocalStorageFolder(const std::string& folder) override;
    void SetSchemeHandler(const std::string& scheme, SyncUISchemeHandler* handler) override;
    void SetDeveloperTools(bool on) override;
    bool DeveloperTools() override;
    bool SupportsReplies() override { return true; }
    void AddScriptMessageHandler(const std::string& name) override;
    void Load(const std::string& url) override;
    void EvaluateScript(const std::string& script) override;
    void CallAsyncScript(const std::string& script, const PageScriptArguments& arguments) override;

private:
    struct Frame {
        int32_t x = -1;
        int32_t y = -1;
        int32_t width = 0;
        int32_t height = 0;
    };

    BencodedDict Message(const char* op) const;
    void Send(const BencodedDict& message);
    // lock_ held: sends the window's set-up once; later changes go one by one.
    void OpenLocked(const std::string& url, bool show);
    void SendSizesLocked();
    // Windows' thread: the client hears of it once, then the host lets go of
    // the window.
    void Closed();
    void AnswerScheme(int64_t n, const std::string& url);

    const std::shared_ptr<WindowHostProcess> process_;
    const int64_t id_;
    const Poster post_;

    std::recursive_mutex clientLock_;
    PageHostClient* client_ = nullptr;

    std::mutex lock_;
    bool opened_ = false;
    // Closing: the client is being told; closed: it was, and the host let go.
    bool closing_ = false;
    bool closed_ = false;
    Frame frame_;
    int32_t minWidth_ = -1;
    int32_t minHeight_ = -1;
    int32_t maxWidth_ = -1;
    int32_t maxHeight_ = -1;
    bool center_ = false;
    bool topmost_ = false;
    bool developerTools_ = false;
    std::string title_;
    std::string storageFolder_;
    BencodedList handlers_;
    // The caller keeps the handlers for the host's life.
    std::map<std::string, SyncUISchemeHandler*> schemes_;
};
