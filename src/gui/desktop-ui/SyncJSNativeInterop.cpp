/*
 * Carries messages from the page to its API object and calls from the program into the page.
 * OnScriptMessage checks the sender's address and the message's shape, OnJSToNativeCall runs it on
 * the API object, and the answer goes back by one of two routes. A host that supports replies gets
 * it through the reply function; otherwise SendResponse calls a function of the page with the
 * message's "i". Calls into the page all go through CallJSMethod, which passes values beside the
 * script or writes them into it, depending on the same host ability.
 */
#include "gui/desktop-ui/SyncJSNativeInterop.h"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "gui/desktop-ui/PageScriptObject.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/print/LogPrint.h"

namespace {

#define PAGE_INTEROP_SOURCE QS_ASSERT_SOURCE("gui/desktop-ui/SyncJSNativeInterop")
constexpr int kLineNoScriptForm = 160;

// The values of "t" in a message. A "t" that is missing, empty or null means a call.
enum PageMessageType : int64_t {
    kPageCall = 0,
    kPageSet = 1,
    kPageRead = 2,
};

// The message's type; false when "t" is there but no number. A fraction
// names no type of the table and is answered like any other.
bool PageMessageTypeOf(const BencodedDict& message, int64_t* type) {
    const BencEntity* t = message.Get("t");
    *type = kPageCall;
    if (t == nullptr) return true;
    switch (t->GetType()) {
        case BENC_EMPTY:
        case BENC_NULL:
            return true;
        case BENC_INT:
        case BENC_BIGINT:
            *type = t->GetInt64(0);
            return true;
        // Numbers may arrive as doubles: 2.0 is a read, while 1.5 gives -1, which is no type of
        // the table. The limit of 1e15 keeps the cast within int64_t.
        case BENC_DOUBLE: {
            const double number = t->GetDouble(0);
            if (!std::isfinite(number)) return false;
            *type = number == std::trunc(number) && std::fabs(number) < 1e15 ? static_cast<int64_t>(number) : -1;
            return true;
        }
        default:
            return false;
    }
}

bool IsPageMember(int64_t type) { return type == kPageCall || type == kPageSet || type == kPageRead; }

// Why a message can't reach the page object; null when it can.
const char* PageMessageFault(const BencEntity& body, int64_t* type) {
    if (body.GetType() != BENC_DICT) return "not a JSON object";
    const auto& message = static_cast<const BencodedDict&>(body);
    if (!PageMessageTypeOf(message, type)) return "\"t\" is not a number";
    // An unknown type is no fault: OnJSToNativeCall sends such a message back as its own answer,
    // so it needs no member name.
    if (!IsPageMember(*type)) return nullptr;
    const BencEntity* member = message.Get("m");
    if (member == nullptr || member->GetType() != BENC_STRING) return "no member name \"m\"";
    // Only a call needs an object here. A set takes any value as "args", and a read doesn't look
    // at it.
    if (*type == kPageCall) {
        const BencEntity* args = message.Get("args");
        if (args != nullptr && args->GetType() != BENC_DICT && args->GetType() != BENC_EMPTY &&
            args->GetType() != BENC_NULL)
            return "\"args\" of a call is not an object";
    }
    return nullptr;
}

}  // namespace

// The host's ability is asked once and kept, so answers and calls into the page use the same route
// for the object's whole life. host and api are held by reference and must outlive this object.
SyncJSNativeInterop::SyncJSNativeInterop(PageHost& host, PageScriptObject& api)
    : host_(host), api_(api), supportsReplies_(host.SupportsReplies()) {
    host_.AddScriptMessageHandler(kHandlerName);
}

bool SyncJSNativeInterop::IsUIPage(const std::string& url) {
    // compare takes no more than the prefix's length from url, so an address shorter than the
    // prefix doesn't match.
    return url.compare(0, std::strlen(kPagePrefix), kPagePrefix) == 0;
}

// ---- Host thread: messages

void SyncJSNativeInterop::OnScriptMessage(const std::string& pageUrl, const std::string& body,
                                          const PageReply& reply) {
    const char* fault = nullptr;
    int64_t type = kPageCall;
    BencEntity message;
    // The address is checked before the body is parsed, so text from other pages never reaches the
    // JSON reader.
    if (!IsUIPage(pageUrl)) {
        fault = "not from a page of the UI";
    } else {
        message = BencJson::FromJson(body);
        fault = PageMessageFault(message, &type);
    }
    if (fault != nullptr) {
        // Only the size and the reason are logged, since a body may carry a member's arguments,
        // passwords among them.
        LogPrint(LOG_API, "API: %s: message of %LZ bytes dropped: %s", kHandlerName, body.size(), fault);
        // The page's promise ends too.
        if (supportsReplies_ && reply) reply(std::nullopt);
        return;
    }
    // The cast is valid because PageMessageFault finds a fault in everything but a dictionary.
    const auto& dict = static_cast<const BencodedDict&>(message);
    std::optional<BencEntity> answer = OnJSToNativeCall(dict);
    if (supportsReplies_) {
        if (reply) reply(std::move(answer));
        return;
    }
    // "i" goes back unchanged so that the page can match the answer to its request: a read sent
    // with "i" 5 is answered with 5 and the member's value.
    const BencEntity* id = dict.Get("i");
    SendResponse(id != nullptr ? *id : BencEntity(), answer);
}

std::optional<BencEntity> SyncJSNativeInterop::OnJSToNativeCall(const BencodedDict& message) {
    int64_t type = kPageCall;
    // The type is worked out again from the message. One outside the table, such as 9, gets the
    // whole message back.
    if (!PageMessageTypeOf(message, &type) || !IsPageMember(type)) return BencEntity(message);
    const std::string member = message.GetString("m");
    const BencEntity* args = message.Get("args");
    switch (type) {
        case kPageCall: {
            // The named arguments as one script object, the message's own; a
            // call without any passes none, as members that take no argument
            // require.
            if (args != nullptr && args->GetType() == BENC_DICT)
                return api_.InvokeMethod(member, std::span<const BencEntity>(args, 1));
            return api_.InvokeMethod(member, std::span<const BencEntity>());
        }
        case kPageSet: {
            // A set without "args" sets the member to undefined.
            api_.SetValue(member, args != nullptr ? *args : BencEntity());
            BencEntity empty;
            empty.SetString("", 0);
            // SetValue reports no result, so the page gets this same answer whether or not the
            // object took the value.
            return empty;
        }
        // Only reads are left here, as IsPageMember has turned away every type but the three.
        default:
            return api_.GetValue(member);
    }
}

// ---- Any thread: calls into the page

void SyncJSNativeInterop::SendResponse(const BencEntity& id, const std::optional<BencEntity>& data) {
    // A failed call and a member that gave an empty value look alike to the page: both arrive as
    // undefined.
    CallJSMethod(kResponseFunction, {{"i", id}, {"args", data ? *data : BencEntity()}});
}

bool SyncJSNativeInterop::CallJSCallback(const std::string& name, const BencodedList& params) {
    BencEntity function;
    function.SetString(name.data(), static_cast<int64_t>(name.size()));
    // With a host that supports replies, the keys "name" and "params" become the argument names in
    // the script text, so they must be valid script identifiers.
    CallJSMethod(kCallbackFunction, {{"name", std::move(function)}, {"params", params}});
    return true;
}

// For a function f with "name" = "x" and "params" = [7], a host with replies gets the script
// f(name,params) and the values separately; any other host gets f("x",[7]) with the values written
// out.
void SyncJSNativeInterop::CallJSMethod(const std::string& function, const PageScriptArguments& arguments) {
    std::string script = function + "(";
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) script.push_back(',');
        if (supportsReplies_) {
            script += arguments[i].first;
            continue;
        }
        std::optional<std::string> text = ValueToStrRepr(arguments[i].second);
        // One argument that can't be written drops the whole call; leaving it out would shift the
        // arguments after it.
        if (!text) {
            LogPrint(LOG_API, "API: %s not called: an argument has no script form", function.c_str());
            return;
        }
        script += *text;
    }
    script.push_back(')');
    if (supportsReplies_) host_.CallAsyncScript(script, arguments);
    else host_.EvaluateScript(script);
}

// Writes a value as script text. Lists are built item by item, so [true, "a", empty] becomes
// [1,"a",undefined], which JSON could not express. A dictionary goes to the JSON writer whole, so
// these rules don't reach the values inside it.
std::optional<std::string> SyncJSNativeInterop::ValueToStrRepr(const BencEntity& value) {
    switch (value.GetType()) {
        case BENC_EMPTY:
        case BENC_NULL:
            return std::string("undefined");
        case BENC_BOOL:
            return std::string(value.GetBool(false) ? "1" : "0");
        case BENC_STRING:
        case BENC_BYTES:
        case BENC_INT:
        case BENC_BIGINT:
        case BENC_DOUBLE:
        // An object has no script form of its own; JSON is one the page reads.
        case BENC_DICT:
            return BencToJson(value);
        case BENC_LIST: {
            const auto& list = static_cast<const BencodedList&>(value);
            std::string out = "[";
            for (size_t i = 0; i < list.GetCount(); ++i) {
                std::optional<std::string> item = ValueToStrRepr(*list.At(i));
                // One item without a script form leaves the whole list without one.
                if (!item) return std::nullopt;
                if (i > 0) out.push_back(',');
                out += *item;
            }
            out.push_back(']');
            return out;
        }
        case BENC_REF:
            // A reference is written as the value it points to; a null one falls through to the
            // report below.
            if (value.GetRef() != nullptr) return ValueToStrRepr(*value.GetRef());
            break;
        default:
            break;
    }
    // Reached by a null reference and by types the switch doesn't name. The caller gets nothing
    // and must not build a script from it.
    ReportAssertFailure(PAGE_INTEROP_SOURCE, kLineNoScriptForm, kAssertCode);
    return std::nullopt;
}

#undef PAGE_INTEROP_SOURCE
