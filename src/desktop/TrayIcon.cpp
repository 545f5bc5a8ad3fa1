#include "desktop/TrayIcon.h"

std::string DefaultTrayIcon::IconName() const {
    if (error_) return "tray_error";
    if (warning_) return "tray_warning";
    if (notification_) return "tray_notification";
    if (paused_) return "tray_paused";
    if (syncing_) return "tray_syncing";
    return "tray_default";
}

void RotatingTrayIcon::SetSyncing(bool syncing) {
    if (syncing == syncing_) return;
    syncing_ = syncing;
    frame_ = 0;
}

void RotatingTrayIcon::Advance() {
    if (syncing_) frame_ = (frame_ + 1) % kFrames;
}

std::string RotatingTrayIcon::IconName() const {
    std::string name = paused_ ? "tray_paused" : "tray_default";
    if (frame_ != 0) name += "-turn-" + std::to_string(frame_);
    return name;
}

std::string RotatingTrayIcon::OverlayIconName() const {
    if (error_ || warning_ || count_ > kLargestCountBadge) return "badge-9up";
    if (count_ >= 1) return "badge-" + std::to_string(count_);
    return std::string();
}
