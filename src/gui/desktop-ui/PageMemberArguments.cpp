#include "gui/desktop-ui/PageMemberArguments.h"

#include "gui/desktop-ui/JSSyncApiIDispatch.h"

namespace {

const PageMemberArguments kMemberArguments[] = {
    {JSSyncApiIDispatch::kShowChooseFolderDialog, 1, {"path"}, {VT_BSTR}},
    {JSSyncApiIDispatch::kOpenNewWindow, 5, {"filename", "parameter", "width", "height", "topmost"},
     {VT_BSTR, VT_BSTR, VT_I4, VT_I4, VT_BOOL}},
    {JSSyncApiIDispatch::kCopyToClipboard, 1, {"text"}, {VT_BSTR}},
    {JSSyncApiIDispatch::kShowNotification, 4, {"title", "message", "type", "param"},
     {VT_BSTR, VT_BSTR, VT_I4, VT_BSTR}},
    {JSSyncApiIDispatch::kCallApi, 4, {"type", "action", "params", "async"}, {VT_I4, VT_BSTR, VT_BSTR, VT_BOOL}},
    {JSSyncApiIDispatch::kSetCallback, 1, {"functionname"}, {VT_BSTR}},
    {JSSyncApiIDispatch::kOpenPath, 1, {"path"}, {VT_BSTR}},
    {JSSyncApiIDispatch::kOpenUrl, 1, {"url"}, {VT_BSTR}},
    {JSSyncApiIDispatch::kPerformanceStatEvent, 1, {"event"}, {VT_I4}},
    {JSSyncApiIDispatch::kPerformanceStatSetUa, 1, {"ua"}, {VT_BSTR}},
    // "multiplefiles" is optional: its member reads it on its own.
    {JSSyncApiIDispatch::kShowChooseFileDialog, 1, {"filetype"}, {VT_BSTR}},
    {JSSyncApiIDispatch::kGetUiFile, 1, {"path"}, {VT_BSTR}},
    {JSSyncApiIDispatch::kOpenSysPreferences, 1, {"pageid"}, {VT_I4}},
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
