#include "gui/linux/WindowHostPage.h"

#include <utility>

#include "gui/desktop-ui/SyncUISchemeHandler.h"
#include "gui/linux/WindowHostProcess.h"
#include "gui/linux/WindowHostProtocol.h"
#include "util/bencode/BencRender.h"
#include "util/memory/ByteVector.h"

namespace P = WindowHostProtocol;

namespace {

void InsertText(BencodedDict& message, const char* key, const std::string& text) {
    message.InsertString(key, text.data(), static_cast<int64_t>(text.size()));
}

// One request of a page of a registered scheme, answered into a message.
class SchemeAnswer final : public SchemeTask {
public:
    SchemeAnswer(BencodedDict& message, std::string url) : message_(message), url_(std::move(url)) {}

    const std::string& RequestUrl() const override { return url_; }
    void DidReceiveResponse(const SchemeResponse& response) override {
        message_.InsertInt(P::kStatus, response.status);
        BencodedList& headers = message_.InsertList(P::kHeaders);
        for (const auto& [name, value] : response.headers) {
            BencodedList& pair = headers.AppendList();
            pair.AppendString(name.data(), name.size());
            pair.AppendString(value.data(), value.size());
        }
    }
    void DidReceiveData(const ByteVector& data) override { data_.Append(data.data(), data.size()); }
    void DidFinish() override { message_.InsertByteVector(P::kData, data_); }
    void DidFailWithError(const SchemeError& error) override { message_.InsertInt(P::kError, error.code); }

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

WindowHostPage::~WindowHostPage() {
    std::lock_guard<std::mutex> hold(lock_);
    if (opened_) Send(Message(P::kDestroy));
}

BencodedDict WindowHostPage::Message(const char* op) const {
    BencodedDict message;
    message.InsertCString(P::kOp, op);
    message.InsertInt64(P::kWindow, id_);
    return message;
}

void WindowHostPage::Send(const BencodedDict& message) { process_->Send(message); }

void WindowHostPage::SetClient(PageHostClient* client) {
    std::lock_guard<std::recursive_mutex> hold(clientLock_);
    client_ = client;
}

// ---- The window

int32_t WindowHostPage::TitleBarHeight() { return process_->TitleBarHeight(); }

void WindowHostPage::SetFrame(int32_t x, int32_t y, int32_t width, int32_t height) {
    std::lock_guard<std::mutex> hold(lock_);
    frame_ = {x, y, width, height};
    if (!opened_) return;
    BencodedDict message = Message(P::kFrame);
    message.InsertInt(P::kX, x);
    message.InsertInt(P::kY, y);
    message.InsertInt(P::kWidth, width);
    message.InsertInt(P::kHeight, height);
    Send(message);
}

void WindowHostPage::Center() {
    std::lock_guard<std::mutex> hold(lock_);
    center_ = true;
    if (opened_) Send(Message(P::kCenter));
}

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
    BencodedDict message = Message(P::kSizes);
    message.InsertInt(P::kMinWidth, minWidth_);
    message.InsertInt(P::kMinHeight, minHeight_);
    message.InsertInt(P::kMaxWidth, maxWidth_);
    message.InsertInt(P::kMaxHeight, maxHeight_);
    Send(message);
}

void WindowHostPage::SetTopmost(bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    topmost_ = on;
    if (!opened_) return;
    BencodedDict message = Message(P::kTopmost);
    message.InsertInt(P::kOn, on ? 1 : 0);
    Send(message);
}

void WindowHostPage::SetTitle(const std::string& title) {
    std::lock_guard<std::mutex> hold(lock_);
    title_ = title;
    if (!opened_) return;
    BencodedDict message = Message(P::kTitle);
    InsertText(message, P::kText, title);
    Send(message);
}

void WindowHostPage::Show() {
    std::lock_guard<std::mutex> hold(lock_);
    if (closing_) return;
    if (!opened_) return OpenLocked(std::string(), true);
    Send(Message(P::kShow));
}

void WindowHostPage::Close() {
    post_([this] { Closed(); });
}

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

void WindowHostPage::SetSchemeHandler(const std::string& scheme, SyncUISchemeHandler* handler) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!opened_) schemes_[scheme] = handler;
}

void WindowHostPage::SetDeveloperTools(bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    developerTools_ = on;
    if (!opened_) return;
    BencodedDict message = Message(P::kDevtools);
    message.InsertInt(P::kOn, on ? 1 : 0);
    Send(message);
}

bool WindowHostPage::DeveloperTools() {
    std::lock_guard<std::mutex> hold(lock_);
    return developerTools_;
}

void WindowHostPage::AddScriptMessageHandler(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!opened_) handlers_.AppendString(name.data(), name.size());
}

void WindowHostPage::Load(const std::string& url) {
    std::lock_guard<std::mutex> hold(lock_);
    if (closing_) return;
    if (!opened_) return OpenLocked(url, false);
    BencodedDict message = Message(P::kLoad);
    InsertText(message, P::kUrl, url);
    Send(message);
}

void WindowHostPage::OpenLocked(const std::string& url, bool show) {
    opened_ = true;
    BencodedDict message = Message(P::kOpen);
    message.InsertInt(P::kX, frame_.x);
    message.InsertInt(P::kY, frame_.y);
    message.InsertInt(P::kWidth, frame_.width);
    message.InsertInt(P::kHeight, frame_.height);
    message.InsertInt(P::kMinWidth, minWidth_);
    message.InsertInt(P::kMinHeight, minHeight_);
    message.InsertInt(P::kMaxWidth, maxWidth_);
    message.InsertInt(P::kMaxHeight, maxHeight_);
    message.InsertInt(P::kCenter, center_ ? 1 : 0);
    message.InsertInt(P::kTopmost, topmost_ ? 1 : 0);
    message.InsertInt(P::kDevtools, developerTools_ ? 1 : 0);
    message.InsertInt(P::kShow, show ? 1 : 0);
    InsertText(message, P::kTitle, title_);
    InsertText(message, P::kStorage, storageFolder_);
    InsertText(message, P::kUrl, url);
    BencodedList& schemes = message.InsertList(P::kSchemes);
    for (const auto& [scheme, handler] : schemes_) schemes.AppendString(scheme.data(), scheme.size());
    message.Insert(P::kHandlers, handlers_);
    Send(message);
}

void WindowHostPage::EvaluateScript(const std::string& script) {
    BencodedDict message = Message(P::kEval);
    InsertText(message, P::kScript, script);
    std::lock_guard<std::mutex> hold(lock_);
    if (opened_ && !closed_) Send(message);
}

void WindowHostPage::CallAsyncScript(const std::string& script, const PageScriptArguments& arguments) {
    BencodedDict message = Message(P::kCall);
    InsertText(message, P::kScript, script);
    BencodedList& names = message.InsertList(P::kNames);
    BencodedList& values = message.InsertList(P::kValues);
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
    const std::string op = message.GetStringCopy(P::kOp);
    const int64_t n = message.GetInt64(P::kNumber, 0);
    if (op == P::kFrame) {
        std::lock_guard<std::mutex> hold(lock_);
        frame_ = {message.GetInt(P::kX, 0), message.GetInt(P::kY, 0), message.GetInt(P::kWidth, 0),
                  message.GetInt(P::kHeight, 0)};
        return;
    }
    if (op == P::kClosing) return Closed();
    if (op == P::kScheme) return AnswerScheme(n, message.GetStringCopy(P::kUrl));
    std::lock_guard<std::recursive_mutex> hold(clientLock_);
    if (op == P::kNavigate) {
        // Without a client nothing more loads.
        const bool allow = client_ != nullptr && client_->ShouldNavigate(message.GetStringCopy(P::kUrl));
        BencodedDict answer = Message(P::kPolicy);
        answer.InsertInt64(P::kNumber, n);
        answer.InsertInt(P::kAllow, allow ? 1 : 0);
        Send(answer);
        return;
    }
    if (op == P::kMessage) {
        const std::shared_ptr<WindowHostProcess> process = process_;
        const int64_t id = id_;
        PageReply reply = [process, id, n](std::optional<BencEntity> value) {
            BencodedDict answer;
            answer.InsertCString(P::kOp, P::kReply);
            answer.InsertInt64(P::kWindow, id);
            answer.InsertInt64(P::kNumber, n);
            if (value) {
                const std::string json = BencToJson(*value);
                answer.InsertString(P::kJson, json.data(), static_cast<int64_t>(json.size()));
            }
            process->Send(answer);
        };
        if (client_ == nullptr) return reply(std::nullopt);
        client_->OnScriptMessage(message.GetStringCopy(P::kHandler), message.GetStringCopy(P::kUrl),
                                 message.GetStringCopy(P::kBody), std::move(reply));
    }
}

void WindowHostPage::AnswerScheme(int64_t n, const std::string& url) {
    SyncUISchemeHandler* handler = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        const auto it = schemes_.find(SchemeOf(url));
        if (it != schemes_.end()) handler = it->second;
    }
    BencodedDict answer = Message(P::kAnswer);
    answer.InsertInt64(P::kNumber, n);
    SchemeAnswer task(answer, url);
    if (handler != nullptr) handler->StartTask(task);
    else task.DidFailWithError({SyncSchemeHandlerTask::kNotFound, url});
    Send(answer);
}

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
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    if (opened_) Send(Message(P::kDestroy));
    opened_ = false;
}
