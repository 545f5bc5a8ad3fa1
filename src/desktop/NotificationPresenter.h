#pragma once
// Shows the agent's user notifications through the desktop's notification
// server (org.freedesktop.Notifications) and runs a notification's action
// when the user clicks it. Every posted notification keeps a slot of a ring
// of 101 until a newer one takes the slot; the server's notification id leads
// a click back to its slot. Each slot carries a generation, so a click on a
// notification whose slot was taken since runs nothing.
//
// It is a UI listener: the controller's ShowNotification fan-out hands it
// every notification.
//
// Only the connection that answered a notification's Notify can click or
// close it: any program on the session bus can send these signals.
//
// Threads: ShowNotification may be called from any thread and only posts to
// the bus's loop; the ring, its counter and the id map are touched on that
// loop alone.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/DesktopBus.h"
#include "gui/webui/SyncUIListener.h"

class SyncNotification;

class NotificationPresenter final : public SyncUIListener {
public:
    static constexpr uint32_t kSlots = 101;
    // The notification server's names, and ours as it shows it.
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";
    static constexpr const char* kAppName = "Quorbel Agent";

    // On the loop (or before it runs); watches the server's signals.
    explicit NotificationPresenter(DesktopBus& bus);
    ~NotificationPresenter() override;
    NotificationPresenter(const NotificationPresenter&) = delete;
    NotificationPresenter& operator=(const NotificationPresenter&) = delete;

    // Any thread.
    void ShowNotification(const std::shared_ptr<SyncNotification>& notification) override;

    // On the loop: takes the next slot and sends Notify.
    void Present(const std::shared_ptr<SyncNotification>& notification);
    // On the loop: the slot the server's notification id leads to, -1 for none
    // (an unknown id, one whose Notify has not been answered, or a closed one).
    int32_t SlotOfServerId(uint32_t id) const;

private:
    struct Slot {
        std::shared_ptr<SyncNotification> notification;
        uint64_t generation = 0;
        std::optional<uint32_t> serverId;  // once Notify was answered
    };
    struct Shown {
        uint32_t slot = 0;
        uint64_t generation = 0;
        std::string server;  // unique name of the connection that answered Notify
    };

    static bool FromServer(sd_bus_message* signal, const Shown& shown);
    void OnActionInvoked(sd_bus_message* signal);
    void OnClosed(sd_bus_message* signal);
    void OnNotifyReply(uint32_t slot, uint64_t generation, sd_bus_message* reply, const sd_bus_error* error);

    DesktopBus& bus_;
    std::vector<Slot> ring_;
    uint32_t currentIndex_ = 0;
    uint64_t nextGeneration_ = 1;
    std::unordered_map<uint32_t, Shown> shown_;  // server id -> slot
    BusSlot actionMatch_;
    BusSlot closedMatch_;
    // Replies that arrive after the presenter is gone find it no more.
    std::shared_ptr<NotificationPresenter*> alive_;
};
