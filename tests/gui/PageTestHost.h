#pragma once
// The page host of the page API tests: records what the page object hands
// the page (callbacks with their ids and values) and answers the host
// questions from fields the test sets. No Linux host ships; this is the one
// the tests drive the page object through.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "errors/ErrorInfo.h"
#include "crypto/SyncSecret.h"
#include "gui/desktop-ui/JSSyncApiIDispatch.h"
#include "gui/desktop-ui/PageScriptObject.h"
#include "support/TestFiles.h"
#include "core/transfer/BaseTransfer.h"

namespace pagetest {

struct PageCallback {
    std::string function;
    int32_t id;
    std::string value;
};

class RecordingPageHost final : public JSSyncApiIDispatchDelegate {
public:
    void CloseWindow() override {
        std::lock_guard<std::mutex> hold(lock_);
        ++closed;
    }
    std::string GetParameter() override { return parameter; }
    void SetTitle(const std::string& title) override {
        std::lock_guard<std::mutex> hold(lock_);
        this->title = title;
    }
    void SetDebugtools(bool on) override { debugtools = on; }
    bool GetDebugtools() override { return debugtools; }
    bool CallFunction(const std::string& name, int32_t callbackId, const std::string& value) override {
        std::lock_guard<std::mutex> hold(lock_);
        callbacks_.push_back({name, callbackId, value});
        changed_.notify_all();
        return true;
    }

    std::vector<PageCallback> Callbacks() {
        std::lock_guard<std::mutex> hold(lock_);
        return callbacks_;
    }
    // Stall guard only: the generous bound catches a page object that never
    // answers.
    bool WaitForCallbacks(size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, limit, [&] { return callbacks_.size() >= count; });
    }
    int Closed() {
        std::lock_guard<std::mutex> hold(lock_);
        return closed;
    }

    std::string parameter;
    bool debugtools = false;
    std::string title;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<PageCallback> callbacks_;
    int closed = 0;
};

// A started core and one page object with its script object "trovel", held
// as a page host holds them; Api is the command object the page calls.
// BeforePage runs once the core started, AfterPage once the page went.
template <class Api>
class PageObjectFixture : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartCore());
        ASSERT_NO_FATAL_FAILURE(BeforePage());
        page_ = new JSSyncApiIDispatch(&host_, api_);
        script_ = std::make_unique<PageScriptObject>(page_, "trovel");
    }
    void TearDown() override {
        script_.reset();
        if (page_ != nullptr) {
            page_->Detach();
            page_->Release();
        }
        AfterPage();
        CoreFoldersFixture::TearDown();
    }
    virtual void BeforePage() {}
    virtual void AfterPage() {}

    // A synchronised folder the core makes on a new directory in data_.
    std::string AddFolder(const std::string& name) {
        const std::string path = data_.path() + "/" + name;
        std::filesystem::create_directories(path);
        AddTransferParams params;
        params.path = path;
        params.secret = GenerateSyncSecret();
        params.name = name;
        params.accessType = AddTransferParams::kReadWrite;
        params.folderType = AddTransferParams::kSyncFolder;
        params.force = true;
        ErrorInfo error;
        Locked([&] { ASSERT_NE(core_->AddTransfer(params, error, nullptr, nullptr), nullptr) << name; });
        return path;
    }

    testsupport::TempDir data_{"page-objects-"};
    std::shared_ptr<Api> api_ = std::make_shared<Api>();
    RecordingPageHost host_;
    JSSyncApiIDispatch* page_ = nullptr;
    std::unique_ptr<PageScriptObject> script_;
};

}  // namespace pagetest
