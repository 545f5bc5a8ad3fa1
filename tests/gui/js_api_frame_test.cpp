// The command frame: its table, single calls and batches, the shutting-down
// switch, masking for the log, and long-running tasks delivered to the core
// listeners only while the core is not shutting down.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/MessageThreadFixture.h"
#include "core/state/SettingsFile.h"
#include "gui/webui/BaseJSApi.h"
#include "support/TestFiles.h"
#include "util/bencode/BencRender.h"

namespace {

// A derived command set: replaces "version" and adds a probe that records
// the core lock as its handler saw it.
class FrameTestApi : public BaseJSApi {
public:
    // The base constructor has filled the table by now, so registering "version" again replaces
    // its entry, while "probe" adds a new one.
    FrameTestApi() {
        RegisterMember(std::string("version"), &FrameTestApi::DerivedVersion);
        RegisterMember(std::string("probe"), &FrameTestApi::Probe);
    }
    // One entry for each call of the probe, in call order, here and in held.
    std::vector<int64_t> depths;
    std::vector<bool> held;

private:
    uint32_t DerivedVersion(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
        // The handler adds only its value. The frame adds "status" from the returned code, which
        // is why the reply reads {"status":200,"value":"derived"}.
        reply.InsertCString("value", "derived");
        return kOk;
    }
    uint32_t Probe(const BencodedDict&, BencodedDict& reply, SyncApiActionSource source) {
        // The lock is looked at inside the handler, on the thread that runs it, since after
        // CallBatch it is already released. The source goes back as a number so that the test can
        // see whose call it was.
        held.push_back(CoreLock::IsHeldByCurrentThread());
        depths.push_back(CoreLock::GetDepth());
        reply.InsertInt("source", static_cast<int32_t>(source));
        return kOk;
    }
};

// The state keeps its default, with which FinishJSApiCall writes an answer. Tests of the other
// states set it afterwards.
std::shared_ptr<JSApiCallContext> FrameContext(uint64_t id, const char* name) {
    auto context = std::make_shared<JSApiCallContext>();
    context->id = id;
    context->name = name;
    return context;
}

TEST(JsApiFrameTest, DerivedRegistrationReplacesTheBaseCommand) {
    auto api = std::make_shared<FrameTestApi>();
    BencodedDict reply;
    EXPECT_EQ(api->Call("version", BencodedDict(), reply, SyncApiActionSource::WebUI), 200u);
    EXPECT_EQ(BencToJson(reply), R"({"status":200,"value":"derived"})");
    // The base table stays otherwise: "ostype" is the base's.
    BencodedDict os;
    EXPECT_EQ(api->Call("ostype", BencodedDict(), os, SyncApiActionSource::WebUI), 200u);
    EXPECT_EQ(BencToJson(os), R"({"status":200,"value":"linux"})");
}

TEST(JsApiFrameTest, UnknownActionSingleAndBatched) {
    auto api = std::make_shared<BaseJSApi>();
    BencodedDict reply;
    // A single call returns 400 but leaves "status" out of the reply; the same action in a batch
    // has it there.
    EXPECT_EQ(api->Call("nosuch", BencodedDict(), reply, SyncApiActionSource::DesktopUI), 400u);
    EXPECT_EQ(BencToJson(reply), R"({"error":"Unknown action"})");

    // The largest 64-bit unsigned id. It is written as a string because a JavaScript number is
    // exact only up to 2^53, and a signed conversion would turn it into -1.
    auto context = FrameContext(18446744073709551615ull, "nosuch");
    api->CallBatch({context});
    EXPECT_EQ(BencToJson(context->reply), R"({"error":"Unknown action","status":400})");
    EXPECT_EQ(context->responseText,
              R"({"id":"18446744073709551615","response":{"error":"Unknown action","status":400}})");
}

TEST(JsApiFrameTest, ABatchOfTwoHoldsTheCoreLockOnceAndOneRunsWithout) {
    auto api = std::make_shared<FrameTestApi>();
    // Depth 1 for three calls as well as for two shows one lock around the whole batch, not one
    // more for each call. The depth is compared only where the lock is held.
    const struct {
        size_t size;
        bool held;
        int64_t depth;
    } cases[] = {{1, false, 0}, {2, true, 1}, {3, true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // One object serves all sizes, so the records of the previous batch have to go first.
        api->held.clear();
        api->depths.clear();
        std::vector<std::shared_ptr<JSApiCallContext>> batch;
        for (size_t i = 0; i < c.size; ++i) batch.push_back(FrameContext(i + 1, "probe"));
        api->CallBatch(batch);
        ASSERT_EQ(api->held.size(), c.size);
        for (size_t i = 0; i < c.size; ++i) {
            EXPECT_EQ(api->held[i], c.held);
            if (c.held) {
                EXPECT_EQ(api->depths[i], c.depth);
            }
            // Every batched call is the desktop's.
            EXPECT_EQ(BencToJson(batch[i]->reply), R"({"source":1,"status":200})");
        }
        // The batch must give the lock back before it returns.
        EXPECT_FALSE(CoreLock::IsHeldByCurrentThread());
    }
}

TEST(JsApiFrameTest, FinishingTwiceKeepsTheAnswerAndOnlyState1Answers) {
    auto context = FrameContext(42, "version");
    context->reply.InsertInt("status", 200);
    FinishJSApiCall(*context);
    const std::string first = context->responseText;
    EXPECT_EQ(first, R"({"id":"42","response":{"status":200}})");
    // The reply is changed between the two calls, so building the answer again would add "late" to
    // the text and fail the comparison.
    context->reply.InsertCString("late", "x");
    FinishJSApiCall(*context);
    EXPECT_EQ(context->responseText, first);

    auto silent = FrameContext(1, "version");
    silent->state = JSApiCallContext::kNoAnswer;
    FinishJSApiCall(*silent);
    EXPECT_TRUE(silent->responseText.empty());
    auto invalid = FrameContext(1, "version");
    // A number outside the known states is treated like kNoAnswer: the text stays empty.
    invalid->state = 7;
    FinishJSApiCall(*invalid);
    EXPECT_TRUE(invalid->responseText.empty());
}

TEST(JsApiFrameTest, ShuttingDownRefusesCoreCommandsButNotProcessValues) {
    auto api = std::make_shared<BaseJSApi>();
    api->SetShuttingDown();
    // No core is created in this test, so the three refusals must come before a command reaches
    // for one. The row for "version" uses the delimiter j because its text contains a closing
    // bracket followed by a quote, which would end a plain raw string.
    const struct {
        const char* name;
        const char* reply;
    } cases[] = {
        {"getsyncfolders", R"({"error":"Rezo is shutting down","status":500})"},
        {"settings", R"({"error":"Rezo is shutting down","status":500})"},
        {"getstatuses", R"({"error":"Rezo is shutting down","status":500})"},
        {"version", R"j({"status":200,"value":"4.1.1 (2449)"})j"},
        {"ostype", R"({"status":200,"value":"linux"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BencodedDict reply;
        api->Call(c.name, BencodedDict(), reply, SyncApiActionSource::WebUI);
        EXPECT_EQ(BencToJson(reply), c.reply);
    }
}

TEST(JsApiFrameTest, MaskingHidesSecretsAndLeavesOtherTextAlone) {
    // A secret's value is replaced by its own name in brackets, so "token=abc" becomes
    // "token=[token]". Empty pairs, names without "=" and a trailing "&" must come back exactly as
    // they were.
    const struct {
        const char* query;
        const char* masked;
    } queries[] = {
        {"action=version&x=1", "action=version&x=1"},
        {"a&&b=&=c&", "a&&b=&=c&"},
        {"%74oken=1&x", "%74oken=1&x"},
        {"x=1&token=abc", "x=1&token=[token]"},
        {"password=p&secret=s", "password=[password]&secret=[secret]"},
    };
    for (const auto& q : queries) {
        SCOPED_TRACE(q.query);
        EXPECT_EQ(MaskSecretsInQuery(q.query), q.masked);
    }
    // Text that does not parse is returned unchanged.
    EXPECT_EQ(MaskSecretsInJson("not json {"), "not json {");
    const std::string masked = MaskSecretsInJson(R"({"name":"a","token":"t0ps3cret"})");
    EXPECT_EQ(masked.find("t0ps3cret"), std::string::npos) << masked;
    EXPECT_NE(masked.find("\"name\":\"a\""), std::string::npos) << masked;
}

// Records the completed tasks' events.
class FrameTaskListener : public SyncCoreListener {
public:
    void OnJsApiTaskCompleted(const std::string& eventJson) override { events.push_back(eventJson); }
    std::vector<std::string> events;
};

// Perform does no work and CompleteTask only fills the result, so a test can call Complete() on
// its own thread without a pool.
class FrameTestTask : public BaseJSApi::BaseLongRunningJsApiTask {
public:
    bool Perform() override { return true; }
    void CompleteTask() override { Result().InsertInt("answer", 42); }
};

class JsApiTaskTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        SyncManager::Create();
        // The core gets a pointer to a member of this fixture, so TearDown removes the listener
        // before it destroys the core and before the member goes away.
        SyncManager::AddListener(CoreListener{&listener_, "FrameTasks"});
    }
    void TearDown() override {
        SyncManager::RemoveListener(&listener_);
        SyncManager::Destroy();
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }
    testsupport::TempDir storage_{"jsapi-task-"};
    std::string previousStorage_;
    FrameTaskListener listener_;
};

TEST_F(JsApiTaskTest, ACompletionAfterShutdownBeganTellsNobody) {
    FrameTestTask before;
    ASSERT_FALSE(before.TaskId().empty());
    EXPECT_TRUE(before.Complete());
    ASSERT_EQ(listener_.events.size(), 1u);
    // What CompleteTask put into Result() arrives under "result", next to the task's id.
    EXPECT_EQ(listener_.events[0], "{\"value\":{\"result\":{\"answer\":42},\"task_id\":\"" + before.TaskId() + "\"}}");

    // This is the core's switch, not the one of the command object. Complete() still returns true
    // after it; only the event is held back, so the count stays at 1.
    SyncManager::syncManager->SetShuttingDown(true);
    FrameTestTask after;
    EXPECT_TRUE(after.Complete());
    EXPECT_EQ(listener_.events.size(), 1u);
    // Put back so that TearDown meets the core as SetUp left it.
    SyncManager::syncManager->SetShuttingDown(false);
}

TEST(JsApiTaskIdTest, IdsAreDecimalAndDiffer) {
    FrameTestTask a;
    FrameTestTask b;
    EXPECT_NE(a.TaskId(), b.TaskId());
    EXPECT_EQ(a.TaskId().find_first_not_of("0123456789"), std::string::npos) << a.TaskId();
    // Without a core there is no pool: no id, and the task stays with the caller.
    auto api = std::make_shared<BaseJSApi>();
    std::unique_ptr<BaseJSApi::BaseLongRunningJsApiTask> task = std::make_unique<FrameTestTask>();
    for (bool onDiskIo : {true, false}) {
        // The task is passed by reference to its unique_ptr, and ownership moves only if the task
        // is taken. An empty id means it was not, which is why the same task can be offered again
        // in the second round.
        EXPECT_EQ(api->RunLongRunningTask(task, onDiskIo), "");
        EXPECT_NE(task, nullptr);
    }
}

}  // namespace
