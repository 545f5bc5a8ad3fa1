// What the REST resources share: the error bodies and their texts, the typed
// parameter readers, the unexpected-parameter check, and the lookup of a
// real folder by a parameter naming its key or its share id.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/RestReplies.h"
#include "core/CoreFoldersFixture.h"
#include "errors/SyncErrors.h"
#include "crypto/SyncSecret.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/codec/TextCodecs.h"

namespace rest_replies_test {

using namespace SyncApiCommon;

BencodedDict RepliesParams(const std::string& json) {
    BencEntity value = BencJson::FromJson(json);
    return value.GetType() == BENC_DICT ? static_cast<BencodedDict&>(value) : BencodedDict();
}

TEST(RestReplyBodies, ErrorBodiesAndStatuses) {
    struct Case {
        std::function<int(BencodedDict&)> fill;
        int status;
        const char* json;
    };
    const Case cases[] = {
        {[](BencodedDict& e) { return InvalidParameter(e, "x"); }, 400,
         R"({"error":1000000000001,"message":"invalid parameter 'x' submitted","status":2})"},
        {[](BencodedDict& e) { return MissingParameter(e, "path"); }, 400,
         R"({"error":1000000000007,"message":"command requires 'path' parameter","status":2})"},
        {[](BencodedDict& e) { return InvalidValue(e, "n"); }, 400,
         R"({"error":1000000000008,"message":"invalid value submitted for 'n' parameter","status":2})"},
        // The fixed text ends in two spaces before the names.
        {[](BencodedDict& e) { return MissingOneOf(e, {"a", "b"}); }, 400,
         R"({"error":1000000000007,"message":"command requires at least one of the following parameters:  'a', 'b'","status":2})"},
        {[](BencodedDict& e) { return ObjectNotFound(e, "42"); }, 404,
         R"({"error":1000000000009,"message":"object with id '42' not found.","status":2})"},
        {[](BencodedDict& e) { return NotFoundByKey(e, "path", "folder", "/x"); }, 404,
         R"({"error":1000000000009,"message":"Can't find folder with path '/x'","status":2})"},
        {[](BencodedDict& e) { return AlreadyExists(e, "tag", "t"); }, 400,
         R"({"error":1000000000010,"message":"'tag' with 't' already exists","status":2})"},
        {[](BencodedDict& e) {
             ErrorWithText(e, 1000000000002, "no");
             return 0;
         },
         0, R"({"error":1000000000002,"message":"no","status":2})"},
        // A second fill replaces the first.
        {[](BencodedDict& e) {
             InvalidParameter(e, "first");
             return MissingParameter(e, "second");
         },
         400, R"({"error":1000000000007,"message":"command requires 'second' parameter","status":2})"},
    };
    for (const Case& c : cases) {
        BencodedDict error;
        EXPECT_EQ(c.fill(error), c.status) << c.json;
        EXPECT_EQ(BencToJson(error), c.json);
    }
    BencodedDict byCode;
    ErrorByCode(byCode, SE_OBJECT_NOT_FOUND);
    EXPECT_EQ(byCode.GetString("message"), SyncErrorMessage(SE_OBJECT_NOT_FOUND));
}

TEST(RestReplyBodies, JsonAndTextReplies) {
    std::string contentType = "application/json";
    std::string body;
    JsonReply(RepliesParams(R"({"b":1,"a":[true,"x"]})"), contentType, body);
    EXPECT_EQ(contentType, "application/json; charset=utf-8");
    EXPECT_EQ(body, R"({"a":[true,"x"],"b":1})");
    JsonReply(BencodedDict(), contentType, body);
    EXPECT_EQ(body, "{}");
    TextReply("plain", contentType, body);
    EXPECT_EQ(contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(body, "plain");
}

TEST(RestParamReaders, ScalarsByKindAndText) {
    const BencodedDict params = RepliesParams(
        R"({"t":true,"f":false,"five":5,"up":"TRUE","zero":"0","yes":"yes","hex":"0x10","neg":"-3","bad":"12a",
            "list":[1],"huge":"18446744073709551615","empty":""})");
    struct Case {
        const char* name;
        int boolResult;
        bool flag;
        int textResult;
        int int64Result;
        int64_t int64Value;
        int uint64Result;
        uint64_t uint64Value;
    };
    const Case cases[] = {
        {"t", 0, true, 2, 2, 0, 2, 0},
        {"f", 0, false, 2, 2, 0, 2, 0},
        {"five", 0, true, 2, 0, 5, 0, 5},
        {"up", 0, true, 0, 3, 0, 3, 0},
        {"zero", 0, false, 0, 0, 0, 0, 0},
        {"yes", 3, false, 0, 3, 0, 3, 0},
        {"hex", 3, false, 0, 0, 16, 0, 16},
        {"neg", 3, false, 0, 0, -3, 0, uint64_t(-3)},
        {"bad", 3, false, 0, 3, 0, 3, 0},
        {"list", 2, false, 2, 2, 0, 2, 0},
        {"huge", 3, false, 0, 3, 0, 0, UINT64_MAX},
        {"empty", 3, false, 0, 3, 0, 3, 0},
        {"absent", 1, false, 1, 1, 0, 1, 0},
    };
    for (const Case& c : cases) {
        bool flag = !c.flag;
        std::string text;
        int64_t int64Value = 0;
        uint64_t uint64Value = 0;
        EXPECT_EQ(ReadBoolParam(c.name, params, &flag), c.boolResult) << c.name;
        if (c.boolResult == 0) {
            EXPECT_EQ(flag, c.flag) << c.name;
        }
        EXPECT_EQ(ReadTextParam(c.name, params, &text), c.textResult) << c.name;
        EXPECT_EQ(ReadInt64Param(c.name, params, &int64Value), c.int64Result) << c.name;
        EXPECT_EQ(int64Value, c.int64Value) << c.name;
        EXPECT_EQ(ReadUInt64Param(c.name, params, &uint64Value), c.uint64Result) << c.name;
        EXPECT_EQ(uint64Value, c.uint64Value) << c.name;
    }
}

TEST(RestParamReaders, ListsStopAtTheFirstBadElementKeepingWhatCameBefore) {
    const BencodedDict params = RepliesParams(
        R"({"nums":["1","x","3"],"mixed":[1,"0x2",[3],4],"one":"7","int":9,"texts":["a",1,"b"],"word":"w",
            "dict":{},"none":[]})");
    struct Case {
        const char* name;
        int int64Result;
        std::vector<int64_t> numbers;
        int textResult;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"nums", 3, {1}, 0, {"1", "x", "3"}},
        {"mixed", 2, {1, 2}, 2, {}},
        {"one", 0, {7}, 0, {"7"}},
        {"int", 0, {9}, 2, {}},
        {"texts", 3, {}, 2, {"a"}},
        {"word", 3, {}, 0, {"w"}},
        {"dict", 2, {}, 2, {}},
        {"none", 0, {}, 0, {}},
        {"absent", 1, {}, 1, {}},
    };
    for (const Case& c : cases) {
        std::vector<int64_t> numbers;
        std::vector<std::string> texts;
        EXPECT_EQ(ReadInt64ListParam(c.name, params, &numbers), c.int64Result) << c.name;
        EXPECT_EQ(numbers, c.numbers) << c.name;
        EXPECT_EQ(ReadTextListParam(c.name, params, &texts), c.textResult) << c.name;
        EXPECT_EQ(texts, c.texts) << c.name;
    }
}

TEST(RestParamReaders, CountsAndValuesByIndex) {
    const BencodedDict params = RepliesParams(R"({"l":["a",2,"c"],"s":"x","n":5})");
    EXPECT_EQ(ParamValueCount("l", params), 3u);
    EXPECT_EQ(ParamValueCount("s", params), 1u);
    EXPECT_EQ(ParamValueCount("n", params), 1u);
    EXPECT_EQ(ParamValueCount("absent", params), 0u);
    EXPECT_EQ(ParamValueAt("l", 0, params), std::optional<std::string>("a"));
    EXPECT_EQ(ParamValueAt("l", 1, params), std::nullopt);
    EXPECT_EQ(ParamValueAt("l", 2, params), std::optional<std::string>("c"));
    EXPECT_EQ(ParamValueAt("l", 3, params), std::nullopt);
    EXPECT_EQ(ParamValueAt("s", 0, params), std::optional<std::string>("x"));
    EXPECT_EQ(ParamValueAt("s", 1, params), std::nullopt);
    EXPECT_EQ(ParamValueAt("n", 0, params), std::nullopt);
    EXPECT_EQ(ParamValueAt("absent", 0, params), std::nullopt);
    EXPECT_TRUE(StrictBoolText("true"));
    EXPECT_FALSE(StrictBoolText("false"));
    EXPECT_FALSE(StrictBoolText("TRUE"));
}

TEST(RestParamReaders, UnexpectedParametersNameTheFirstStranger) {
    struct Case {
        const char* params;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {R"({"a":1,"##METHOD":"GET","##PATH":"/p","token":"t"})", 0, ""},
        {R"({})", 0, ""},
        {R"({"a":1,"zz":2,"c":3})", 400, "invalid parameter 'c' submitted"},
        {R"({"#run_id":"4"})", 400, "invalid parameter '#run_id' submitted"},
    };
    for (const Case& c : cases) {
        BencodedDict error;
        EXPECT_EQ(CheckUnexpectedParameters(error, {"a", "b"}, RepliesParams(c.params)), c.status) << c.params;
        EXPECT_EQ(error.GetString("message"), c.message) << c.params;
    }
}

class RestTransferLookupTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        StartCore();
        for (const char* name : {"one", "two"}) {
            const std::string path = data_.path() + "/" + name;
            std::string text;
            CoreLockGuard lock;
            ASSERT_EQ(core_->AddFolder(path, GenerateSyncSecret(), false, true, &text), SE_NO_ERROR) << text;
        }
    }
    void TearDown() override {
        DropTransfers();
        CoreFoldersFixture::TearDown();
    }

    testsupport::TempDir data_{"rest_lookup_"};
};

TEST_F(RestTransferLookupTest, DecimalHexadecimalKeyOrShareIdNameTheFolder) {
    CoreLockGuard lock;
    ASSERT_EQ(core_->GetFolders().size(), 2u);
    BaseTransfer* second = core_->GetFolders()[1];
    const uint64_t key = second->GetKey();
    const ByteVector shareId = second->GetSecret()->GetShareID();
    const std::string shareHex = HexEncode(shareId.data(), shareId.size());
    char hexKey[32];
    std::snprintf(hexKey, sizeof(hexKey), "0x%llx", static_cast<unsigned long long>(key));
    struct Case {
        std::string value;
        BaseTransfer* expected;
        uint64_t keyOut;
    };
    const Case cases[] = {
        {std::to_string(key), second, 0},
        {hexKey, second, 0},
        {shareHex, second, key},
        {HexEncode(shareId.data(), shareId.size(), true), second, key},
        {"", nullptr, 0},
        {"123", nullptr, 0},
        {shareHex.substr(1), nullptr, 0},
        {"zz", nullptr, 0},
    };
    for (const Case& c : cases) {
        BencodedDict params;
        params.InsertString("id", c.value.data(), int64_t(c.value.size()));
        uint64_t keyOut = 0;
        size_t index = 99;
        EXPECT_EQ(FindTransferParam(params, "id", &index, &keyOut), c.expected) << c.value;
        EXPECT_EQ(keyOut, c.keyOut) << c.value;
    }
    BencodedDict none;
    uint64_t byKey = key;
    size_t index = 99;
    EXPECT_EQ(FindTransferParam(none, "", &index, &byKey), second);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(FindTransferParam(none, "", &index, nullptr), nullptr);
    EXPECT_EQ(FindTransferParam(none, "id", &index, &byKey), nullptr);
}

}  // namespace rest_replies_test
