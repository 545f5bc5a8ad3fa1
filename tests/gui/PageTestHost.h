#pragma once
// The page host of the page API tests: records what the page object hands
// the page (callbacks with their ids and values) and answers the host
// questions from fields the test sets. No Linux host ships; this is the one
// the tests drive the page object through.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "gui/desktop-ui/JSSyncApiIDispatch.h"
#include "gui/desktop-ui/PageScriptObject.h"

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
template <class Api>
class PageObjectFixture : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartCore());
        page_ = new JSSyncApiIDispatch(&host_, api_);
        script_ = std::make_unique<PageScriptObject>(page_, "trovel");
    }
    void TearDown() override {
        script_.reset();
        page_->Detach();
        page_->Release();
        CoreFoldersFixture::TearDown();
    }

    std::shared_ptr<Api> api_ = std::make_shared<Api>();
    RecordingPageHost host_;
    JSSyncApiIDispatch* page_ = nullptr;
    std::unique_ptr<PageScriptObject> script_;
};

}  // namespace pagetest
