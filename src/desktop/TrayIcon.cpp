/*
 * Tests the flags in rank order, so error plus paused gives tray_error.
 */
#include "desktop/TrayIcon.h"

std::string TrayIcon::IconName() const {
    if (error_) return "tray_error";
    if (warning_) return "tray_warning";
    if (notification_) return "tray_notification";
    if (paused_) return "tray_paused";
    if (syncing_) return "tray_syncing";
    return "tray_default";
}
