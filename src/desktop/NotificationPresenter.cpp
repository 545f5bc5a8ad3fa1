/*
 * Sends each notification to the desktop's server and leads clicks back to it. ShowNotification
 * moves to the loop, Present stores the notification in the ring and sends Notify, and
 * OnNotifyReply ties the server's id to the slot. A later ActionInvoked finds the slot through
 * that id and activates the notification, while NotificationClosed drops the id. Slot and
 * generation travel together through the call and the id map, so that a late answer or click
 * cannot reach a newer notification in the same slot.
 */
#include "desktop/NotificationPresenter.h"

#include <cstring>

#include "core/services/SyncNotification.h"
#include "util/print/LogPrint.h"

bool NotificationPresenter::FromServer(sd_bus_message* signal, const Shown& shown) {
    const char* sender = sd_bus_message_get_sender(signal);
    // A reply without a sender is stored with an empty server name, and that name matches no
    // signal.
    return sender && !shown.server.empty() && shown.server == sender;
}

NotificationPresenter::NotificationPresenter(DesktopBus& bus)
    : bus_(bus), alive_(std::make_shared<NotificationPresenter*>(this)) {
    ring_.reserve(kSlots);
    actionMatch_ = bus_.MatchSignal(kPath, kInterface, "ActionInvoked",
                                    [this](sd_bus_message* signal) { OnActionInvoked(signal); });
    closedMatch_ = bus_.MatchSignal(kPath, kInterface, "NotificationClosed",
                                    [this](sd_bus_message* signal) { OnClosed(signal); });
}

NotificationPresenter::~NotificationPresenter() = default;

void NotificationPresenter::ShowNotification(const std::shared_ptr<SyncNotification>& notification) {
    if (!notification) return;
    std::weak_ptr<NotificationPresenter*> alive = alive_;
    bus_.Post([alive, notification] {
        // The loop may get here after the presenter has gone; alive_ went with it, so the lock
        // fails and nothing is shown.
        if (const auto self = alive.lock()) (*self)->Present(notification);
    });
}

void NotificationPresenter::Present(const std::shared_ptr<SyncNotification>& notification) {
    const uint32_t slot = currentIndex_;
    // Taken from a counter that only grows, so two notifications that use the same slot differ in
    // it.
    const uint64_t generation = nextGeneration_++;
    if (ring_.size() < kSlots) {
        ring_.push_back(Slot{notification, generation, std::nullopt});
    } else {
        // The slot's former notification loses its id, so a later click on it finds no entry.
        if (ring_[slot].serverId) shown_.erase(*ring_[slot].serverId);
        ring_[slot] = Slot{notification, generation, std::nullopt};
    }
    // Slots run from 0 to 100. The 101st notification takes slot 100 and the index returns to 0,
    // so the 102nd replaces the first.
    currentIndex_ = slot + 1 == kSlots ? 0 : slot + 1;
    const char* name = notification->GetCategory().c_str();
    LogPrint(LOG_GENERAL, "[MN]: Posting user notification %s[%d]", name, static_cast<int>(slot));
    // Without a bus the notification still takes its slot, but it never gets a server id and
    // cannot be clicked.
    if (!bus_.Connected()) return;

    LogPrint(LOG_GENERAL, "[MN]: Show user notification: %s[%d]", name, static_cast<int>(slot));
    const std::string title = notification->GetTitle();
    const std::string body = notification->GetMessage();
    std::weak_ptr<NotificationPresenter*> alive = alive_;
    // A replaces_id of 0 asks for a new notification. The 2 counts the strings of the actions
    // array, the key "default" and an empty label; the 0 after them gives an empty hints map, and
    // -1 leaves the expiry to the server. OnActionInvoked looks for the same key.
    bus_.Call(
        kService, kPath, kInterface, "Notify",
        [&](sd_bus_message* call) {
            // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
            return sd_bus_message_append(call, "susssasa{sv}i", kAppName, 0u, "", title.c_str(), body.c_str(), 2,
                                         "default", "", 0, -1);
        },
        [alive, slot, generation](sd_bus_message* reply, const sd_bus_error* error) {
            if (const auto self = alive.lock()) (*self)->OnNotifyReply(slot, generation, reply, error);
        });
}

void NotificationPresenter::OnNotifyReply(uint32_t slot, uint64_t generation, sd_bus_message* reply,
                                          const sd_bus_error* error) {
    uint32_t id = 0;
    if (!reply || sd_bus_message_read(reply, "u", &id) < 0) {
        LogPrint(LOG_GENERAL, "[MN]: Error while adding notification request: %s",
                 error && error->message ? error->message : "unreadable reply");
        return;
    }
    // A slot taken again before the answer came: the older notification
    // keeps no way back to it.
    if (slot >= ring_.size() || ring_[slot].generation != generation) return;
    // The unique connection name is kept and not kService, because the bus puts the unique name
    // into a signal's sender.
    const char* server = sd_bus_message_get_sender(reply);
    ring_[slot].serverId = id;
    shown_[id] = Shown{slot, generation, server ? server : ""};
}

int32_t NotificationPresenter::SlotOfServerId(uint32_t id) const {
    const auto it = shown_.find(id);
    if (it == shown_.end()) return -1;
    return static_cast<int32_t>(it->second.slot);
}

void NotificationPresenter::OnActionInvoked(sd_bus_message* signal) {
    // The types are checked before reading; a missing signature counts as empty and is refused.
    if (strcmp(sd_bus_message_get_signature(signal, 1) ?: "", "us") != 0) return;
    uint32_t id = 0;
    const char* action = nullptr;
    if (sd_bus_message_read(signal, "us", &id, &action) < 0) return;
    if (!action || strcmp(action, "default") != 0) return;
    const auto it = shown_.find(id);
    if (it == shown_.end() || !FromServer(signal, it->second)) return;
    const Shown shown = it->second;
    // The id may still be known while the slot has moved on; only a matching generation may run
    // the action.
    if (shown.slot >= ring_.size() || ring_[shown.slot].generation != shown.generation) return;
    // The action may post further notifications; keep this one alive meanwhile.
    const std::shared_ptr<SyncNotification> notification = ring_[shown.slot].notification;
    notification->Activate();
}

void NotificationPresenter::OnClosed(sd_bus_message* signal) {
    // A dismissal (or any close) runs nothing; only the way back is dropped.
    uint32_t id = 0;
    uint32_t reason = 0;
    if (strcmp(sd_bus_message_get_signature(signal, 1) ?: "", "uu") != 0) return;
    if (sd_bus_message_read(signal, "uu", &id, &reason) < 0) return;
    const auto it = shown_.find(id);
    if (it != shown_.end() && FromServer(signal, it->second)) shown_.erase(it);
}
