#pragma once
// The page host: a platform's window with its web view, as the page window
// (SyncWindow) and its script bridge (SyncJSNativeInterop) drive it. The
// bridge knows nothing of the web engine; a host turns these calls into its
// own. No host ships on Linux (the desktop UI's windows are pages in the
// user's browser, BrowserWindows.h); the tests drive the bridge through a
// recording host of their own.
//
// Threads: a host has one thread of its own, its UI thread, and calls its
// client there only. Its operations run on that thread, except those marked
// "any thread", which queue their work onto it and return.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/bencode/bencoding.h"

class SyncUISchemeHandler;

// The answer road of one page message on a host with reply support: called
// once with the reply, or with nothing when there is none.
using PageReply = std::function<void(std::optional<BencEntity> reply)>;

// Named arguments of a script call, in the order the call lists them.
using PageScriptArguments = std::vector<std::pair<std::string, BencEntity>>;

// What the host tells the window. The host's thread.
class PageHostClient {
public:
    // The page's main frame is about to load url; false cancels the load.
    virtual bool ShouldNavigate(const std::string& url) = 0;
    // The page at pageUrl posted a message to the handler named handler; body
    // is the message as JSON text. reply is empty on a host without reply
    // support; otherwise it must be called once.
    virtual void OnScriptMessage(const std::string& handler, const std::string& pageUrl, const std::string& body,
                                 PageReply reply) = 0;
    // The window closes, by the user or by Close; once, while its frame is
    // still there.
    virtual void OnWindowWillClose() = 0;

protected:
    ~PageHostClient() = default;
};

class PageHost {
public:
    virtual ~PageHost() = default;

    // Null: the host calls nobody any more.
    virtual void SetClient(PageHostClient* client) = 0;

    // ---- The window
    // What the title bar adds to the frame's height; 0 when the host can't tell.
    virtual int32_t TitleBarHeight() = 0;
    virtual void SetFrame(int32_t x, int32_t y, int32_t width, int32_t height) = 0;
    virtual void Center() = 0;
    virtual void SetMinSize(int32_t width, int32_t height) = 0;
    virtual void SetMaxSize(int32_t width, int32_t height) = 0;
    // Above the ordinary windows (the level of modal panels).
    virtual void SetTopmost(bool on) = 0;
    // Any thread.
    virtual void SetTitle(const std::string& title) = 0;
    // Any thread: the application and the window to the front, the window
    // the key window.
    virtual void Show() = 0;
    // Any thread: closes the window; the client hears OnWindowWillClose on
    // the host's thread. Nothing once closed.
    virtual void Close() = 0;
    // Any thread. False when there is no window (any more).
    virtual bool GetFrame(int32_t* x, int32_t* y, int32_t* width, int32_t* height) = 0;

    // ---- The page
    // The page's persistent local storage lives in this folder.
    virtual void SetLocalStorageFolder(const std::string& folder) = 0;
    // Loads of scheme:// addresses are answered by the handler, which the
    // caller keeps for the host's life.
    virtual void SetSchemeHandler(const std::string& scheme, SyncUISchemeHandler* handler) = 0;
    // The web inspector. Any thread.
    virtual void SetDeveloperTools(bool on) = 0;
    virtual bool DeveloperTools() = 0;
    // Whether a message handler answers through the message's reply.
    virtual bool SupportsReplies() = 0;
    // The page may post messages to a handler of this name (OnScriptMessage).
    virtual void AddScriptMessageHandler(const std::string& name) = 0;
    virtual void Load(const std::string& url) = 0;
    // Any thread: the script runs in the page's main frame later; its
    // result and errors are ignored.
    virtual void EvaluateScript(const std::string& script) = 0;
    // Any thread, on a host with reply support: the script runs as the body
    // of an asynchronous function whose parameters are the arguments' names,
    // with their values; result and errors ignored.
    virtual void CallAsyncScript(const std::string& script, const PageScriptArguments& arguments) = 0;
};
