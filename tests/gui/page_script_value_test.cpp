// The values between a page and its page API object: script values into
// dispatch values and back, a page object seen as a dispatch object, and
// the page API object seen as a script object.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "fs/LineCapture.h"
#include "gui/PageTestHost.h"
#include "gui/desktop-ui/IDispatchExBase.h"
#include "gui/desktop-ui/JSSyncApiIDispatch.h"
#include "gui/desktop-ui/PageScriptObject.h"
#include "gui/desktop-ui/ScriptObjectDispatch.h"
#include "gui/desktop-ui/ScriptValues.h"
#include "gui/webui/BaseJSApi.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"

namespace page_script_value_test {

// A page value as the page's JSON gives it.
BencEntity PageValue(const char* json) {
    // The brackets let a bare value such as 2 go through the list parser as [2]. Text that doesn't
    // give exactly one element yields an empty entity. The element is returned as a copy, because
    // the list ends with this function.
    const BencodedList list = BencJson::FromJsonList(std::string("[") + json + "]");
    return list.GetCount() == 1 ? *list.At(0) : BencEntity();
}

TEST(PageScriptValueTest, PageValuesBecomeDispatchValues) {
    // number is compared for VT_I4 and VT_BOOL rows and text for VT_BSTR rows; the others check
    // the type alone. Fractions are cut towards zero, so -2.7 gives -2. 4294967298 is 2^32 + 2,
    // which leaves 2 in the low 32 bits.
    const struct {
        const char* page;
        VARTYPE vt;
        int32_t number;  // lVal or boolVal
        const char* text;
    } cases[] = {
        {"true", VT_BOOL, 1, nullptr},
        {"false", VT_BOOL, 0, nullptr},
        {"2", VT_I4, 2, nullptr},
        {"2.7", VT_I4, 2, nullptr},
        {"-2.7", VT_I4, -2, nullptr},
        {"4294967298", VT_I4, 2, nullptr},  // the low 32 bits
        {"1e300", VT_I4, 0, nullptr},
        {R"("2")", VT_BSTR, 0, "2"},
        {R"("")", VT_BSTR, 0, ""},
        {"null", VT_EMPTY, 0, nullptr},
        {"[1,2]", VT_EMPTY, 0, nullptr},
        {R"({"a":1})", VT_DISPATCH, 0, nullptr},
    };
    for (const auto& c : cases) {
        VARIANT v;
        // v is passed in uninitialised, so NativeToDispatch has to fill it without first reading
        // or clearing what it held.
        NativeToDispatch(PageValue(c.page), &v);
        EXPECT_EQ(v.vt, c.vt) << c.page;
        if (c.vt == VT_I4) {
            EXPECT_EQ(v.lVal, c.number) << c.page;
        } else if (c.vt == VT_BOOL) {
            EXPECT_EQ(v.boolVal, c.number) << c.page;
        } else if (c.vt == VT_BSTR) {
            EXPECT_STREQ(v.bstrVal, c.text) << c.page;
        }
        // Frees the text or releases the wrapper object that NativeToDispatch made; for numbers
        // and booleans there is nothing to free.
        VariantClear(&v);
    }
}

TEST(PageScriptValueTest, DispatchValuesReachThePageAsScriptValues) {
    // Takes the VARIANT by value and clears that copy, which frees the text, array or object both
    // copies point to. The caller's v then holds a stale pointer, so each step below overwrites v
    // before using it again, and v itself must not be cleared at the end.
    const auto json = [](VARIANT v) {
        const std::string out = BencToJson(DispatchToNative(v));
        VariantClear(&v);
        return out;
    };
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I2, v.iVal = -3;
    EXPECT_EQ(json(v), "-3");
    v.vt = VT_I4, v.lVal = 70000;
    EXPECT_EQ(json(v), "70000");
    v.vt = VT_R8, v.dblVal = 2.5;
    EXPECT_EQ(json(v), "2.5");
    v.vt = VT_BOOL, v.boolVal = VARIANT_TRUE;
    EXPECT_EQ(json(v), "true");
    v.vt = VT_BOOL, v.boolVal = 0x100;  // only the low byte counts
    EXPECT_EQ(json(v), "false");
    v.vt = VT_UI1, v.bVal = 200;
    EXPECT_EQ(json(v), "200");
    // -(2^40) doesn't fit in 32 bits, so a conversion that narrowed the value on its way would
    // show here.
    v.vt = VT_I8, v.llVal = -(int64_t(1) << 40);
    EXPECT_EQ(json(v), "-1099511627776");
    v.vt = VT_INT, v.intVal = 7;
    EXPECT_EQ(json(v), "7");
    v.vt = VT_BSTR, v.bstrVal = SysAllocString("a \"q\"");
    EXPECT_EQ(json(v), R"("a \"q\"")");
    v.vt = VT_EMPTY;
    EXPECT_EQ(json(v), "null");
    v.vt = VT_UNKNOWN, v.punkVal = nullptr;
    EXPECT_EQ(json(v), "null");

    // An array of the number 55 and a text, in index order.
    SAFEARRAYBOUND bound{2, 0};
    // The bound is two elements with lowest index 0, so the indexes used below are 0 and 1.
    SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
    ASSERT_NE(array, nullptr);
    VARIANT element;
    VariantInit(&element);
    element.vt = VT_I4, element.lVal = 55;
    int64_t index = 0;
    ASSERT_EQ(SafeArrayPutElement(array, &index, &element), S_OK);
    // The element can be overwritten without clearing it because a VT_I4 owns nothing. The text it
    // now gets is its own to free.
    element.vt = VT_BSTR, element.bstrVal = SysAllocString("x");
    index = 1;
    ASSERT_EQ(SafeArrayPutElement(array, &index, &element), S_OK);
    // Frees the test's text before the array is read. SafeArrayPutElement stored a copy, so "x"
    // still has to come out of the array below.
    VariantClear(&element);
    v.vt = VT_ARRAY | VT_VARIANT, v.parray = array;
    EXPECT_EQ(json(v), R"([55,"x"])");

    // A wrapped page object comes back as itself.
    NativeToDispatch(PageValue(R"({"k":"v"})"), &v);
    EXPECT_EQ(json(v), R"({"k":"v"})");
}

TEST(PageScriptValueTest, ArgumentListsAreStoredLastFirst) {
    const std::vector<BencEntity> arguments{PageValue("1"), PageValue(R"("two")"), PageValue("true")};
    DISPPARAMS params = MakeDispParams(arguments);
    ASSERT_EQ(params.cArgs, 3u);
    // Dispatch arguments run backwards: rgvarg[0] is the last argument, true, and rgvarg[2] is the
    // first, 1.
    EXPECT_EQ(params.rgvarg[0].vt, VT_BOOL);
    EXPECT_EQ(params.rgvarg[2].vt, VT_I4);
    // Turns the order round again, so a callee that reads through DispParamsToArray sees the
    // arguments as the page wrote them.
    const std::vector<BencEntity> back = DispParamsToArray(params);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(BencToJson(back[0]), "1");
    EXPECT_EQ(BencToJson(back[1]), R"("two")");
    EXPECT_EQ(BencToJson(back[2]), "true");
    // Frees what MakeDispParams allocated and sets the count to 0 in the caller's own structure.
    FreeDispParams(params);
    EXPECT_EQ(params.cArgs, 0u);
}

TEST(PageScriptValueTest, APageObjectHandsOutIdsInOrderOfFirstLookup) {
    const BencEntity page = PageValue(R"({"b":"x","a":2})");
    // The cast holds only because the JSON text above is an object. The new object starts with one
    // reference, which belongs to the test.
    auto* object = new ScriptObjectDispatch(static_cast<const BencodedDict&>(page));
    // GetIDsOfNames takes pointers to writable characters, as the OLE interface declares them, so
    // string literals can't be passed.
    char a[] = "a", b[] = "b", missing[] = "missing";
    char* firstA[] = {a};
    DISPID id = 0;
    // "a" gets id 1 although "b" comes first in the page's text: the first lookup counts, not the
    // position in the object.
    EXPECT_EQ(object->GetIDsOfNames(IID_NULL, firstA, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 1);
    char* three[] = {b, missing, a};
    DISPID ids[3] = {};
    // One unknown name makes the whole call report failure, yet the other ids are still filled in.
    // "b" is new and gets 2, "a" keeps the 1 from before, and the missing name gets -1 without
    // using up a number.
    EXPECT_EQ(object->GetIDsOfNames(IID_NULL, three, 3, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(ids[1], -1);
    EXPECT_EQ(ids[2], 1);

    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(object->Invoke(2, IID_NULL, 0, DISPATCH_PROPERTYGET, nullptr, &value, nullptr, nullptr), S_OK);
    EXPECT_EQ(value.vt, VT_BSTR);
    EXPECT_STREQ(value.bstrVal, "x");
    // Read whatever the flags say.
    EXPECT_EQ(object->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, nullptr, &value, nullptr, nullptr), S_OK);
    EXPECT_EQ(value.vt, VT_I4);
    EXPECT_EQ(value.lVal, 2);
    // -1, the id an unknown name is given, has its own error. Other ids never handed out, such as
    // 0 and 3, are reported as members that don't exist.
    EXPECT_EQ(object->Invoke(-1, IID_NULL, 0, DISPATCH_PROPERTYGET, nullptr, &value, nullptr, nullptr),
              DISP_E_PARAMNOTFOUND);
    EXPECT_EQ(object->Invoke(0, IID_NULL, 0, DISPATCH_PROPERTYGET, nullptr, &value, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(object->Invoke(3, IID_NULL, 0, DISPATCH_PROPERTYGET, nullptr, &value, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    VariantClear(&value);

    void* same = nullptr;
    EXPECT_EQ(object->QueryInterface(&IID_IDispatchEx, &same), S_OK);
    EXPECT_EQ(same, static_cast<IDispatchEx*>(object));
    // The object is a dispatch object but not an IDispatchExBase, and has to say so: code that
    // asks for that interface would otherwise treat it as the wrong class.
    EXPECT_EQ(object->QueryInterface(&IDispatchExBase::kIID, &same), E_NOINTERFACE);
    // Two references are given back, the one from new and the one the successful QueryInterface
    // added. The refused query added none.
    object->Release();
    object->Release();
}

TEST(PageScriptValueTest, ALentPageObjectReadsItsOwnCopyOnceKept) {
    // The lender sits in a unique_ptr so that the test can destroy it while the dispatch object
    // lives on.
    auto lender = std::make_unique<BencEntity>(PageValue(R"({"b":"x","a":2})"));
    auto* object =
        new ScriptObjectDispatch(ScriptObjectDispatch::Borrowed{}, static_cast<const BencodedDict&>(*lender));
    char a[] = "a", b[] = "b";
    char* names[] = {b, a};
    DISPID ids[2] = {};
    ASSERT_EQ(object->GetIDsOfNames(IID_NULL, names, 2, 0, ids), S_OK);
    // Keep has to come before the lender goes. Until then the object reads the lender's
    // dictionary; afterwards it reads its own copy.
    object->Keep();
    // The ids handed out before still name the same keys, in the copy.
    lender.reset();
    VARIANT value;
    VariantInit(&value);
    // ids[0] belongs to "b", which was looked up first, and ids[1] to "a". With the lender
    // destroyed, correct values can only come from the copy.
    EXPECT_EQ(object->Invoke(ids[0], IID_NULL, 0, DISPATCH_PROPERTYGET, nullptr, &value, nullptr, nullptr), S_OK);
    EXPECT_EQ(value.vt, VT_BSTR);
    EXPECT_STREQ(value.bstrVal, "x");
    EXPECT_EQ(object->Invoke(ids[1], IID_NULL, 0, DISPATCH_PROPERTYGET, nullptr, &value, nullptr, nullptr), S_OK);
    EXPECT_EQ(value.vt, VT_I4);
    EXPECT_EQ(value.lVal, 2);
    VariantClear(&value);
    object->Release();
}

// A dispatch object whose one method keeps its argument object.
class KeepingObject final : public IDispatchExBase {
public:
    KeepingObject() : IDispatchExBase(kMembers) {}
    // Gives back the reference that Invoke took. Without a successful call kept is still null.
    ~KeepingObject() override {
        if (kept != nullptr) kept->Release();
    }
    HRESULT Invoke(DISPID, const IID&, LCID, uint16_t, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   uint32_t*) override {
        // Accepts exactly one argument, and only a dispatch object. The id isn't looked at, since
        // the table below has a single method.
        if (params == nullptr || params->cArgs != 1 || params->rgvarg[0].vt != VT_DISPATCH) return E_FAIL;
        kept = params->rgvarg[0].pdispVal;
        // The caller frees its argument once the call returns, so a member that keeps the pointer
        // must take a reference of its own.
        kept->AddRef();
        return S_OK;
    }
    IDispatch* kept = nullptr;

private:
    // The entry with a null name ends the table. The flag makes "keep" callable, which is what
    // lets InvokeMethod reach it by name.
    static constexpr DispatchMember kMembers[] = {{"keep", 256, fdexPropCanCall}, {nullptr, 0, 0}};
};

TEST(PageScriptValueTest, AnArgumentObjectAMemberKeepsOutlivesTheHostsObject) {
    auto* keeping = new KeepingObject;
    {
        // The inner block destroys the script wrapper and the argument list before kept is used.
        // The object itself stays alive through the reference the test holds from new.
        PageScriptObject script(keeping, "keeping");
        // The host's argument object goes with the call's temporary list.
        ASSERT_TRUE(script.InvokeMethod("keep", {PageValue(R"({"path":"/a/b"})")}).has_value());
    }
    ASSERT_NE(keeping->kept, nullptr);
    char path[] = "path";
    char* names[] = {path};
    DISPID id = 0;
    ASSERT_EQ(keeping->kept->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    VARIANT value;
    VariantInit(&value);
    // The host's dictionary was a temporary and is gone by now, so this read works only if the
    // object switched to its own copy when it was kept.
    EXPECT_EQ(keeping->kept->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, nullptr, &value, nullptr, nullptr), S_OK);
    EXPECT_EQ(value.vt, VT_BSTR);
    EXPECT_STREQ(value.bstrVal, "/a/b");
    VariantClear(&value);
    // Drops the last reference; the destructor then releases kept, so kept must not be used after
    // this line.
    keeping->Release();
}

// The page API object as its host sees it.
using PageScriptObjectTest = pagetest::PageObjectFixture<BaseJSApi>;

TEST_F(PageScriptObjectTest, ReadableMembersAndObjLast) {
    // Only readable members are listed, so methods such as callapi don't appear.
    EXPECT_EQ(script_->AttributeKeys(), (std::vector<std::string>{"parameter", "debugtools", "obj"}));
    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    // obj and an unknown name both read as empty, and the log is what tells them apart. obj has to
    // be read and checked first, because the failure line from nosuch would otherwise already be
    // in the capture.
    EXPECT_EQ(script_->GetValue("obj").GetType(), BENC_EMPTY);
    EXPECT_FALSE(lines.Contains("failed hr"));
    EXPECT_EQ(script_->GetValue("nosuch").GetType(), BENC_EMPTY);
    EXPECT_TRUE(lines.Contains("valueForKey failed hr"));
}

TEST_F(PageScriptObjectTest, ResultsReachThePageAsTextsAndBooleans) {
    host_.parameter = "error/100";
    host_.debugtools = true;
    const BencEntity parameter = script_->GetValue("parameter");
    EXPECT_EQ(parameter.GetType(), BENC_STRING);
    EXPECT_EQ(parameter.GetString(), "error/100");
    const BencEntity debugtools = script_->GetValue("debugtools");
    EXPECT_EQ(debugtools.GetType(), BENC_BOOL);
    EXPECT_TRUE(debugtools.GetBool(false));
    // A method that is no member fails as a call, not with an exception.
    EXPECT_FALSE(script_->InvokeMethod("nosuch", {PageValue("{}")}).has_value());
}

TEST_F(PageScriptObjectTest, EachNameReachesItsOwnMemberWhateverCameBefore) {
    host_.parameter = "error/100";
    host_.debugtools = true;
    // Read in turn, again, and after a name that is no member.
    const struct {
        const char* name;
        const char* json;
    } reads[] = {
        {"parameter", R"("error/100")"}, {"parameter", R"("error/100")"}, {"debugtools", "true"},
        {"nosuch", "null"},              {"nosuch", "null"},              {"parameter", R"("error/100")"},
        {"debugtools", "true"},          {"obj", "null"},                 {"debugtools", "true"},
    };
    // The reads share one script object. If the id found for one name were carried over to the
    // next, debugtools after parameter would return the text, and nosuch would return true instead
    // of null.
    for (const auto& r : reads) EXPECT_EQ(BencToJson(script_->GetValue(r.name)), r.json) << r.name;
    // parameter is a member but can be read only, so calling it fails just like nosuch. The
    // callapi after each failure shows that a failed lookup leaves nothing behind.
    const char* const calls[] = {"callapi", "nosuch", "callapi", "parameter", "callapi"};
    for (const char* name : calls) {
        const std::optional<BencEntity> reply =
            script_->InvokeMethod(name, {PageValue(R"({"type":1,"action":"ostype","params":"","async":false})")});
        EXPECT_EQ(reply.has_value(), std::string(name) == "callapi") << name;
    }
}

TEST_F(PageScriptObjectTest, PageNumbersAndTextsAsMemberArguments) {
    // Numbers may be fractions: type 2.7 is cut to 2 and accepted. Otherwise the kinds must match,
    // so the text "2" for type, 0 for async, null for params and a list for action each fail the
    // whole call.
    const struct {
        const char* args;
        bool answered;
    } cases[] = {
        {R"({"type":1,"action":"ostype","params":"","async":false})", true},
        {R"({"type":2.7,"action":"ostype","params":"{}","async":false})", true},
        {R"({"type":"2","action":"ostype","params":"{}","async":false})", false},
        {R"({"type":1,"action":"ostype","params":"","async":0})", false},
        {R"({"type":1,"action":"ostype","params":null,"async":false})", false},
        {R"({"type":1,"action":["ostype"],"params":"","async":false})", false},
    };
    for (const auto& c : cases) {
        const std::optional<BencEntity> reply = script_->InvokeMethod("callapi", {PageValue(c.args)});
        EXPECT_EQ(reply.has_value(), c.answered) << c.args;
        if (reply) {
            // The reply is a text that contains JSON, not an object, and is the same for type 1
            // and type 2. The value "linux" ties this row to the platform the tests run on.
            EXPECT_EQ(reply->GetString(), R"({"status":200,"value":"linux"})") << c.args;
        }
    }
}

}  // namespace page_script_value_test
