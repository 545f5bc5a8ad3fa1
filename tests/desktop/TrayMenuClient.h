/*
 * Drives a running tray item's menu with blocking D-Bus calls on the caller's connection.
 * MenuItemId fetches the menu's layout and walks the reply to turn a label into an id, and
 * ClickMenuItem sends that id back as a click. Nothing is kept between the two, so the caller
 * carries the id across and must test for -1 first.
 */
#pragma once
// The tray menu of a running agent as a panel sees it on the session bus:
// find an item by its label and click it.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>

#include "desktop/TrayItem.h"

// The id of the tray menu's item whose label begins with prefix; -1 if none.
inline int32_t MenuItemId(sd_bus* bus, const std::string& item, const std::string& prefix) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* m = nullptr;
    // The outcome is ignored, but the error must be emptied before the next call, which expects an
    // unset one.
    sd_bus_call_method(bus, item.c_str(), TrayItem::kMenuPath, TrayItem::kMenuInterface, "AboutToShow", &error,
                       nullptr, "i", 0);
    sd_bus_error_free(&error);
    if (sd_bus_call_method(bus, item.c_str(), TrayItem::kMenuPath, TrayItem::kMenuInterface, "GetLayout", &error, &m,
                           "iias", 0, -1, 0) < 0) {
        sd_bus_error_free(&error);
        return -1;
    }
    int32_t found = -1;
    uint32_t revision = 0;
    int32_t root = 0;
    if (sd_bus_message_read(m, "u", &revision) >= 0 && sd_bus_message_enter_container(m, 'r', "ia{sv}av") > 0 &&
        sd_bus_message_read(m, "i", &root) >= 0 && sd_bus_message_skip(m, "a{sv}") >= 0 &&
        sd_bus_message_enter_container(m, 'a', "v") > 0) {
        // Children arrive as variants, each wrapping one (id, properties, children) struct. The
        // first matching label ends the walk.
        while (found < 0 && sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
            int32_t id = 0;
            sd_bus_message_enter_container(m, 'r', "ia{sv}av");
            sd_bus_message_read(m, "i", &id);
            sd_bus_message_enter_container(m, 'a', "{sv}");
            while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
                const char* key = nullptr;
                sd_bus_message_read(m, "s", &key);
                const char* label = nullptr;
                if (key != nullptr && std::string(key) == "label" && sd_bus_message_read(m, "v", "s", &label) >= 0) {
                    if (label != nullptr && std::string(label).starts_with(prefix)) found = id;
                } else {
                    sd_bus_message_skip(m, "v");
                }
                sd_bus_message_exit_container(m);
            }
            sd_bus_message_exit_container(m);
            // A child's own children are passed over, so a submenu's items are never matched.
            // Leaving the struct also requires everything in it to be consumed.
            sd_bus_message_skip(m, "av");
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
        }
    }
    sd_bus_message_unref(m);
    sd_bus_error_free(&error);
    return found;
}

inline bool ClickMenuItem(sd_bus* bus, const std::string& item, int32_t id) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus, item.c_str(), TrayItem::kMenuPath, TrayItem::kMenuInterface, "Event",
                                     &error, nullptr, "isvu", id, "clicked", "s", "", 0u);
    sd_bus_error_free(&error);
    // True means the call was answered without an error, not that the item's action has finished.
    return r >= 0;
}
