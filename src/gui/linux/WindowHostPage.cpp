/*
 * Turns the operations on a page window into messages for the host process, and the host's
 * messages back into calls of the client or a scheme handler. Until the first Load or Show the
 * setters only store their values; OpenLocked then sends them all in one message, and later
 * changes go out one by one. Whatever the host asks enters through Deliver and is answered under
 * the number it came with. The user's close and Close both end in Closed, after which neither Load
 * nor Show opens the window again. Where both locks are needed clientLock_ comes first, so the
 * client must not be called with lock_ held.
 */
#include "gui/linux/WindowHostPage.h"

#include <utility>

#include "gui/desktop-ui/SyncUISchemeHandler.h"
#include "gui/linux/WindowHostProcess.h"
#include "gui/linux/WindowHostProtocol.h"
#include "util/bencode/BencRender.h"
#include "util/memory/ByteVector.h"

namespace {

namespace Wire = WindowHostProtocol;

void InsertText(BencodedDict& message, const char* key, const std::string& text) {
    message.InsertString(key, text.data(), static_cast<int64_t>(text.size()));
}

// One request of a page of a registered scheme, answered into a message.
class SchemeAnswer final : public SchemeTask {
public:
    // Keeps a reference to message, so the dictionary has to outlive the task; AnswerScheme holds
    // both on its stack.
    SchemeAnswer(BencodedDict& message, std::string url) : message_(message), url_(std::move(url)) {}

    const std::string& RequestUrl() const override { return url_; }
    void DidReceiveResponse(const SchemeResponse& response) override {
        message_.InsertInt(Wire::kStatus, response.status);
        // A list of two-element lists rather than a dictionary, so that the order is kept and a
        // name can occur twice.
        BencodedList& headers = message_.InsertList(Wire::kHeaders);
        for (const auto& [name, value] : response.headers) {
            BencodedList& pair = headers.AppendList();
            pair.AppendString(name.data(), name.size());
            pair.AppendString(value.data(), value.size());
        }
    }
    // Collected here because the data key is written once, in DidFinish: pieces of 3 and 5 bytes
    // reach the host as one value of 8.
    void DidReceiveData(const ByteVector& data) override { data_.Append(data.data(), data.size()); }
    void DidFinish() override { message_.InsertByteVector(Wire::kData, data_); }
    // An error code in the answer is what marks a failed load; bytes collected before the failure
    // are not put into the message.
    void DidFailWithError(const SchemeError& error) override { message_.InsertInt(Wire::kError, error.code); }

private:
    BencodedDict& message_;
    const std::string url_;
    ByteVector data_;
};

std::string SchemeOf(const std::string& url) {
    const size_t colon = url.find(':');
    return colon == std::string::npos ? std::string() : url.substr(0, colon);
}

}  // namespace

WindowHostPage::WindowHostPage(std::shared_ptr<WindowHostProcess> process, int64_t id, Poster post)
    : process_(std::move(process)), id_(id), post_(std::move(post)) {}

// A window that went through Closed has opened_ false again, so the host gets one destroy for it,
// not two. The client is not told here.
WindowHostPage::~WindowHostPage() {
    std::lock_guard<std::mutex> hold(lock_);
    if (opened_) Send(Message(Wire::kDestroy));
}

BencodedDict WindowHostPage::Message(const char* op) const {
    BencodedDict message;
    message.InsertCString(Wire::kOp, op);
    message.InsertInt64(Wire::kWindow, id_);
    return message;
}

void WindowHostPage::Send(const BencodedDict& message) { process_->Send(message); }

// Waits while another thread is inside a call of the client. Once SetClient(nullptr) has returned,
// no other thread is using the old client through this page, and later messages find none.
void WindowHostPage::SetClient(PageHostClient* client) {
    std::lock_guard<std::recursive_mutex> hold(clientLock_);
    client_ = client;
}

// ---- The window

int32_t WindowHostPage::TitleBarHeight() { return process_->TitleBarHeight(); }

// The wanted frame is stored even when the window is open, so GetFrame returns it at once; a frame
// message from the host replaces it later.
void WindowHostPage::SetFrame(int32_t x, int32_t y, int32_t width, int32_t height) {
    std::lock_guard<std::mutex> hold(lock_);
    frame_ = {x, y, width, height};
    if (!opened_) return;
    BencodedDict message = Message(Wire::kFrame);
    message.InsertInt(Wire::kX, x);
    message.InsertInt(Wire::kY, y);
    message.InsertInt(Wire::kWidth, width);
    message.InsertInt(Wire::kHeight, height);
    Send(message);
}

void WindowHostPage::Center() {
    std::lock_guard<std::mutex> hold(lock_);
    center_ = true;
    if (opened_) Send(Message(Wire::kCenter));
}

// Minimum and maximum travel in one message, so a change of either sends all four numbers, with -1
// for those never set.
void WindowHostPage::SetMinSize(int32_t width, int32_t height) {
    std::lock_guard<std::mutex> hold(lock_);
    minWidth_ = width;
    minHeight_ = height;
    if (opened_) SendSizesLocked();
}

void WindowHostPage::SetMaxSize(int32_t width, int32_t height) {
    std::lock_guard<std::mutex> hold(lock_);
    maxWidth_ = width;
    maxHeight_ = height;
    if (opened_) SendSizesLocked();
}

void WindowHostPage::SendSizesLocked() {
    BencodedDict message = Message(Wire::kSizes);
    message.InsertInt(Wire::kMinWidth, minWidth_);
    message.InsertInt(Wire::kMinHeight, minHeight_);
    message.InsertInt(Wire::kMaxWidth, maxWidth_);
    message.InsertInt(Wire::kMaxHeight, maxHeight_);
    Send(message);
}

void WindowHostPage::SetTopmost(bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    topmost_ = on;
    if (!opened_) return;
    BencodedDict message = Message(Wire::kTopmost);
    message.InsertInt(Wire::kOn, on ? 1 : 0);
    Send(message);
}

void WindowHostPage::SetTitle(const std::string& title) {
    std::lock_guard<std::mutex> hold(lock_);
    title_ = title;
    if (!opened_) return;
    BencodedDict message = Message(Wire::kTitle);
    InsertText(message, Wire::kText, title);
    Send(message);
}

// Showing before anything was loaded opens the window with no address, and the later Load goes out
// as a message of its own. The closing_ test comes first: after Closed, opened_ is false again and
// would otherwise lead to a second open under the same id.
void WindowHostPage::Show() {
    std::lock_guard<std::mutex> hold(lock_);
    if (closing_) return;
    if (!opened_) return OpenLocked(std::string(), true);
    Send(Message(Wire::kShow));
}

// Posted rather than run here, because Closed calls the client, which belongs on the windows'
// thread. The work captures this, so the page must still exist when it runs.
void WindowHostPage::Close() {
    post_([this] { Closed(); });
}

// False before the window is opened and after it has closed, with the four outputs left untouched.
// It tests closed_, not closing_, so a client that is just hearing of the close can still read the
// last frame.
bool WindowHostPage::GetFrame(int32_t* x, int32_t* y, int32_t* width, int32_t* height) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!opened_ || closed_) return false;
    *x = frame_.x;
    *y = frame_.y;
    *width = frame_.width;
    *height = frame_.height;
    return true;
}

// ---- The page

void WindowHostPage::SetLocalStorageFolder(const std::string& folder) {
    std::lock_guard<std::mutex> hold(lock_);
    // The host's web context is made with its storage: a window has one.
    if (!opened_) storageFolder_ = folder;
}

// Scheme names reach the host only in the open message, so a registration after that is ignored.
// The pointer is not owned.
void WindowHostPage::SetSchemeHandler(const std::string& scheme, SyncUISchemeHandler* handler) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!opened_) schemes_[scheme] = handler;
}

void WindowHostPage::SetDeveloperTools(bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    developerTools_ = on;
    if (!opened_) return;
    BencodedDict message = Message(Wire::kDevtools);
    message.InsertInt(Wire::kOn, on ? 1 : 0);
    Send(message);
}

bool WindowHostPage::DeveloperTools() {
    std::lock_guard<std::mutex> hold(lock_);
    return developerTools_;
}

void WindowHostPage::AddScriptMessageHandler(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    // As with the schemes, the names go out only with the open message; later ones are dropped.
    if (!opened_) handlers_.AppendString(name.data(), name.size());
}

// The usual first step: it opens the window hidden with the address already in the open message,
// and a Show after it sends only the show message.
void WindowHostPage::Load(const std::string& url) {
    std::lock_guard<std::mutex> hold(lock_);
    if (closing_) return;
    if (!opened_) return OpenLocked(url, false);
    BencodedDict message = Message(Wire::kLoad);
    InsertText(message, Wire::kUrl, url);
    Send(message);
}

// Sends everything the setters have stored. opened_ is set under the same hold of lock_, so a
// setter on another thread either gets its value into this message or sends its own message after
// it; no change falls between.
void WindowHostPage::OpenLocked(const std::string& url, bool show) {
    opened_ = true;
    BencodedDict message = Message(Wire::kOpen);
    message.InsertInt(Wire::kX, frame_.x);
    message.InsertInt(Wire::kY, frame_.y);
    message.InsertInt(Wire::kWidth, frame_.width);
    message.InsertInt(Wire::kHeight, frame_.height);
    message.InsertInt(Wire::kMinWidth, minWidth_);
    message.InsertInt(Wire::kMinHeight, minHeight_);
    message.InsertInt(Wire::kMaxWidth, maxWidth_);
    message.InsertInt(Wire::kMaxHeight, maxHeight_);
    message.InsertInt(Wire::kCenter, center_ ? 1 : 0);
    message.InsertInt(Wire::kTopmost, topmost_ ? 1 : 0);
    message.InsertInt(Wire::kDevtools, developerTools_ ? 1 : 0);
    message.InsertInt(Wire::kShow, show ? 1 : 0);
    InsertText(message, Wire::kTitle, title_);
    InsertText(message, Wire::kStorage, storageFolder_);
    InsertText(message, Wire::kUrl, url);
    BencodedList& schemes = message.InsertList(Wire::kSchemes);
    // Only the names cross to the host; the handlers stay here, where AnswerScheme looks them up.
    for (const auto& [scheme, handler] : schemes_) schemes.AppendString(scheme.data(), scheme.size());
    message.Insert(Wire::kHandlers, handlers_);
    Send(message);
}

// A script for a window that is not open yet is dropped, not kept for later. The message is built
// before lock_ is taken, which keeps the hold short for long scripts.
void WindowHostPage::EvaluateScript(const std::string& script) {
    BencodedDict message = Message(Wire::kEval);
    InsertText(message, Wire::kScript, script);
    std::lock_guard<std::mutex> hold(lock_);
    if (opened_ && !closed_) Send(message);
}

void WindowHostPage::CallAsyncScript(const std::string& script, const PageScriptArguments& arguments) {
    BencodedDict message = Message(Wire::kCall);
    InsertText(message, Wire::kScript, script);
    // Two parallel lists: the value at an index belongs to the name at the same index. An argument
    // id with the number 7 adds "id" to names and the text "7" to values.
    BencodedList& names = message.InsertList(Wire::kNames);
    BencodedList& values = message.InsertList(Wire::kValues);
    for (const auto& [name, value] : arguments) {
        names.AppendString(name.data(), name.size());
        // JSON has every value the bridge hands over; null stays null.
        const std::string json = value.GetType() == BENC_EMPTY ? std::string("null") : BencToJson(value);
        values.AppendString(json.data(), json.size());
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (opened_ && !closed_) Send(message);
}

// ---- Windows' thread: the host's questions

void WindowHostPage::Deliver(const BencodedDict& message) {
    const std::string op = message.GetStringCopy(Wire::kOp);
    const int64_t n = message.GetInt64(Wire::kNumber, 0);
    if (op == Wire::kFrame) {
        // Handled before clientLock_ is taken, so a new frame is recorded without waiting for a
        // client call on another thread.
        std::lock_guard<std::mutex> hold(lock_);
        frame_ = {message.GetInt(Wire::kX, 0), message.GetInt(Wire::kY, 0), message.GetInt(Wire::kWidth, 0),
                  message.GetInt(Wire::kHeight, 0)};
        return;
    }
    if (op == Wire::kClosing) return Closed();
    if (op == Wire::kScheme) return AnswerScheme(n, message.GetStringCopy(Wire::kUrl));
    std::lock_guard<std::recursive_mutex> hold(clientLock_);
    if (op == Wire::kNavigate) {
        // Without a client nothing more loads.
        const bool allow = client_ != nullptr && client_->ShouldNavigate(message.GetStringCopy(Wire::kUrl));
        // Sent for a refusal as well, since the host's question stays open until a policy with its
        // number arrives.
        BencodedDict answer = Message(Wire::kPolicy);
        answer.InsertInt64(Wire::kNumber, n);
        answer.InsertInt(Wire::kAllow, allow ? 1 : 0);
        Send(answer);
        return;
    }
    if (op == Wire::kMessage) {
        // The reply captures the process, the id and the number but not this, so the client may
        // keep it and answer later, from another thread or after the page is gone.
        const std::shared_ptr<WindowHostProcess> process = process_;
        const int64_t id = id_;
        PageReply reply = [process, id, n](std::optional<BencEntity> value) {
            BencodedDict answer;
            answer.InsertCString(Wire::kOp, Wire::kReply);
            answer.InsertInt64(Wire::kWindow, id);
            answer.InsertInt64(Wire::kNumber, n);
            // No value leaves the json key out, which differs from a value whose JSON text is
            // null.
            if (value) {
                const std::string json = BencToJson(*value);
                answer.InsertString(Wire::kJson, json.data(), static_cast<int64_t>(json.size()));
            }
            process->Send(answer);
        };
        // Answered even without a client, so that the script's call does not wait forever.
        if (client_ == nullptr) return reply(std::nullopt);
        client_->OnScriptMessage(message.GetStringCopy(Wire::kHandler), message.GetStringCopy(Wire::kUrl),
                                 message.GetStringCopy(Wire::kBody), std::move(reply));
    }
}

void WindowHostPage::AnswerScheme(int64_t n, const std::string& url) {
    SyncUISchemeHandler* handler = nullptr;
    {
        // Only the lookup is under lock_; StartTask runs without it, so a handler may call
        // operations of this page.
        std::lock_guard<std::mutex> hold(lock_);
        const auto it = schemes_.find(SchemeOf(url));
        if (it != schemes_.end()) handler = it->second;
    }
    BencodedDict answer = Message(Wire::kAnswer);
    answer.InsertInt64(Wire::kNumber, n);
    // The task lives on this stack and the answer is sent as soon as StartTask returns, so a
    // handler has to finish or fail the task within that call.
    SchemeAnswer task(answer, url);
    if (handler != nullptr) handler->StartTask(task);
    else task.DidFailWithError({SyncSchemeHandlerTask::kNotFound, url});
    Send(answer);
}

// Reached from the host's closing message and from Close. The test and setting of closing_ under
// one hold of lock_ let the first caller through and turn later ones away, so the client hears of
// the close once.
void WindowHostPage::Closed() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (closing_) return;
        closing_ = true;
    }
    // The frame is still there while the client hears of it.
    {
        std::lock_guard<std::recursive_mutex> hold(clientLock_);
        if (client_ != nullptr) client_->OnWindowWillClose();
    }
    // Taken only after clientLock_ was released and the client has returned, because the destroy
    // message must not overtake the client's last use of the window.
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    if (opened_) Send(Message(Wire::kDestroy));
    opened_ = false;
}
