/*
 * Shows web pages in GTK windows on behalf of an agent at the other end of a descriptor, with
 * messages as bencoded dictionaries both ways. A reader thread queues what arrives; the GTK main
 * loop takes the queue and Handle routes each message to its window by id. What a page asks, be it
 * a navigation, a script message or a custom-scheme load, gets a number, waits in its PageWindow
 * and is settled when the agent sends that number back. Windows, WebKit objects and sending belong
 * to the loop's thread; the two threads share only the locked inbox and its end flag. When the
 * line ends, the loop quits and Run takes down the windows and then the contexts.
 */
#include "gui/linux/window-host/GtkPageWindows.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui/desktop-ui/SyncWindow.h"
#include "gui/linux/WindowHostProtocol.h"
#include "util/bencode/bencoding.h"
#include "util/posix/MessageStream.h"

namespace {

namespace P = WindowHostProtocol;

// The loop's error domain of a failed page load.
constexpr const char* kLoadErrorDomain = "quorbel-window-host";
// The key under which Open stores the window's id on the window, the view and the content manager.
// Signal handlers look the id up through WindowOf instead of holding a PageWindow pointer, so an
// event that comes after Destroy finds nothing rather than freed memory.
constexpr const char* kWindowIdKey = "quorbel-window-id";

std::string TextOf(const BencodedDict& message, const char* key) { return message.GetStringCopy(key); }

// An absent key and a value that is not a list both give an empty result; the type must be checked
// before the cast to a list.
std::vector<std::string> TextsOf(const BencodedDict& message, const char* key) {
    std::vector<std::string> out;
    const BencEntity* value = message.Get(key);
    if (value == nullptr || value->GetType() != BENC_LIST) return out;
    const auto& list = static_cast<const BencodedList&>(*value);
    for (auto it = list.begin(); it != list.end(); ++it) out.push_back(it.GetString());
    return out;
}

// A text as GLib wants it: bytes that are not UTF-8 become U+FFFD.
std::string ValidUtf8(const std::string& text) {
    // With the length given, a NUL inside the text counts as invalid too, so the result holds none
    // and can be passed on whole through c_str(). The bytes 'a', 0xFF, 'b' come out as five, since
    // U+FFFD takes three.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

// One page window and the questions it waits on.
struct PageWindow {
    int64_t id = 0;
    // The window is destroyed explicitly in Destroy; the title bar and the view are its children
    // and go with it, so those pointers carry no reference of their own.
    GtkWidget* window = nullptr;
    GtkWidget* titleBar = nullptr;
    WebKitWebView* view = nullptr;
    // Frames on the line include the title bar and GTK's sizes do not; this is the difference,
    // taken from the Host when the window opens.
    int32_t titleBarHeight = 0;
    // Set by the first attempt to close. From then on navigations are turned down and further
    // attempts are not reported again.
    bool closing = false;
    // A title the agent gave wins over the page's own.
    bool titled = false;
    // Open questions by number. Each entry in these three maps owns a reference, given up by the
    // answer or, if none came, by Destroy.
    std::map<int64_t, WebKitPolicyDecision*> decisions;
    std::map<int64_t, WebKitURISchemeRequest*> loads;
    // A reply with the script context its value is made in.
    std::map<int64_t, std::pair<WebKitScriptMessageReply*, JSCContext*>> replies;
};

// HandlerBinding needs the name before the class is defined.
class Host;

// The handler a window's script messages of one name go to.
struct HandlerBinding {
    // Not owned. The binding itself is owned by its signal connection, which deletes it when the
    // connection goes.
    Host* host;
    std::string name;
};

// One connection to the agent with all its windows. ReadLine runs on its own thread and touches
// only fd_ and, under the lock, inbox_ and lineEnded_; everything else runs on the thread that
// called Run. A new member used by both needs the same lock.
class Host {
public:
    explicit Host(int fd) : fd_(fd) {}

    // The order counts: hello is sent before the reader exists, so titleBar_ is measured before
    // the first Open can copy it, and loop_ is made before any wake-up could try to quit it.
    int Run() {
        SendHello();
        loop_ = g_main_loop_new(nullptr, FALSE);
        reader_ = std::thread([this] { ReadLine(); });
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        while (!windows_.empty()) Destroy(windows_.begin()->first);
        // The map holds the reference each context was created with. They are released after the
        // windows, whose views were using them.
        for (auto& [folder, context] : contexts_) g_object_unref(context);
        contexts_.clear();
        // The loop ends only once the reader saw the end of the line.
        if (reader_.joinable()) reader_.join();
        return 0;
    }

private:
    // ---- The line

    // Reader thread: each message waits in inbox_ and the loop is woken to
    // take it (GLib's own hand-over is invisible to the thread checkers;
    // the mutex is not).
    void ReadLine() {
        for (;;) {
            BencodedDict message;
            // Blocks until a message is there. A false result is passed on as lineEnded_ and ends
            // this thread once the loop has been woken one last time.
            const bool read = MessageStream::Receive(fd_, &message);
            {
                std::lock_guard<std::mutex> hold(inboxLock_);
                if (read) inbox_.push_back(std::move(message));
                else lineEnded_ = true;
            }
            // Always a source of the loop: invoked here, GLib could run it on
            // this thread while the loop has not started.
            GSource* wake = g_idle_source_new();
            g_source_set_callback(wake, &Host::TakeInbox, this, nullptr);
            g_source_attach(wake, nullptr);
            // The main context took its own reference when the source was attached and drops it
            // once TakeInbox returns G_SOURCE_REMOVE.
            g_source_unref(wake);
            if (!read) return;
        }
    }

    // The loop: what came, in order; the agent went: so do the windows.
    static gboolean TakeInbox(gpointer self) {
        Host& host = *static_cast<Host*>(self);
        std::deque<BencodedDict> messages;
        bool ended = false;
        {
            std::lock_guard<std::mutex> hold(host.inboxLock_);
            // The whole queue is taken in one go and handled without the lock, so the reader can
            // go on queueing meanwhile. If two messages came before the loop ran, the first
            // wake-up handles both and the second finds the queue empty.
            messages.swap(host.inbox_);
            ended = host.lineEnded_;
        }
        // Messages go before the end flag, so what the agent sent just before it left is still
        // carried out.
        for (const BencodedDict& message : messages) host.Handle(message);
        if (ended) g_main_loop_quit(host.loop_);
        return G_SOURCE_REMOVE;
    }

    void Send(const BencodedDict& message) { MessageStream::Send(fd_, message); }

    // Window 0 stands for no window and the key is then left out, as for hello and log. Open
    // refuses the id 0, so the two cannot be confused.
    static BencodedDict Message(const char* op, int64_t window) {
        BencodedDict message;
        message.InsertCString(P::kOp, op);
        if (window != 0) message.InsertInt64(P::kWindow, window);
        return message;
    }

    void Log(const std::string& text) {
        BencodedDict message = Message(P::kLog, 0);
        message.InsertString(P::kText, text.data(), static_cast<int64_t>(text.size()));
        Send(message);
    }

    void SendHello() {
        BencodedDict message = Message(P::kHello, 0);
        // What the agent adds to a page's height when the host says nothing.
        titleBar_ = MeasureTitleBar();
        // A measurement of zero or less is of no use for the frame arithmetic, so the default
        // takes its place.
        if (titleBar_ <= 0) titleBar_ = SyncWindow::kDefaultTitleBarHeight;
        message.InsertInt(P::kTitleBar, titleBar_);
        Send(message);
    }

    // A window's title bar as the windows have it: a header bar, styled as
    // the title bar of a window.
    static int32_t MeasureTitleBar() {
        // A throwaway window that is not shown itself: being set as its title bar gives the header
        // bar that styling, and the title and close button count towards its height. Open builds
        // its bars the same way, so the two must be changed together.
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWidget* bar = gtk_header_bar_new();
        gtk_header_bar_set_title(GTK_HEADER_BAR(bar), "Quorbel Agent");
        gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
        gtk_window_set_titlebar(GTK_WINDOW(window), bar);
        // A hidden widget asks for no room at all.
        gtk_widget_show_all(bar);
        gint minimum = 0;
        gint natural = 0;
        gtk_widget_get_preferred_height(bar, &minimum, &natural);
        gtk_widget_destroy(window);
        // The natural height is what the bar gets when nothing squeezes it; the minimum could be
        // less.
        return natural;
    }

    // ---- Messages of the agent

    void Handle(const BencodedDict& m) {
        const std::string op = TextOf(m, P::kOp);
        const int64_t id = m.GetInt64(P::kWindow, 0);
        // Open comes before the lookup because its window does not exist yet. Any other message
        // for an unknown id is dropped, which is normal when it crossed with the window's end.
        if (op == P::kOpen) return Open(id, m);
        const auto it = windows_.find(id);
        if (it == windows_.end()) return;
        PageWindow& w = *it->second;
        // A missing number reads as 0. Questions are numbered from 1, so 0 matches none and the
        // message has no effect.
        const int64_t n = m.GetInt64(P::kNumber, 0);
        if (op == P::kPolicy) return Decide(w, n, m.GetInt(P::kAllow, 0) != 0);
        if (op == P::kReply) return Reply(w, n, m);
        if (op == P::kAnswer) return Answer(w, n, m);
        // Destroy frees the PageWindow that w refers to, so w must not be used after it.
        if (op == P::kDestroy) return Destroy(id);
        if (op == P::kCall) return Call(w, m);
        if (op == P::kEval) {
            // The null callback means that the script's result is not collected or reported.
            const std::string script = ValidUtf8(TextOf(m, P::kScript));
            webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
            return;
        }
        if (op == P::kFrame) return SetFrame(w, m);
        if (op == P::kSizes) return SetSizes(w, m);
        if (op == P::kCenter) return gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
        if (op == P::kTopmost) return gtk_window_set_keep_above(GTK_WINDOW(w.window), m.GetInt(P::kOn, 0) != 0);
        if (op == P::kTitle) return SetAgentTitle(w, TextOf(m, P::kText));
        if (op == P::kShow) return Present(w);
        if (op == P::kDevtools) return SetDeveloperTools(w, m.GetInt(P::kOn, 0) != 0);
        // The last operation known here; one that matches none of these tests is ignored.
        if (op == P::kLoad) return webkit_web_view_load_uri(w.view, ValidUtf8(TextOf(m, P::kUrl)).c_str());
    }

    // ---- Windows

    WebKitWebContext* ContextFor(const std::string& folder, const std::vector<std::string>& schemes) {
        // Windows with the same storage folder share one context, and with it cookies and other
        // site data. The schemes are registered when the context is made, so they count only for
        // the first window that names the folder.
        auto found = contexts_.find(folder);
        if (found != contexts_.end()) return found->second;
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", folder.c_str(), "base-cache-directory", (folder + "/cache").c_str(), nullptr);
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
        // The context keeps its own reference to the data manager.
        g_object_unref(data);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        for (const std::string& scheme : schemes) {
            webkit_web_context_register_uri_scheme(context, scheme.c_str(), &Host::OnSchemeRequest, this, nullptr);
            // A secure scheme is treated like https, for instance when mixed content is judged;
            // CORS-enabled lets pages make cross-origin requests to it under the CORS rules.
            webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        }
        // The creation reference moves into the map and stays there until Run ends, even when the
        // last window on this folder has closed.
        contexts_.emplace(folder, context);
        return context;
    }

    void Open(int64_t id, const BencodedDict& m) {
        // 0 is kept for "no window", and an id in use must not be taken over, as its window would
        // lose its entry.
        if (id == 0 || windows_.count(id) != 0) return;
        auto w = std::make_unique<PageWindow>();
        w->id = id;
        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        w->titleBar = gtk_header_bar_new();
        gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(w->titleBar), TRUE);
        gtk_window_set_titlebar(GTK_WINDOW(w->window), w->titleBar);
        w->titleBarHeight = titleBar_;

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        for (const std::string& name : TextsOf(m, P::kHandlers)) {
            // The name after the two colons is the signal's detail, so each handler gets only
            // messages posted to its own name. The signal is connected before the handler is
            // registered, so no message can arrive in between unheard.
            const std::string signal = "script-message-with-reply-received::" + name;
            g_signal_connect_data(content, signal.c_str(), G_CALLBACK(&Host::OnScriptMessage),
                                  new HandlerBinding{this, name},
                                  [](gpointer data, GClosure*) { delete static_cast<HandlerBinding*>(data); },
                                  static_cast<GConnectFlags>(0));
            webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(), nullptr);
        }
        // Script messages are signalled on the content manager and not on the view, so it carries
        // the id as well.
        g_object_set_data(G_OBJECT(content), kWindowIdKey, reinterpret_cast<gpointer>(static_cast<intptr_t>(id)));
        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras(settings, m.GetInt(P::kDevtools, 0) != 0);
        WebKitWebContext* context = ContextFor(TextOf(m, P::kStorage), TextsOf(m, P::kSchemes));
        // The context and the content manager can be set only while the view is being constructed,
        // hence g_object_new with properties. The view takes its own references, so the local ones
        // to content and settings are dropped right after.
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                               content, "settings", settings, nullptr));
        g_object_unref(content);
        g_object_unref(settings);
        // The id goes on before any page is loaded, so every signal that loading raises can be
        // traced to its window.
        g_object_set_data(G_OBJECT(w->view), kWindowIdKey, reinterpret_cast<gpointer>(static_cast<intptr_t>(id)));
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Host::OnDecidePolicy), this);
        g_signal_connect(w->view, "load-failed", G_CALLBACK(&Host::OnLoadFailed), this);
        g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&Host::OnWebProcessGone), this);
        g_signal_connect(w->view, "notify::title", G_CALLBACK(&Host::OnPageTitle), this);
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

        g_object_set_data(G_OBJECT(w->window), kWindowIdKey, reinterpret_cast<gpointer>(static_cast<intptr_t>(id)));
        g_signal_connect(w->window, "delete-event", G_CALLBACK(&Host::OnDeleteEvent), this);
        g_signal_connect(w->window, "configure-event", G_CALLBACK(&Host::OnConfigure), this);

        // The window is not realized yet, so SetFrame stores the size as the default one for the
        // first showing.
        SetAgentTitle(*w, TextOf(m, P::kTitle));
        SetSizes(*w, m);
        SetFrame(*w, m);
        if (m.GetInt(P::kCenter, 0) != 0) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
        if (m.GetInt(P::kTopmost, 0) != 0) gtk_window_set_keep_above(GTK_WINDOW(w->window), TRUE);
        // The PageWindow lives on the heap and does not move with its unique_ptr, so this
        // reference stays good once w has been moved into the map.
        PageWindow& made = *w;
        // The window must be in the map before the load and before it is shown: WindowOf would
        // find nothing until then, a navigation would be ignored and a scheme request would fail
        // with "no window".
        windows_.emplace(id, std::move(w));
        const std::string url = TextOf(m, P::kUrl);
        if (!url.empty()) webkit_web_view_load_uri(made.view, ValidUtf8(url).c_str());
        if (m.GetInt(P::kShow, 0) != 0) Present(made);
    }

    // The window's title is what the desktop lists; the header bar draws a title of its own, so
    // both are set.
    static void SetTitle(PageWindow& w, const std::string& title) {
        const std::string text = ValidUtf8(title);
        gtk_window_set_title(GTK_WINDOW(w.window), text.c_str());
        gtk_header_bar_set_title(GTK_HEADER_BAR(w.titleBar), text.c_str());
    }

    static void SetAgentTitle(PageWindow& w, const std::string& title) {
        // An empty title gives the bar back to the page, whose next title change is then shown by
        // OnPageTitle.
        w.titled = !title.empty();
        SetTitle(w, title);
    }

    static void OnPageTitle(WebKitWebView* view, GParamSpec*, gpointer self) {
        PageWindow* w = static_cast<Host*>(self)->WindowOf(view);
        const char* title = webkit_web_view_get_title(view);
        if (w != nullptr && !w->titled && title != nullptr) SetTitle(*w, title);
    }

    // GTK sizes a window below its title bar; the agent's frame has it.
    static void SetFrame(PageWindow& w, const BencodedDict& m) {
        const int32_t width = m.GetInt(P::kWidth, 0);
        // With a title bar of 46, a frame 600 high gives a window size of 554. OnConfigure adds
        // the same 46 back, so both directions agree.
        const int32_t height = m.GetInt(P::kHeight, 0) - w.titleBarHeight;
        if (width > 0 && height > 0) {
            // A realized window has a size to change; before that only the default size can be
            // set. If a dimension is missing or nothing is left below the bar, the size stays as
            // it is.
            if (gtk_widget_get_realized(w.window)) gtk_window_resize(GTK_WINDOW(w.window), width, height);
            else gtk_window_set_default_size(GTK_WINDOW(w.window), width, height);
        }
        const int32_t x = m.GetInt(P::kX, -1);
        const int32_t y = m.GetInt(P::kY, -1);
        // -1 is what a missing coordinate reads as, and the window stays in place only when both
        // are -1.
        if (x != -1 || y != -1) gtk_window_move(GTK_WINDOW(w.window), x, y);
    }

    // The page's own sizes: GTK's geometry is the area below the title bar.
    static void SetSizes(PageWindow& w, const BencodedDict& m) {
        GdkGeometry geometry{};
        int hints = 0;
        const int32_t minWidth = m.GetInt(P::kMinWidth, -1);
        const int32_t minHeight = m.GetInt(P::kMinHeight, -1);
        const int32_t maxWidth = m.GetInt(P::kMaxWidth, -1);
        const int32_t maxHeight = m.GetInt(P::kMaxHeight, -1);
        // A limit counts only when both its width and height are given. Each call replaces the
        // earlier hints, so a message without limits lifts them.
        if (minWidth >= 0 && minHeight >= 0) {
            geometry.min_width = minWidth;
            geometry.min_height = minHeight;
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (maxWidth >= 0 && maxHeight >= 0) {
            geometry.max_width = maxWidth;
            geometry.max_height = maxHeight;
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
        // Without a maximum the window can be resized, and so it can when the maximum differs from
        // the minimum. With 400 by 300 as both, there is no room to resize and it is switched off.
        gtk_window_set_resizable(GTK_WINDOW(w.window), !(hints & GDK_HINT_MAX_SIZE) || maxWidth != minWidth ||
                                                           maxHeight != minHeight);
    }

    static void SetDeveloperTools(PageWindow& w, bool on) {
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(w.view), on);
    }

    static void Present(PageWindow& w) {
        gtk_widget_show_all(w.window);
        // No user event led to this, so there is no event time to pass; the window manager decides
        // whether the window gets the focus.
        gtk_window_present_with_time(GTK_WINDOW(w.window), GDK_CURRENT_TIME);
    }

    // Settles what the window still waits on and frees it. An unknown id is ignored.
    void Destroy(int64_t id) {
        const auto it = windows_.find(id);
        if (it == windows_.end()) return;
        std::unique_ptr<PageWindow> w = std::move(it->second);
        // The entry goes first: signals raised while the widgets are torn down then get null from
        // WindowOf and do not touch a window that is half gone.
        windows_.erase(it);
        for (auto& [n, decision] : w->decisions) {
            // Decided explicitly, so that no navigation goes ahead for a page that is closing.
            webkit_policy_decision_ignore(decision);
            g_object_unref(decision);
        }
        for (auto& [n, request] : w->loads) {
            // A scheme request has to be finished before it is let go, or its load would be left
            // hanging.
            GError* error = g_error_new_literal(g_quark_from_static_string(kLoadErrorDomain), 0, "window closed");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            g_object_unref(request);
        }
        for (auto& [n, reply] : w->replies) {
            // The reply is released without a value, as the page it would go to is closing. Its
            // script context has a reference of its own to give up.
            webkit_script_message_reply_unref(reply.first);
            g_object_unref(reply.second);
        }
        gtk_widget_destroy(w->window);
    }

    PageWindow* WindowOf(gpointer object) {
        // An object without the tag reads as id 0, which Open lets no window have, so the result
        // is null.
        const auto id = static_cast<int64_t>(reinterpret_cast<intptr_t>(g_object_get_data(G_OBJECT(object), kWindowIdKey)));
        const auto it = windows_.find(id);
        return it == windows_.end() ? nullptr : it->second.get();
    }

    // ---- What the windows ask the agent

    static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
        Host& host = *static_cast<Host*>(self);
        // Only navigations and new windows are put to the agent. FALSE leaves the remaining kind,
        // the decision on a response, to WebKit's default.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        PageWindow* w = host.WindowOf(view);
        if (w == nullptr || w->closing) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const int64_t n = ++host.questions_;
        // The reference keeps the decision alive after this handler returns, and TRUE tells WebKit
        // that it will be made later. The navigation waits until Decide or Destroy settles it.
        w->decisions.emplace(n, WEBKIT_POLICY_DECISION(g_object_ref(decision)));
        BencodedDict message = Message(P::kNavigate, w->id);
        message.InsertInt64(P::kNumber, n);
        message.InsertCString(P::kUrl, uri != nullptr ? uri : "");
        host.Send(message);
        return TRUE;
    }

    // The entry is erased with the answer, so a second answer to the same number finds nothing and
    // a decision is made once.
    static void Decide(PageWindow& w, int64_t n, bool allow) {
        const auto it = w.decisions.find(n);
        if (it == w.decisions.end()) return;
        if (allow) webkit_policy_decision_use(it->second);
        else webkit_policy_decision_ignore(it->second);
        g_object_unref(it->second);
        w.decisions.erase(it);
    }

    static gboolean OnScriptMessage(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
        const auto* binding = static_cast<const HandlerBinding*>(data);
        Host& host = *binding->host;
        PageWindow* w = host.WindowOf(content);
        if (w == nullptr) return FALSE;
        const std::string& handler = binding->name;
        // A value with no JSON form, such as undefined, gives null here and goes out as an empty
        // body.
        gchar* json = jsc_value_to_json(value, 0);
        const int64_t n = ++host.questions_;
        // Both the reply and the script context are borrowed from the signal and need references
        // to last until the answer. The context is kept because Reply must create its value in the
        // one the message came from.
        w->replies.emplace(n, std::make_pair(webkit_script_message_reply_ref(reply),
                                             JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))));
        BencodedDict message = Message(P::kMessage, w->id);
        message.InsertInt64(P::kNumber, n);
        message.InsertString(P::kHandler, handler.data(), static_cast<int64_t>(handler.size()));
        const char* page = webkit_web_view_get_uri(w->view);
        message.InsertCString(P::kUrl, page != nullptr ? page : "");
        message.InsertCString(P::kBody, json != nullptr ? json : "");
        g_free(json);
        host.Send(message);
        // TRUE says that the reply follows later; the page's promise stays pending until Reply is
        // called.
        return TRUE;
    }

    static void Reply(PageWindow& w, int64_t n, const BencodedDict& m) {
        const auto it = w.replies.find(n);
        if (it == w.replies.end()) return;
        // The map's two references pass to these locals and are released at the end, after the
        // value has been handed over.
        auto [reply, context] = it->second;
        w.replies.erase(it);
        const BencEntity* json = m.Get(P::kJson);
        JSCValue* value = json != nullptr ? jsc_value_new_from_json(context, ValidUtf8(json->GetString()).c_str())
                                          : jsc_value_new_undefined(context);
        // When the text gives no value the page gets undefined, so its promise is settled all the
        // same.
        if (value == nullptr) value = jsc_value_new_undefined(context);
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }

    static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
        Host& host = *static_cast<Host*>(self);
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        PageWindow* w = view != nullptr ? host.WindowOf(view) : nullptr;
        // A request that no known window can be found for is failed at once, as nobody would
        // answer it.
        if (w == nullptr) {
            GError* error = g_error_new_literal(g_quark_from_static_string(kLoadErrorDomain), 0, "no window");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const int64_t n = ++host.questions_;
        // The reference holds the request until Answer or Destroy finishes it; WebKit lets a
        // scheme request be finished after the callback has returned.
        w->loads.emplace(n, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
        BencodedDict message = Message(P::kScheme, w->id);
        message.InsertInt64(P::kNumber, n);
        message.InsertCString(P::kUrl, webkit_uri_scheme_request_get_uri(request));
        host.Send(message);
    }

    static void Answer(PageWindow& w, int64_t n, const BencodedDict& m) {
        const auto it = w.loads.find(n);
        if (it == w.loads.end()) return;
        // The map's reference now belongs to this function, so both ways out below must release
        // it.
        WebKitURISchemeRequest* request = it->second;
        w.loads.erase(it);
        // The presence of the key alone makes this a failure; its number becomes the error's code,
        // and data, status and headers are not looked at.
        if (const BencEntity* code = m.Get(P::kError)) {
            GError* error = g_error_new(g_quark_from_static_string(kLoadErrorDomain), code->GetInt(0),
                                        "%s is not a page of the agent", webkit_uri_scheme_request_get_uri(request));
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            g_object_unref(request);
            return;
        }
        const std::string& data = m.GetString(P::kData);
        // The bytes are copied, so the stream does not depend on the message, which is gone once
        // TakeInbox has finished, while WebKit may still be reading.
        GBytes* bytes = g_bytes_new(data.data(), data.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(data.size()));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(m.GetInt(P::kStatus, 200)), nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        const BencEntity* list = m.Get(P::kHeaders);
        if (list != nullptr && list->GetType() == BENC_LIST) {
            const auto& entries = static_cast<const BencodedList&>(*list);
            for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
                const BencodedList* pair = entry.GetList();
                // A header is a list of exactly two texts, name and value. Other entries are
                // skipped and the rest still count.
                if (pair == nullptr || pair->GetCount() != 2) continue;
                const std::string name = pair->GetStringCopy(0);
                const std::string value = pair->GetStringCopy(1);
                // The response keeps its content type apart from the headers, so it is set there
                // and also appended like the others. The comparison ignores case, as header names
                // do.
                if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
                    webkit_uri_scheme_response_set_content_type(response, value.c_str());
                soup_message_headers_append(headers, name.c_str(), value.c_str());
            }
        }
        // The response takes over the headers, so they are not released here.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(request);
    }

    void Call(PageWindow& w, const BencodedDict& m) {
        const std::vector<std::string> names = TextsOf(m, P::kNames);
        const std::vector<std::string> values = TextsOf(m, P::kValues);
        // Names and values are matched by position, so lists of different lengths cannot be paired
        // and the call is dropped.
        if (names.size() != values.size()) return;
        // Each parameter arrives as its JSON text and becomes its value
        // before the body runs: no value is ever read as script.
        std::string body;
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
        for (size_t i = 0; i < names.size(); ++i) {
            // For the name "a" this adds the line "a = JSON.parse(a);", which turns the argument
            // from text into its value. The name itself becomes part of the script, so it has to
            // be a valid JavaScript identifier.
            body += names[i] + " = JSON.parse(" + names[i] + ");\n";
            // GVariant strings must be valid UTF-8, so the value is cleaned first.
            g_variant_builder_add(&arguments, "{sv}", names[i].c_str(),
                                  g_variant_new_string(ValidUtf8(values[i]).c_str()));
        }
        body += ValidUtf8(TextOf(m, P::kScript));
        webkit_web_view_call_async_javascript_function(w.view, body.c_str(), static_cast<gssize>(body.size()),
                                                       g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
                                                       nullptr, nullptr);
    }

    // ---- The window's own events

    static gboolean OnDeleteEvent(GtkWidget* window, GdkEvent*, gpointer self) {
        Host& host = *static_cast<Host*>(self);
        PageWindow* w = host.WindowOf(window);
        if (w == nullptr) return FALSE;
        // The agent lets go of the page first, then says "destroy".
        if (!w->closing) {
            w->closing = true;
            host.Send(Message(P::kClosing, w->id));
        }
        // TRUE keeps GTK from destroying the window by itself, which would leave its entry in
        // windows_ with a dead widget. The window goes when the agent sends kDestroy or the line
        // ends.
        return TRUE;
    }

    // Runs when the window was moved or resized, also after the agent's own kFrame, and reports
    // the frame in the agent's measure, title bar included. FALSE lets GTK go on with the event.
    static gboolean OnConfigure(GtkWidget* window, GdkEventConfigure*, gpointer self) {
        Host& host = *static_cast<Host*>(self);
        PageWindow* w = host.WindowOf(window);
        if (w == nullptr) return FALSE;
        gint x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(GTK_WINDOW(window), &x, &y);
        gtk_window_get_size(GTK_WINDOW(window), &width, &height);
        BencodedDict message = Message(P::kFrame, w->id);
        message.InsertInt(P::kX, x);
        message.InsertInt(P::kY, y);
        message.InsertInt(P::kWidth, width);
        message.InsertInt(P::kHeight, height + w->titleBarHeight);
        host.Send(message);
        return FALSE;
    }

    static gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
        Host& host = *static_cast<Host*>(self);
        // A load the agent refused fails too; that one says so itself.
        if (error != nullptr && g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
            return FALSE;
        PageWindow* w = host.WindowOf(view);
        // The window may be unknown by now; the log then says 0. Returning FALSE leaves the error
        // page to WebKit.
        host.Log(std::string("window ") + std::to_string(w != nullptr ? w->id : 0) + ": " + (uri != nullptr ? uri : "") +
                 " did not load: " + (error != nullptr ? error->message : "unknown error"));
        return FALSE;
    }

    static void OnWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
        Host& host = *static_cast<Host*>(self);
        PageWindow* w = host.WindowOf(view);
        host.Log(std::string("window ") + std::to_string(w != nullptr ? w->id : 0) + ": the page's web process ended (" +
                 std::to_string(static_cast<int>(reason)) + "); reloading");
        // The view outlives its web process; reloading starts a new one and fetches the page
        // again.
        webkit_web_view_reload(view);
    }

    // Read by the reader thread and written by the loop's thread. It is not closed here and stays
    // the caller's.
    const int fd_;
    std::thread reader_;
    // Guards inbox_ and lineEnded_, the two members that both threads change or read.
    std::mutex inboxLock_;
    std::deque<BencodedDict> inbox_;
    bool lineEnded_ = false;
    GMainLoop* loop_ = nullptr;
    // Used on the loop's thread only. The pointers keep each PageWindow at one address while
    // others are added or removed.
    std::map<int64_t, std::unique_ptr<PageWindow>> windows_;
    std::map<std::string, WebKitWebContext*> contexts_;
    // One counter for all windows and all three kinds of question, raised before use: the first
    // number is 1 and none is given out twice.
    int64_t questions_ = 0;
    int32_t titleBar_ = 0;
};

}  // namespace

namespace GtkPageWindows {

int Serve(int fd, int* argc, char*** argv) {
    // A display is needed before Host can measure a title bar. Without one nothing is sent on the
    // line, not even hello, and the caller learns it from the return value.
    if (!gtk_init_check(argc, argv)) return kNoDisplay;
    Host host(fd);
    return host.Run();
}

}  // namespace GtkPageWindows
