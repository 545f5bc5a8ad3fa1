/*
 * Drives the tray popover: tracks whether it is shown, refreshes its data while it is, and passes
 * clicks on. Showing it asks for data at once and starts a timer that asks again. Each request is
 * a job for the message thread, and what it posts back reaches the loop through Link. Closing
 * stops the timer.
 */
#include "desktop/PopoverController.h"

#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "core/base/SyncMessageThread.h"
#include "core/services/desktop/SyncDesktopLogic.h"
#include "desktop/DesktopBus.h"
#include "desktop/PopoverDataProvider.h"
#include "util/print/LogPrint.h"

// Made in a shared pointer because UpdatePopoverDataAsync calls weak_from_this, which gives an
// empty reference without a shared owner.
std::shared_ptr<PopoverController> PopoverController::Create(DesktopBus& bus, Delegate* delegate) {
    return std::shared_ptr<PopoverController>(new PopoverController(bus, delegate));
}

// The completions' way back to the loop: cleared when the controller goes,
// so that a job finishing later posts to no bus.
struct PopoverController::Link {
    std::mutex mutex;
    DesktopBus* bus = nullptr;
};

PopoverController::PopoverController(DesktopBus& bus, Delegate* delegate)
    : bus_(bus), delegate_(delegate), view_(this), link_(std::make_shared<Link>()) {
    link_->bus = &bus_;
}

PopoverController::~PopoverController() {
    {
        // Waits for a completion that is just posting; after this none can reach the bus.
        std::lock_guard<std::mutex> lock(link_->mutex);
        link_->bus = nullptr;
    }
    if (timer_ != nullptr) sd_event_source_disable_unref(timer_);
}

void PopoverController::OpenPanel() {
    if (shown_)
        DidClose();
    else
        WillShow();
}

bool PopoverController::HandleEvent(int32_t id, const char* eventId) {
    // Id 0 is the panel itself, and other ids belong to the view. For an event other than a click
    // the result only says whether the view knows the id.
    if (id != 0) return strcmp(eventId, "clicked") != 0 ? view_.Find(id) != nullptr : view_.Click(id);
    // OpenPanel may have changed the state already; the shown_ tests then make the panel's own
    // report do nothing.
    if (strcmp(eventId, "opened") == 0 && !shown_) WillShow();
    // Closed on its own: the user went elsewhere.
    if (strcmp(eventId, "closed") == 0 && shown_) DidClose();
    return true;
}

void PopoverController::WillShow() {
    shown_ = true;
    UpdatePopoverDataAsync();
    // An existing timer is kept, so that showing twice does not add a second one.
    if (timer_ != nullptr || bus_.Event() == nullptr) return;
    if (sd_event_add_time_relative(bus_.Event(), &timer_, CLOCK_MONOTONIC, kRefreshUsec, 0,
                                   &PopoverController::OnTimer, this) < 0) {
        timer_ = nullptr;
        LogPrintAlways("[UI] The popover has no refresh timer");
    }
}

void PopoverController::DidClose() {
    shown_ = false;
    // The call returns null, which lets the next WillShow add a timer again.
    if (timer_ != nullptr) timer_ = sd_event_source_disable_unref(timer_);
}

int PopoverController::OnTimer(sd_event_source* source, uint64_t /*usec*/, void* userdata) {
    auto* self = static_cast<PopoverController*>(userdata);
    self->UpdatePopoverDataAsync();
    // The source fires once per arming, so each run sets the next time, counted from now, and
    // enables it again.
    sd_event_source_set_time_relative(source, kRefreshUsec);
    sd_event_source_set_enabled(source, SD_EVENT_ONESHOT);
    return 0;
}

void PopoverController::UpdatePopoverDataAsync() {
    // The job holds the controller weakly, so a refresh under way does not keep it alive.
    PopoverJob::PerformInMessageThread(std::make_shared<UpdatePopoverDataJob>(weak_from_this()),
                                       [link = link_](std::function<void()> fn) {
                                           // Held across the Post, so that the destructor cannot
                                           // clear the bus between the test and its use.
                                           std::lock_guard<std::mutex> lock(link->mutex);
                                           if (link->bus != nullptr) link->bus->Post(std::move(fn));
                                       });
}

void PopoverController::UpdatePopoverData(PopoverData data) { view_.SetData(std::move(data)); }

void PopoverController::OnItemCancelClick(const PopoverBlockingDownloadDataItem& item) {
    // The desktop logic looks the entry up again under the core lock.
    SyncMessageThread::Get().PostTask([folder = item.transferId, path = item.path] {
        // Works on copies of folder and path, since the clicked item is only a reference and may
        // be gone when the task runs.
        SyncDesktopLogic::GetInstance().StopDownloadingEntry(folder, path);
    });
}

void PopoverController::OnMoreClick() {
    if (delegate_ != nullptr) delegate_->ShowTrayMenu();
}
