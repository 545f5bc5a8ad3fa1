// The page API object driven as a page host drives it: members by name and
// id, callapi at once and in batches on its own thread, the event channel
// with its deferred events, on a running core whose command object is the
// real frame with two probes added.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "fs/LineCapture.h"
#include "gui/PageTestHost.h"
#include "gui/desktop-ui/JSSyncApiIDispatch.h"
#include "gui/desktop-ui/PageScriptObject.h"
#include "gui/desktop-ui/ScriptValues.h"
#include "gui/webui/BaseJSApi.h"
#include "support/TestFiles.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"

namespace page_api_dispatch_test {

using pagetest::PageCallback;
using pagetest::RecordingPageHost;

// The frame's own commands plus "probe" (answers its request as "value")
// and "hold" (waits until the test opens the gate); every batch's size is
// kept.
class PageProbeApi final : public BaseJSApi {
public:
    PageProbeApi() {
        RegisterCommand("probe", [](const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source) {
            // The request is copied into the reply, so a test can read back exactly which
            // parameters reached the command.
            reply.Emplace("value", BencodedDict(request));
            // The source shows on whose behalf the call ran; the tests expect 1 for calls made
            // through the page.
            reply.InsertInt("source", static_cast<int32_t>(source));
            return kOk;
        });
        RegisterCommand("hold", [this](const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
            // Set before the wait, so a test that sees it knows the command has started and its
            // thread is held here.
            holding.store(true);
            // Blocks until opened is fulfilled. A test that calls "hold" must open the gate, or
            // the calling thread never gets past this line.
            gate.wait();
            reply.InsertCString("value", "released");
            return kOk;
        });
    }
    void CallBatch(const std::vector<std::shared_ptr<JSApiCallContext>>& batch) override {
        {
            // The lock covers only the recording. Held across the base call, it would make
            // Batches() block for as long as "hold" waits.
            std::lock_guard<std::mutex> hold(lock_);
            batches_.push_back(batch.size());
        }
        BaseJSApi::CallBatch(batch);
    }
    std::vector<size_t> Batches() {
        std::lock_guard<std::mutex> hold(lock_);
        return batches_;
    }

    // Must stay declared before gate, whose initializer takes the future from it; members are
    // initialized in declaration order. It can be fulfilled only once, as a second set_value
    // throws.
    std::promise<void> opened;
    std::shared_future<void> gate = opened.get_future().share();
    std::atomic<bool> holding{false};

private:
    // Guards batches_, which is written on the thread that runs the batch and read by the test's
    // thread.
    std::mutex lock_;
    std::vector<size_t> batches_;
};

// Builds the one object that callapi expects, with all four members. The texts go in as C strings,
// so a text with a NUL inside has to be set separately, as CallTextsEndAtTheirFirstNul does.
BencodedDict CallArguments(int32_t type, const std::string& action, const std::string& params, bool async) {
    BencodedDict args;
    args.InsertInt("type", type);
    args.InsertCString("action", action.c_str());
    args.InsertCString("params", params.c_str());
    args.InsertBool("async", async);
    return args;
}

BencodedDict NameArgument(const std::string& name) {
    BencodedDict args;
    args.InsertCString("functionname", name.c_str());
    return args;
}

class PageApiDispatchTest : public pagetest::PageObjectFixture<PageProbeApi> {
protected:
    // What the page gets back from a method, as its host would hand it on.
    std::optional<BencEntity> Method(const std::string& name, const BencodedDict& args) {
        // The arguments are wrapped as a single object. An empty optional means that the call
        // failed, not that the answer was empty.
        return script_->InvokeMethod(name, {BencEntity(args)});
    }
    std::string CallApi(int32_t type, const std::string& action, const std::string& params, bool async) {
        std::optional<BencEntity> reply = Method("callapi", CallArguments(type, action, params, async));
        // A refused call gets a text of its own, so it cannot pass for an empty reply.
        return reply ? reply->GetString() : std::string("<failed>");
    }
    // The invoke's own code, for one argument object.
    HRESULT InvokeWith(DISPID id, uint16_t flags, const std::vector<BencEntity>& arguments) {
        // InvokeMethod shows a failure only as a missing answer; calling Invoke directly keeps the
        // HRESULT. The result and the built parameters are released here on success and failure
        // alike.
        DISPPARAMS params = MakeDispParams(arguments);
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr = page_->Invoke(id, IID_NULL, 0, flags, &params, &result, nullptr, nullptr);
        VariantClear(&result);
        FreeDispParams(params);
        return hr;
    }
    // Once the core registered the page: a pause reaches a named page.
    bool WaitUntilRegistered() {
        // Fires the pause again on each try, because one sent before the registration is lost. The
        // page needs its callback name first. Several pauses may be recorded, so callers should
        // not count on an exact number of callbacks afterwards.
        return testsupport::WaitUntil([&] {
            {
                // The listeners are walked under the core lock, which is given up before the
                // recorded callbacks are read.
                CoreLockGuard lock;
                ForEachCoreListener([](SyncCoreListener* l) { l->OnSyncPaused(); });
            }
            for (const PageCallback& c : host_.Callbacks())
                if (c.id == SyncUIEventCallbackListener::kPausedId) return true;
            return false;
        });
    }
};

TEST_F(PageApiDispatchTest, NamesGiveTheirIdsAndAnUnknownNameGivesZero) {
    char callapi[] = "callapi";
    char unknown[] = "callApi";
    // The unknown name stands first and differs only in case. That 264 is still found for the
    // second shows that the lookup is case-sensitive and goes on after a miss.
    char* names[] = {unknown, callapi};
    // Filled with 7 so that the 0 for the unknown name is seen to be written, not left over.
    DISPID ids[2] = {7, 7};
    EXPECT_EQ(page_->GetIDsOfNames(IID_NULL, names, 2, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(ids[1], 264);
    EXPECT_EQ(page_->GetIDsOfNames(IID_NULL, names, 0, 0, ids), S_OK);
}

TEST_F(PageApiDispatchTest, TheMembersAreWalkedInTableOrder) {
    std::vector<DISPID> walked;
    DISPID id = DISPID_STARTENUM;
    // id is both the input and the output of each step. The walk stops at the first code other
    // than S_OK, which must be S_FALSE.
    HRESULT hr = S_OK;
    while ((hr = page_->GetNextDispID(fdexEnumAll, id, &id)) == S_OK) walked.push_back(id);
    EXPECT_EQ(hr, S_FALSE);
    // The order is the table's, not the numbers': 270 comes between 257 and 258, and 261 before
    // 260.
    EXPECT_EQ(walked, (std::vector<DISPID>{256, 257, 270, 258, 259, 261, 260, 262, 263, 264, 265, 266, 267, 268, 269,
                                           271, 272}));
    // An id outside the table ends a walk too.
    EXPECT_EQ(page_->GetNextDispID(fdexEnumAll, 300, &id), S_FALSE);
    BSTR name = nullptr;
    ASSERT_EQ(page_->GetMemberName(270, &name), S_OK);
    EXPECT_STREQ(name, "showchoosefiledialog");
    // The name was allocated for the caller, who has to free it.
    SysFreeString(name);
    uint32_t properties = 0;
    EXPECT_EQ(page_->GetMemberProperties(261, grfdexPropAll, &properties), S_OK);
    // 261 can only be read and 264, callapi, only be called. 255, just below the first id, is
    // unknown.
    EXPECT_EQ(properties, fdexPropCanGet);
    EXPECT_EQ(page_->GetMemberProperties(264, grfdexPropAll, &properties), S_OK);
    EXPECT_EQ(properties, fdexPropCanCall);
    EXPECT_EQ(page_->GetMemberProperties(255, grfdexPropAll, &properties), DISP_E_UNKNOWNNAME);
}

TEST_F(PageApiDispatchTest, ASynchronousCallAnswersWhatTheFrameAnswers) {
    BencodedDict direct;
    // The same command is called without the page in between, so the expected text need not spell
    // out the version.
    api_->Call("version", BencodedDict(), direct, SyncApiActionSource::DesktopUI);
    EXPECT_EQ(CallApi(1, "version", "", false), BencToJson(direct));
    EXPECT_EQ(CallApi(1, "nosuch", "", false), R"({"error":"Unknown action"})");
    // The handler adds value before source, yet the text has its keys sorted. The status is not
    // set by the handler either.
    EXPECT_EQ(CallApi(1, "probe", "", false), R"({"source":1,"status":200,"value":{}})");
}

TEST_F(PageApiDispatchTest, ParametersFollowTheCallType) {
    const struct {
        // Type 2 reads the parameters as a JSON object and type 1 as a query string; type 0 passes
        // none. JSON that is no object, or no JSON at all, gives an empty object instead of an
        // error. A key repeated in a query string becomes a list.
        double type;  // as the page sends it
        const char* params;
        const char* parameters;
    } cases[] = {
        {2, R"({"a":1,"b":"x"})", R"({"a":1,"b":"x"})"},
        {2, R"([1,2])", "{}"},
        {2, "not json", "{}"},
        {2.7, R"({"a":1})", R"({"a":1})"},  // 2.7 reaches the member as 2
        {1, "a=1&b=x%20y", R"({"a":"1","b":"x y"})"},
        {1, "a=1&a=2", R"({"a":["1","2"]})"},
        {0, "page?a=1", "{}"},
        {1, "", "{}"},
    };
    for (const auto& c : cases) {
        BencodedDict args = CallArguments(0, "probe", c.params, false);
        BencEntity type;
        type.SetDouble(c.type);
        // Replaces the integer from CallArguments with a double, which can carry a fraction such
        // as 2.7.
        args.Set("type", std::move(type));
        std::optional<BencEntity> reply = Method("callapi", args);
        ASSERT_TRUE(reply.has_value()) << c.params;
        // value must outlive parameters, which points into it.
        const BencEntity value = BencJson::FromJson(reply->GetString());
        const BencEntity* parameters = static_cast<const BencodedDict&>(value).Get("value");
        ASSERT_NE(parameters, nullptr) << c.params;
        EXPECT_EQ(BencToJson(*parameters), c.parameters) << c.type << " " << c.params;
    }
}

TEST_F(PageApiDispatchTest, CallTextsEndAtTheirFirstNul) {
    // A member reads its texts as C strings; the bytes after a NUL never reach the command.
    const struct {
        // The lengths are given because a plain literal would end at its NUL: "probe", the NUL and
        // "nosuch" make 12 bytes, "a=1", the NUL and "&b=2" make 8. In the last row the NUL comes
        // first, so the action is empty and therefore unknown.
        std::string action;
        std::string params;
        const char* reply;
    } cases[] = {
        {std::string("probe\0nosuch", 12), "a=1", R"({"source":1,"status":200,"value":{"a":"1"}})"},
        {"probe", std::string("a=1\0&b=2", 8), R"({"source":1,"status":200,"value":{"a":"1"}})"},
        {std::string("\0probe", 6), "", R"({"error":"Unknown action"})"},
    };
    for (const auto& c : cases) {
        BencodedDict args = CallArguments(1, "", "", false);
        BencEntity action, params;
        // Set with an explicit length, so the bytes after the NUL do get as far as the page
        // object.
        action.SetString(c.action.data(), int64_t(c.action.size()));
        params.SetString(c.params.data(), int64_t(c.params.size()));
        args.Set("action", std::move(action));
        args.Set("params", std::move(params));
        std::optional<BencEntity> reply = Method("callapi", args);
        ASSERT_TRUE(reply.has_value()) << c.reply;
        EXPECT_EQ(reply->GetString(), c.reply);
    }
}

TEST_F(PageApiDispatchTest, ArgumentsOfTheWrongKindAreRefused) {
    BencodedDict typeAsText = CallArguments(2, "version", "{}", false);
    // A text holding a digit is not turned into a number: "2" is refused where 2 and 2.7 are
    // accepted.
    typeAsText.Set("type", BencEntity(BencJson::FromJson(R"("2")")));
    // Built by hand, since CallArguments always adds async.
    BencodedDict noAsync;
    noAsync.InsertInt("type", 1);
    noAsync.InsertCString("action", "version");
    noAsync.InsertCString("params", "");
    BencodedDict asyncAsList = CallArguments(1, "version", "", false);
    asyncAsList.Set("async", BencEntity(BencodedList()));
    const struct {
        const char* what;
        std::vector<BencEntity> arguments;
    } cases[] = {
        {"type as a text", {BencEntity(typeAsText)}},
        {"async missing", {BencEntity(noAsync)}},
        {"async as a list", {BencEntity(asyncAsList)}},
        {"no argument", {}},
        {"two arguments", {BencEntity(CallArguments(1, "version", "", false)), BencEntity(noAsync)}},
        {"a text for the object", {BencJson::FromJson(R"("version")")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InvokeWith(JSSyncApiIDispatch::kCallApi, DISPATCH_METHOD, c.arguments), DISP_E_BADPARAMCOUNT)
            << c.what;
    // The host sees a failed call as no answer at all.
    EXPECT_FALSE(Method("callapi", typeAsText).has_value());
}

TEST_F(PageApiDispatchTest, MembersAreUsedOnlyAsTheirKindAllows) {
    const std::vector<BencEntity> none;
    const std::vector<BencEntity> object{BencEntity(CallArguments(1, "version", "", false))};
    // callapi cannot be read, and parameter can be neither called nor set. All three give E_FAIL,
    // while an id outside the table gives -1.
    EXPECT_EQ(InvokeWith(JSSyncApiIDispatch::kCallApi, DISPATCH_PROPERTYGET, object), E_FAIL);
    EXPECT_EQ(InvokeWith(JSSyncApiIDispatch::kParameter, DISPATCH_METHOD, none), E_FAIL);
    EXPECT_EQ(InvokeWith(JSSyncApiIDispatch::kParameter, DISPATCH_PROPERTYPUT, object), E_FAIL);
    EXPECT_EQ(InvokeWith(300, DISPATCH_METHOD, object), -1);
    EXPECT_EQ(InvokeWith(255, DISPATCH_METHOD, object), -1);
    // Through the bridge every method gets one object: alert wants a text,
    // closewindow nothing.
    EXPECT_EQ(InvokeWith(JSSyncApiIDispatch::kAlert, DISPATCH_METHOD, object), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(InvokeWith(JSSyncApiIDispatch::kCloseWindow, DISPATCH_METHOD, object), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(InvokeWith(JSSyncApiIDispatch::kCloseWindow, DISPATCH_METHOD, none), S_OK);
    // Exactly one close: the call refused just before for its extra argument must not have reached
    // the host.
    EXPECT_EQ(host_.Closed(), 1);
    // debugtools is set with one boolean only.
    EXPECT_EQ(InvokeWith(JSSyncApiIDispatch::kDebugTools, DISPATCH_PROPERTYPUT, object), DISP_E_BADPARAMCOUNT);
    BencEntity on;
    on.SetBool(true);
    // Goes by name through the script object, the way a page sets a property, and must arrive at
    // the host.
    script_->SetValue("debugtools", on);
    EXPECT_TRUE(host_.debugtools);
    host_.parameter = "share/7";
    EXPECT_EQ(script_->GetValue("parameter").GetString(), "share/7");
}

TEST_F(PageApiDispatchTest, AsynchronousCallsNeedACallbackFunction) {
    EXPECT_EQ(CallApi(1, "version", "", true), R"({"status":500,"error":"No callback function"})");
    ASSERT_TRUE(Method("setcallback", NameArgument("onEvent")).has_value());
    const std::string accepted = CallApi(1, "version", "", true);
    // Only the start is compared, because the id differs from call to call. The command's own
    // answer arrives later through the callback.
    EXPECT_EQ(accepted.rfind(R"({"status":200,"id":")", 0), 0u) << accepted;
    // The first answer is awaited before the thread is stopped, so the count of 2 further down
    // needs an answer from the new thread.
    ASSERT_TRUE(host_.WaitForCallbacks(1));
    // An empty name stops the thread; asynchronous calls are refused again.
    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    ASSERT_TRUE(Method("setcallback", NameArgument("")).has_value());
    // The line is already there when setcallback returns, so the call does not come back before
    // the thread has ended.
    EXPECT_FALSE(lines.Matching("Async API thread ended").empty());
    EXPECT_EQ(CallApi(1, "version", "", true), R"({"status":500,"error":"No callback function"})");
    // A name again starts a fresh thread.
    ASSERT_TRUE(Method("setcallback", NameArgument("onEvent")).has_value());
    EXPECT_EQ(CallApi(1, "version", "", true).rfind(R"({"status":200,"id":")", 0), 0u);
    EXPECT_TRUE(host_.WaitForCallbacks(2));
}

TEST_F(PageApiDispatchTest, CallsQueuedTogetherRunAsOneBatchAndAnswerInOrder) {
    ASSERT_TRUE(Method("setcallback", NameArgument("onEvent")).has_value());
    // The thread is kept busy so that the next two wait in the queue together.
    CallApi(1, "hold", "", true);
    // Without this wait the thread could pick up "hold" and the two probes together, and the batch
    // sizes would not be 1 and 2.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return api_->holding.load(); }));
    const std::string first = CallApi(1, "probe", "n=1", true);
    const std::string second = CallApi(1, "probe", "n=2", true);
    api_->opened.set_value();
    // Three answers: that of "hold" and those of the two probes.
    ASSERT_TRUE(host_.WaitForCallbacks(3));
    EXPECT_EQ(api_->Batches(), (std::vector<size_t>{1, 2}));

    const std::vector<PageCallback> callbacks = host_.Callbacks();
    ASSERT_EQ(callbacks.size(), 3u);
    // Takes the id out of the immediate answer, so each callback can be matched to the call that
    // caused it.
    const auto idOf = [](const std::string& accepted) {
        const BencEntity value = BencJson::FromJson(accepted);
        return static_cast<const BencodedDict&>(value).GetString("id");
    };
    // Starts at 1 because the first callback answers "hold".
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(callbacks[i].function, "onEvent");
        EXPECT_EQ(callbacks[i].id, 55);
    }
    EXPECT_EQ(callbacks[1].value,
              R"({"id":")" + idOf(first) + R"(","response":{"source":1,"status":200,"value":{"n":"1"}}})");
    EXPECT_EQ(callbacks[2].value,
              R"({"id":")" + idOf(second) + R"(","response":{"source":1,"status":200,"value":{"n":"2"}}})");
}

TEST_F(PageApiDispatchTest, EventsBeforeTheCallbackNameWaitAndComeFirst) {
    EXPECT_TRUE(page_->OnEvent(12, R"({"value":"first"})", true));
    // The last argument says whether the event may wait for a callback name. Without it the event
    // is dropped and the answer is false, so only "first" and "second" are kept.
    EXPECT_FALSE(page_->OnEvent(3, R"({"value":true})", false));
    EXPECT_TRUE(page_->OnEvent(12, R"({"value":"second"})", true));
    EXPECT_TRUE(host_.Callbacks().empty());
    // Giving the name hands on the waiting events in their order before the call returns; "later"
    // then goes out directly behind them.
    ASSERT_TRUE(Method("setcallback", NameArgument("onEvent")).has_value());
    EXPECT_TRUE(page_->OnEvent(12, R"({"value":"later"})", true));
    const std::vector<PageCallback> callbacks = host_.Callbacks();
    ASSERT_EQ(callbacks.size(), 3u);
    EXPECT_EQ(callbacks[0].value, R"({"value":"first"})");
    EXPECT_EQ(callbacks[1].value, R"({"value":"second"})");
    EXPECT_EQ(callbacks[2].value, R"({"value":"later"})");
    // They were handed on once.
    ASSERT_TRUE(Method("setcallback", NameArgument("onEvent")).has_value());
    EXPECT_EQ(host_.Callbacks().size(), 3u);
}

TEST_F(PageApiDispatchTest, OnlyTheNewestHundredEventsWait) {
    // Numbers 0 to 100 are 101 events, one more than may wait. Each is accepted, but the oldest is
    // pushed out, so the list runs from "1" to "100".
    for (int i = 0; i <= 100; ++i) EXPECT_TRUE(page_->OnEvent(12, std::to_string(i), true));
    ASSERT_TRUE(Method("setcallback", NameArgument("onEvent")).has_value());
    const std::vector<PageCallback> callbacks = host_.Callbacks();
    ASSERT_EQ(callbacks.size(), JSSyncApiIDispatch::kMaxDeferredEvents);
    EXPECT_EQ(callbacks.front().value, "1");
    EXPECT_EQ(callbacks.back().value, "100");
}

TEST_F(PageApiDispatchTest, TheCoreRegistersThePageAndDetachingEndsEverything) {
    ASSERT_TRUE(Method("setcallback", NameArgument("onEvent")).has_value());
    // Without this wait the page might not be registered yet, and the silence after Detach would
    // prove nothing.
    ASSERT_TRUE(WaitUntilRegistered());
    page_->Detach();
    // Counted after Detach, so pauses delivered while waiting for the registration are included
    // and only later callbacks would show.
    const size_t before = host_.Callbacks().size();
    {
        CoreLockGuard lock;
        ForEachCoreListener([](SyncCoreListener* l) { l->OnSyncPaused(); });
    }
    // Even an event that may wait is refused now, and asynchronous calls are answered as if no
    // name had been set.
    EXPECT_FALSE(page_->OnEvent(12, "{}", true));
    EXPECT_EQ(CallApi(1, "version", "", true), R"({"status":500,"error":"No callback function"})");
    EXPECT_EQ(host_.Callbacks().size(), before);
}

TEST_F(PageApiDispatchTest, WithoutTheCommandObjectEveryCallIsAnsweredNoApiHandler) {
    // The page holds its command object weakly, so it has to work with a pointer that leads
    // nowhere. The fixture does not know this page; the test detaches and releases it itself.
    auto* orphan = new JSSyncApiIDispatch(&host_, std::weak_ptr<BaseJSApi>());
    {
        PageScriptObject script(orphan, "trovel");
        std::optional<BencEntity> reply = script.InvokeMethod("callapi", {BencEntity(CallArguments(1, "version", "", false))});
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->GetString(), R"({"error":"No API handler","status":500})");
        ASSERT_TRUE(script.InvokeMethod("setcallback", {BencEntity(NameArgument("onEvent"))}).has_value());
        // The call is still accepted here. The missing command object shows only in the response
        // that the callback carries.
        ASSERT_TRUE(script.InvokeMethod("callapi", {BencEntity(CallArguments(1, "version", "", true))}).has_value());
        ASSERT_TRUE(host_.WaitForCallbacks(1));
    }
    const std::vector<PageCallback> callbacks = host_.Callbacks();
    ASSERT_EQ(callbacks.size(), 1u);
    EXPECT_NE(callbacks[0].value.find(R"("response":{"error":"No API handler","status":500})"), std::string::npos)
        << callbacks[0].value;
    // Detach comes before Release, and both before host_ goes away, since the page was given a
    // plain pointer to it.
    orphan->Detach();
    orphan->Release();
}

TEST_F(PageApiDispatchTest, TheLogNeverShowsAMembersArgumentsOrAnEventsSecrets) {
    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    // A query string and a JSON object are both tried, since callapi reads its parameters in
    // either form.
    CallApi(1, "setsettings", "password=hunter2&device_name=x", false);
    CallApi(2, "probe", R"({"secret":"ABCSECRET"})", false);
    ASSERT_TRUE(Method("setcallback", NameArgument("onEvent")).has_value());
    page_->OnEvent(12, R"({"folder":"/home/u/private","secret":"ABCSECRET","name":"n"})", false);
    EXPECT_FALSE(lines.Contains("hunter2"));
    EXPECT_FALSE(lines.Contains("ABCSECRET"));
    EXPECT_FALSE(lines.Contains("/home/u/private"));
    // Shows that lines were captured at all; with an empty log the three checks above would pass
    // for no reason.
    EXPECT_TRUE(lines.Contains("Method callapi is calling"));
    // Either key order is accepted. The name stays readable, so only the values of folder and
    // secret are hidden.
    EXPECT_TRUE(lines.Contains(R"("folder":"[secret]","name":"n","secret":"[secret]")") ||
                lines.Contains(R"("folder":"[secret]","secret":"[secret]","name":"n")"));
}

// What callapi hands the log filter: a poll leaves no line at all, a
// reply the same as the last is logged once, and asynchronous replies
// compare without their call ids.
TEST_F(PageApiDispatchTest, CallApiLogsThroughTheFilter) {
    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    // Drops what the setup logged, so the exact lists below start empty.
    lines.Clear();
    // Takes the captured lines away with each call, so each check sees only what was logged since
    // the one before.
    const auto apiLines = [&lines] {
        std::vector<std::string> out;
        for (std::string& line : lines.Take())
            if (line.rfind("API: ", 0) == 0) out.push_back(std::move(line));
        return out;
    };
    CallApi(1, "getchartdata", "", false);
    EXPECT_EQ(apiLines(), std::vector<std::string>{});
    CallApi(1, "probe", "n=1", false);
    CallApi(1, "probe", "n=1", false);
    // The second call repeats its request and processing lines but not its reply, because that
    // equals the reply logged last.
    EXPECT_EQ(apiLines(), (std::vector<std::string>{
                              "API: --> probe(n=1)",
                              "API: action \"probe\" processing synchronously",
                              R"(API: <-- probe({"source":1,"status":200,"value":{"n":"1"}}))",
                              "API: --> probe(n=1)",
                              "API: action \"probe\" processing synchronously",
                          }));

    ASSERT_TRUE(Method("setcallback", NameArgument("onEvent")).has_value());
    CallApi(1, "probe", "n=2", true);
    // Each answer is awaited before going on, so the two replies are logged one after the other
    // and both before the lines are read.
    ASSERT_TRUE(host_.WaitForCallbacks(1));
    CallApi(1, "probe", "n=2", true);
    ASSERT_TRUE(host_.WaitForCallbacks(2));
    size_t replies = 0;
    for (const std::string& line : apiLines()) {
        if (line.rfind("API: <-- probe(", 0) != 0) continue;
        ++replies;
        // The real id is replaced by a fixed text. Otherwise two equal responses would differ by
        // their ids and both be logged.
        EXPECT_NE(line.find(R"({"id":"<async message id>","response":)"), std::string::npos) << line;
    }
    EXPECT_EQ(replies, 1u);
}

TEST(PageApiLogLineTest, FolderAndSecretValuesAreHidden) {
    const struct {
        const char* value;
        const char* shown;
    } cases[] = {
        {R"({"folder":"/a","x":1})", R"({"folder":"[secret]","x":1})"},
        {R"({"secret":"S","folder":"/b"})", R"({"secret":"[secret]","folder":"[secret]"})"},
        {R"({"folder":"unclosed)", R"({"folder":"[secret]")"},
        {R"({"folders":"/a"})", R"({"folders":"/a"})"},
        {R"({"folder":12})", R"({"folder":12})"},
    };
    // The key must match exactly, so "folders" stays, and only quoted values are hidden, so 12
    // stays. A value without its closing quote is hidden up to the end of the text and gets a
    // quote.
    for (const auto& c : cases) EXPECT_EQ(JSSyncApiIDispatch::HideSecretsForLog(c.value), c.shown) << c.value;
}

}  // namespace page_api_dispatch_test

namespace page_api_dispatch_test {

// One page's readable members copied to another by name: what can be set
// there is, the rest is logged and skipped.
TEST_F(PageApiDispatchTest, RedirectParamsCopiesWhatTheDestinationCanTake) {
    RecordingPageHost otherHost;
    auto* other = new JSSyncApiIDispatch(&otherHost, api_);
    // Set directly on the source's host, so a true on the other host can only have come through
    // the copy.
    host_.debugtools = true;
    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    // The last member in name order, "shownotification", is a method:
    // reading it fails, and its step's code is the answer.
    EXPECT_NE(page_->RedirectParams(page_, other), S_OK);
    EXPECT_TRUE(otherHost.debugtools);
    // callapi can be called but not read, so it is logged and skipped, and the walk still reaches
    // debugtools.
    EXPECT_TRUE(lines.Contains(R"(RedirectParams error: can't get param "callapi" from source dispatcher)"));
    EXPECT_EQ(page_->RedirectParams(nullptr, other), DISP_E_BADPARAMCOUNT);
    // This page is the test's own: it is detached while otherHost still exists, then released.
    other->Detach();
    other->Release();
}

}  // namespace page_api_dispatch_test
