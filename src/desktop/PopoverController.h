#pragma once
// Drives the download popover: the status item's click opens it or, when
// open, closes it; while it is open its data is collected once at once and
// then every second (a PopoverJob to the core thread and back), each result
// replacing the whole view. A row's cancel stops that file's download
// through the desktop logic on the core thread; "More..." asks the status
// item for the tray menu. The panel's "opened" and "closed" events of the
// view's root say when it shows and when it closed on its own.
//
// Nothing installs the popover; it is built and driven directly.
//
// Threads: the shell's loop only (construction and destruction included);
// data arrives there through the job's completion. The loop never waits for
// the core lock: the cancel runs on the core thread.

#include <cstdint>
#include <memory>

#include <systemd/sd-event.h>

#include "desktop/PopoverMainView.h"

class DesktopBus;

class PopoverController final : public PopoverMainView::Delegate,
                                public std::enable_shared_from_this<PopoverController> {
public:
    // What the popover asks of its status item.
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void ShowTrayMenu() = 0;
    };

    static constexpr uint64_t kRefreshUsec = 1000000;

    // Shared: the jobs in flight hold it weakly.
    static std::shared_ptr<PopoverController> Create(DesktopBus& bus, Delegate* delegate);
    ~PopoverController() override;
    PopoverController(const PopoverController&) = delete;
    PopoverController& operator=(const PopoverController&) = delete;

    // The status item's click.
    void OpenPanel();
    bool IsShown() const { return shown_; }
    // The view's dbusmenu event on id ("opened", "closed", "clicked"). False
    // for an id the view does not hold.
    bool HandleEvent(int32_t id, const char* eventId);

    // Posts one collection.
    void UpdatePopoverDataAsync();
    // A collection's result.
    void UpdatePopoverData(PopoverData data);

    const PopoverMainView& MainView() const { return view_; }
    PopoverMainView& MainView() { return view_; }

    // PopoverMainView::Delegate.
    void OnItemCancelClick(const PopoverBlockingDownloadDataItem& item) override;
    void OnMoreClick() override;

private:
    PopoverController(DesktopBus& bus, Delegate* delegate);
    void WillShow();
    void DidClose();
    static int OnTimer(sd_event_source* source, uint64_t usec, void* userdata);
    struct Link;

    DesktopBus& bus_;
    Delegate* delegate_;
    PopoverMainView view_;
    bool shown_ = false;
    sd_event_source* timer_ = nullptr;
    std::shared_ptr<Link> link_;
};
