// The first page of a process is told of the folder errors raised before
// any page existed; later pages are not. The flag is the process's, so the
// test runs in a fresh process of its own (a re-executed death test).

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "core/base/CoreLock.h"
#include "core/status/FolderState.h"
#include "core/status/TransferError.h"
#include "errors/SyncErrors.h"
#include "gui/JsApiFoldersFixture.h"
#include "gui/PageTestHost.h"
#include "gui/desktop-ui/JSSyncApiIDispatch.h"
#include "gui/desktop-ui/PageScriptObject.h"

namespace page_folder_errors_test {

using pagetest::PageCallback;
using pagetest::RecordingPageHost;

class PageFolderErrorsTest : public jsapitest::JsApiFoldersFixture {
protected:
    // A named page on its own host; Detach and Release are the caller's.
    static JSSyncApiIDispatch* NamedPage(RecordingPageHost& host, const std::shared_ptr<BaseJSApi>& api) {
        auto* page = new JSSyncApiIDispatch(&host, api);
        PageScriptObject script(page, "trovel");
        BencodedDict name;
        name.InsertCString("functionname", "onEvent");
        script.InvokeMethod("setcallback", {BencEntity(name)});
        return page;
    }
    static bool HasFolderText(RecordingPageHost& host) {
        for (const PageCallback& c : host.Callbacks())
            if (c.id == SyncUIEventCallbackListener::kTextId && c.value.find("Can't find") != std::string::npos)
                return true;
        return false;
    }
    // The child's verdict: 0 when the first page heard of the error and
    // the second, once registered, did not.
    int Run() {
        BaseTransfer* folder = AddFolder("lost", {});
        if (folder == nullptr) return 2;
        {
            CoreLockGuard lock;
            folder->GetFolderState()->AddError(
                std::make_shared<TransferError>(kErrorScopeFolderAccess, SE_FS_NO_FOLDER, std::string()));
        }
        auto api = std::make_shared<BaseJSApi>();
        RecordingPageHost first;
        JSSyncApiIDispatch* firstPage = NamedPage(first, api);
        const bool told = testsupport::WaitUntil([&] { return HasFolderText(first); }, std::chrono::seconds(30));
        RecordingPageHost second;
        JSSyncApiIDispatch* secondPage = NamedPage(second, api);
        const bool registered = testsupport::WaitUntil(
            [&] {
                {
                    CoreLockGuard lock;
                    ForEachCoreListener([](SyncCoreListener* l) { l->OnSyncPaused(); });
                }
                for (const PageCallback& c : second.Callbacks())
                    if (c.id == SyncUIEventCallbackListener::kPausedId) return true;
                return false;
            },
            std::chrono::seconds(30));
        const bool secondTold = HasFolderText(second);
        for (JSSyncApiIDispatch* page : {firstPage, secondPage}) {
            page->Detach();
            page->Release();
        }
        if (!told) return 3;
        if (!registered) return 4;
        return secondTold ? 5 : 0;
    }
};

TEST_F(PageFolderErrorsTest, OnlyTheFirstPageHearsOfEarlierFolderErrors) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child stops its core before it exits: threads the core started
    // (a heap trim's helper) are joined, not left behind.
    EXPECT_EXIT(
        {
            const int verdict = Run();
            jsapitest::JsApiFoldersFixture::TearDown();
            ::_exit(verdict);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace page_folder_errors_test
