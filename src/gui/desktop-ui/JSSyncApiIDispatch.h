#pragma once
// The page API object of one UI page: the script object "trovel" with its
// seventeen members (table in the source), and the page's ear on the core.
// callapi runs a command of the core's command object (BaseJSApi) at once or,
// asynchronously, on the object's own thread in batches whose replies reach
// the page as callback 55; setcallback names the page function that
// receives those replies and the core's events. Events that arrive before
// the page named its function wait (the newest 100) until it does.
//
// Reference counted (IDispatchExBase): the page host holds one reference,
// the message that registers the object with the core another while it is
// queued. The host calls Detach when the page goes; after that nothing
// reaches the delegate.
//
// Threads:
// - The page's thread (the host's): every member through Invoke, Detach.
// - The core thread "mt": SetUpListener (from the queued message) and the
//   core events, which arrive with the core lock held and end in OnEvent;
//   a host may call OnEvent itself.
// - The asynchronous thread: Run, one batch per wake-up.
// - lock_ (recursive) guards callbackName_, deferred_, pending_ and
//   delegate_; it is held while calling the delegate, which only queues work
//   for the page and never calls back. Lock order: the core lock, then lock_.
// - thread_ is touched by the page's thread only; signalled_ by any thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gui/desktop-ui/IDispatchExBase.h"
#include "gui/desktop-ui/JSSyncApiLogFilter.h"
#include "gui/webui/SyncUIListener.h"
#include "util/threads/AlertableThread.h"

class BaseJSApi;
class BencodedDict;
class PosixThread;
struct JSApiCallContext;

// The page host's side, as the page object calls it. Any thread; each call
// only queues work for the page and returns.
class JSSyncApiIDispatchDelegate {
public:
    virtual void CloseWindow() = 0;
    virtual std::string GetParameter() = 0;
    virtual void SetTitle(const std::string& title) = 0;
    virtual void SetDebugtools(bool on) = 0;
    virtual bool GetDebugtools() = 0;
    // window.trovel.onCallback(name, [callbackId, value]); true when queued.
    virtual bool CallFunction(const std::string& name, int32_t callbackId, const std::string& value) = 0;

protected:
    virtual ~JSSyncApiIDispatchDelegate() = default;
};

class JSSyncApiIDispatch final : public IDispatchExBase, public SyncUIEventCallbackListener, public AlertableThread {
public:
    // Member dispatch ids.
    enum Member : DISPID {
        kAlert = 256,
        kShowChooseFolderDialog = 257,
        kCloseWindow = 258,
        kOpenNewWindow = 259,
        kCopyToClipboard = 260,
        kParameter = 261,
        kShowNotification = 262,
        kDebugTools = 263,
        kCallApi = 264,
        kSetCallback = 265,
        kOpenPath = 266,
        kOpenUrl = 267,
        kPerformanceStatEvent = 268,
        kPerformanceStatSetUa = 269,
        kShowChooseFileDialog = 270,
        kGetUiFile = 271,
        kOpenSysPreferences = 272,
    };
    // Callback id of asynchronous replies.
    static constexpr int32_t kAsyncReplyId = 55;
    // Events kept for a page that has not named its function yet.
    static constexpr size_t kMaxDeferredEvents = 100;

    // Count 1. Queues the core registration (SetUpListener) on "mt"; api is
    // the core's command object (a missing one is reported, and every call
    // is then answered "No API handler"). The log filter reads clock, the
    // core's cached steady clock when null.
    JSSyncApiIDispatch(JSSyncApiIDispatchDelegate* delegate, std::weak_ptr<BaseJSApi> api,
                       JSSyncApiLogFilter::Clock clock = nullptr);

    // Core thread, core lock held: registers the object's core-listener part;
    // the first time in the process also replays folder errors raised before
    // any page existed.
    void SetUpListener();
    // The page went: leaves the core, forgets the delegate, stops the
    // asynchronous thread. Page thread, without the core lock.
    void Detach();

    HRESULT Invoke(DISPID id, const IID& iid, LCID locale, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, uint32_t* argError) override;
    // One member; -1 for an id that names none.
    HRESULT InvokeMember(DISPID id, uint16_t flags, DISPPARAMS* params, VARIANT* result);

    // Delivered (1) or kept for later (1), else dropped (0).
    bool OnEvent(int32_t callbackId, const std::string& json, bool canDefer) override;

    // AlertableThread.
    intptr_t Run() override;
    void Wake() override;

    // The folder and secret values of an event shown as "[secret]", for its
    // log line.
    static std::string HideSecretsForLog(std::string value);

private:
    ~JSSyncApiIDispatch() override;

    HRESULT CallApi(DISPPARAMS* params, VARIANT* result);
    HRESULT SetCallback(DISPPARAMS* params);
    // The page services, with their arguments (JSSyncApiPageServices.cpp).
    HRESULT PageService(DISPID id, DISPPARAMS* params, VARIANT* result);
    uint64_t QueueAsyncCall(const std::string& action, const BencodedDict& request);
    // No name: the thread stopped, its wake-up channel drained, a fresh handle.
    void ResetChannel();
    void DrainPipe();

    std::recursive_mutex lock_;
    JSSyncApiLogFilter filter_;
    std::deque<std::pair<int32_t, std::string>> deferred_;
    JSSyncApiIDispatchDelegate* delegate_;
    std::string callbackName_;
    std::weak_ptr<BaseJSApi> api_;
    std::vector<std::pair<uint64_t, std::shared_ptr<JSApiCallContext>>> pending_;
    std::unique_ptr<PosixThread> thread_;
    int pipe_[2] = {-1, -1};
    std::atomic<uint8_t> signalled_{0};
};
