// The entity bridge: a dictionary of client fields is checked whole before
// any field is applied; and the value conversions it shares with the REST
// parameter readers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/EntityBridge.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"

namespace entity_bridge_test {

using namespace SyncApiCommon;

// A bridge over three fields that records what it applies.
class RecordingBridge : public EntityBridge {
public:
    RecordingBridge() {
        AddField(std::make_shared<FieldDefinition>("count", kFieldInt32, kAccessReadWrite));
        AddField(std::make_shared<FieldDefinition>("name", kFieldText, kAccessWrite));
        AddField(std::make_shared<FieldDefinition>("on", kFieldBool, kAccessReadWrite));
        AddField(std::make_shared<FieldDefinition>("id", kFieldInt64, kAccessRead));
    }
    bool AcceptsExtraField(const std::string& name) const override { return name == "extra"; }
    int ApplyField(const std::string& name, const BencEntity& value) override {
        std::string text;
        ValueToText(value, &text);
        applied.push_back(name + "=" + text);
        return name == failing ? 1 : 0;
    }

    std::vector<std::string> applied;
    std::string failing;
};

BencodedDict BridgeFields(const std::string& json) {
    BencEntity value = BencJson::FromJson(json);
    return value.GetType() == BENC_DICT ? static_cast<BencodedDict&>(value) : BencodedDict();
}

std::string DescribeBridgeErrors(const EntityBridge::Errors& errors) {
    std::string out;
    for (const auto& [code, name] : errors) out += std::to_string(code) + ":" + name + ";";
    return out;
}

TEST(EntityBridgeApply, WholeDictionaryCheckedBeforeAnyFieldIsApplied) {
    struct Case {
        const char* fields;
        const char* failing;
        int result;
        const char* errors;
        std::vector<std::string> applied;
    };
    const Case cases[] = {
        {R"({"count":"0x10","name":5,"on":"TRUE"})", "", 0, "", {"count=0x10", "name=5", "on=TRUE"}},
        // One unknown name and one invalid value: both reported, nothing applied.
        {R"({"count":"many","name":"a","zzz":1})", "", 5, "3:count;1:zzz;", {}},
        {R"({"count":4294967296})", "", 5, "4:count;", {}},
        {R"({"on":"yes"})", "", 5, "3:on;", {}},
        {R"({"name":[1]})", "", 5, "3:name;", {}},
        {R"({"id":1,"name":"a"})", "", 5, "2:id;", {}},
        // A name the bridge takes as extra is skipped.
        {R"({"extra":1,"name":"a"})", "", 0, "", {"name=a"}},
        // A failed apply counts as 5 for that field; the others are applied.
        {R"({"count":1,"name":"a"})", "count", 5, "5:count;", {"count=1", "name=a"}},
        {R"({})", "", 0, "", {}},
    };
    for (const Case& c : cases) {
        RecordingBridge bridge;
        bridge.failing = c.failing;
        EntityBridge::Errors errors{{9, "stale"}};
        EXPECT_EQ(bridge.ApplyFields(BridgeFields(c.fields), &errors), c.result) << c.fields;
        EXPECT_EQ(DescribeBridgeErrors(errors), c.errors) << c.fields;
        EXPECT_EQ(bridge.applied, c.applied) << c.fields;
    }
}

TEST(EntityBridgeApply, FieldQueries) {
    RecordingBridge bridge;
    EXPECT_TRUE(bridge.HasField("count"));
    EXPECT_FALSE(bridge.HasField("extra"));
    EXPECT_TRUE(bridge.IsFieldOfKind("on", EntityBridge::kFieldBool));
    EXPECT_FALSE(bridge.IsFieldOfKind("on", EntityBridge::kFieldText));
    EXPECT_FALSE(bridge.IsFieldOfKind("absent", EntityBridge::kFieldBool));
    EXPECT_EQ(bridge.GetFieldAccess("id"), EntityBridge::kAccessRead);
    EXPECT_EQ(bridge.GetFieldAccess("absent"), 0);
}

// The value as JSON, or a text of the given bytes when json is null.
BencEntity BridgeValue(const char* json, const std::string& text = {}) {
    if (json != nullptr) return BencJson::FromJson(json);
    BencEntity value;
    value.SetString(text.data(), int64_t(text.size()));
    return value;
}

TEST(EntityBridgeConversions, BoolIntegersAndText) {
    struct Case {
        const char* json;
        int boolResult;
        bool flag;
        int int32Result;
        int32_t int32Value;
        int int64Result;
        int64_t int64Value;
        int textResult;
        const char* text;
    };
    const Case cases[] = {
        {"true", 0, true, 1, 0, 1, 0, 0, "true"},
        {"false", 0, false, 1, 0, 1, 0, 0, "false"},
        {"7", 0, true, 0, 7, 0, 7, 0, "7"},
        {"0", 0, false, 0, 0, 0, 0, 0, "0"},
        {"-2147483648", 0, true, 0, INT32_MIN, 0, INT32_MIN, 0, "-2147483648"},
        {"2147483648", 0, true, 2, 0, 0, 2147483648LL, 0, "2147483648"},
        {R"("TRUE")", 0, true, 1, 0, 1, 0, 0, "TRUE"},
        {R"("False")", 0, false, 1, 0, 1, 0, 0, "False"},
        {R"("1")", 0, true, 0, 1, 0, 1, 0, "1"},
        {R"("0x10")", 1, false, 0, 16, 0, 16, 0, "0x10"},
        {R"("010")", 1, false, 0, 8, 0, 8, 0, "010"},
        {R"("-5")", 1, false, 0, -5, 0, -5, 0, "-5"},
        {R"("12a")", 1, false, 1, 0, 1, 0, 0, "12a"},
        {R"("")", 1, false, 1, 0, 1, 0, 0, ""},
        {R"("99999999999999999999")", 1, false, 2, 0, 2, 0, 0, "99999999999999999999"},
        {R"("yes")", 1, false, 1, 0, 1, 0, 0, "yes"},
        {"[1]", 1, false, 1, 0, 1, 0, 1, ""},
        {"{}", 1, false, 1, 0, 1, 0, 1, ""},
    };
    for (const Case& c : cases) {
        const BencEntity value = BridgeValue(c.json);
        bool flag = false;
        int32_t int32Value = 0;
        int64_t int64Value = 0;
        std::string text;
        EXPECT_EQ(ValueToBool(value, &flag), c.boolResult) << c.json;
        if (c.boolResult == 0) {
            EXPECT_EQ(flag, c.flag) << c.json;
        }
        EXPECT_EQ(ValueToInt32(value, &int32Value), c.int32Result) << c.json;
        if (c.int32Result == 0) {
            EXPECT_EQ(int32Value, c.int32Value) << c.json;
        }
        EXPECT_EQ(ValueToInt64(value, &int64Value), c.int64Result) << c.json;
        if (c.int64Result == 0) {
            EXPECT_EQ(int64Value, c.int64Value) << c.json;
        }
        EXPECT_EQ(ValueToText(value, &text), c.textResult) << c.json;
        if (c.textResult == 0) {
            EXPECT_EQ(text, c.text) << c.json;
        }
    }
}

TEST(EntityBridgeConversions, TextWithNulIsNoNumberAndEmptyValueIsEmptyText) {
    bool flag = false;
    int64_t number = 0;
    EXPECT_EQ(ValueToBool(BridgeValue(nullptr, std::string("1\0x", 3)), &flag), 1);
    EXPECT_EQ(ValueToInt64(BridgeValue(nullptr, std::string("12\0", 3)), &number), 1);
    std::string text = "was";
    EXPECT_EQ(ValueToText(BencEntity(), &text), 0);
    EXPECT_EQ(text, "");
}

}  // namespace entity_bridge_test
