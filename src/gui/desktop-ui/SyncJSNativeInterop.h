#pragma once
// The script bridge of one page window: the page's messages to the handler
// "jsToNativeHandler" become calls of the page API object through its script
// wrapper (PageScriptObject), and native code calls the page's functions
// window.trovel.onResponse and window.trovel.onCallback.
//
// A message is a JSON object:
//   m     text     the member of the page API object
//   t     integer  0 (or missing): call m with args as one script object,
//                  or with no argument when args is missing; 1: set m to
//                  args; 2: read m; anything else: answered with the
//                  message itself
//   i     any      the page's call id, handed back with a reply by callback
//   args  any      t 0: the named arguments (an object, or missing);
//                  t 1: the new value
// On a host with reply support the reply goes back through the message's
// reply; without, as window.trovel.onResponse(i, args), args null when the
// call gave nothing. Only pages under kPagePrefix reach the object; a message
// from another page, or one that is not such an object, is logged (never its
// text: it carries passwords) and dropped, answered with nothing.
//
// Threads: OnScriptMessage on the host's thread. CallJSMethod and
// CallJSCallback on any thread (events and asynchronous replies come from
// the core thread and the page object's own thread): they only build the
// script text and hand it to the host, which queues it. The object holds no
// state that changes after construction.

#include <optional>
#include <string>

#include "gui/desktop-ui/PageHost.h"
#include "util/bencode/bencoding.h"

class PageScriptObject;

class SyncJSNativeInterop {
public:
    static constexpr const char* kHandlerName = "jsToNativeHandler";
    // The only pages the bridge serves (the UI scheme's pages).
    static constexpr const char* kPagePrefix = "trovelui://sync/";
    static constexpr const char* kResponseFunction = "window.trovel.onResponse";
    static constexpr const char* kCallbackFunction = "window.trovel.onCallback";

    // Registers the handler with the host. Both outlive the object.
    SyncJSNativeInterop(PageHost& host, PageScriptObject& api);
    SyncJSNativeInterop(const SyncJSNativeInterop&) = delete;
    SyncJSNativeInterop& operator=(const SyncJSNativeInterop&) = delete;

    // One message of the page at pageUrl, its body as JSON text; reply as the
    // host hands it (empty without reply support).
    void OnScriptMessage(const std::string& pageUrl, const std::string& body, const PageReply& reply);
    // The reply to one well-formed message; nothing when the member call failed.
    std::optional<BencEntity> OnJSToNativeCall(const BencodedDict& message);
    // window.trovel.onResponse(id, data), data null when there is none.
    void SendResponse(const BencEntity& id, const std::optional<BencEntity>& data);
    // window.trovel.onCallback(name, params); true.
    bool CallJSCallback(const std::string& name, const BencodedList& params);
    // function(arguments...): with reply support the names, run with their
    // values; without, the values' script texts. Not run when a value has
    // no script text.
    void CallJSMethod(const std::string& function, const PageScriptArguments& arguments);

    // The script text of a value: a text as a JSON string literal, a number
    // in decimal, a boolean 1 or 0, a list as "[a,b]" without spaces, an
    // object as JSON, empty (undefined or null) as "undefined". Nothing (and
    // an assertion report) for a value with no script form.
    static std::optional<std::string> ValueToStrRepr(const BencEntity& value);
    // Whether the address is one of the UI's own pages.
    static bool IsUIPage(const std::string& url);

private:
    PageHost& host_;
    PageScriptObject& api_;
    const bool supportsReplies_;
};
