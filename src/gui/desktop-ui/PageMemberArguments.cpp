#include "gui/desktop-ui/PageMemberArguments.h"

#include "gui/desktop-ui/JSSyncApiIDispatch.h"
#include "util/bencode/bencoding.h"

namespace {

constexpr PageMemberArguments Named(PageMemberArguments arguments) {
    for (uint32_t i = 0; i < arguments.count; ++i) {
        uint32_t at = i;
        for (; at > 0 && BencKeyLess::Less(arguments.names[i], arguments.names[arguments.order[at - 1]]); --at)
            arguments.order[at] = arguments.order[at - 1];
        arguments.order[at] = uint8_t(i);
    }
    return arguments;
}

constexpr PageMemberArguments kMemberArguments[] = {
    Named({JSSyncApiIDispatch::kShowChooseFolderDialog, 1, {"path"}, {VT_BSTR}}),
    Named({JSSyncApiIDispatch::kOpenNewWindow, 5, {"filename", "parameter", "width", "height", "topmost"},
           {VT_BSTR, VT_BSTR, VT_I4, VT_I4, VT_BOOL}}),
    Named({JSSyncApiIDispatch::kCopyToClipboard, 1, {"text"}, {VT_BSTR}}),
    Named({JSSyncApiIDispatch::kShowNotification, 4, {"title", "message", "type", "param"},
           {VT_BSTR, VT_BSTR, VT_I4, VT_BSTR}}),
    Named({JSSyncApiIDispatch::kCallApi, 4, {"type", "action", "params", "async"}, {VT_I4, VT_BSTR, VT_BSTR, VT_BOOL}}),
    Named({JSSyncApiIDispatch::kSetCallback, 1, {"functionname"}, {VT_BSTR}}),
    Named({JSSyncApiIDispatch::kOpenPath, 1, {"path"}, {VT_BSTR}}),
    Named({JSSyncApiIDispatch::kOpenUrl, 1, {"url"}, {VT_BSTR}}),
    Named({JSSyncApiIDispatch::kPerformanceStatEvent, 1, {"event"}, {VT_I4}}),
    Named({JSSyncApiIDispatch::kPerformanceStatSetUa, 1, {"ua"}, {VT_BSTR}}),
    // "multiplefiles" is optional: its member reads it on its own.
    Named({JSSyncApiIDispatch::kShowChooseFileDialog, 1, {"filetype"}, {VT_BSTR}}),
    Named({JSSyncApiIDispatch::kGetUiFile, 1, {"path"}, {VT_BSTR}}),
    Named({JSSyncApiIDispatch::kOpenSysPreferences, 1, {"pageid"}, {VT_I4}}),
};

}  // namespace

const PageMemberArguments* PageArgumentsOf(DISPID id) {
    for (const PageMemberArguments& a : kMemberArguments)
        if (a.id == id) return &a;
    return nullptr;
}

void PageResultText(VARIANT* result, std::string_view text) {
    PageResultTextWithoutNul(result, text.substr(0, text.find('\0')));
}

void PageResultTextWithoutNul(VARIANT* result, std::string_view text) {
    if (result == nullptr) return;
    result->vt = VT_BSTR;
    result->bstrVal = SysAllocStringLen(text.data(), uint32_t(text.size()));
}

void PageResultBool(VARIANT* result, bool value) {
    if (result == nullptr) return;
    result->vt = VT_BOOL;
    result->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}
