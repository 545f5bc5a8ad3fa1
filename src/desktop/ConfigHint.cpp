#include "desktop/ConfigHint.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdio>

#include "core/state/SettingsFile.h"
#include "core/state/config/CommandLineOptions.h"
#include "desktop/DesktopBus.h"
#include "desktop/NotificationPresenter.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint64_t kMicrosPerSecond = 1000000;

}  // namespace

// The default storage folder's, as the core looks for it.
std::string ConfigHintFilePath() { return DefaultStoragePath(true) + "/sync.conf"; }

std::string ConfigHintSummary() { return std::string(kAgentProductName) + " needs a configuration"; }

std::string ConfigHintBody() {
    return "Put the configuration file in " + ConfigHintFilePath() +
           ", or start the agent with --config and the path of a configuration file.";
}

void ShowConfigHint(DesktopBus& bus) {
    const std::string body = ConfigHintBody();
    LogPrintAlways("[UI] %s: %s", ConfigHintSummary().c_str(), body.c_str());
    // The log file was never opened (the storage folder stays untouched):
    // whoever started the agent reads the line here.
    std::fprintf(stderr, "%s: %s\n", ConfigHintSummary().c_str(), body.c_str());
    if (!bus.Connected()) return;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const std::string summary = ConfigHintSummary();
    // No action: nothing is left running to answer a click.
    int r = sd_bus_message_new_method_call(bus.Bus(), &call, NotificationPresenter::kService,
                                       NotificationPresenter::kPath, NotificationPresenter::kInterface, "Notify");
    if (r >= 0)
        r = sd_bus_message_append(call, "susssasa{sv}i", NotificationPresenter::kAppName, 0u, "", summary.c_str(),
                                  body.c_str(), 0, 0, -1);
    // The process ends right after: the call is waited for, not posted.
    if (r >= 0) r = sd_bus_call(bus.Bus(), call, kConfigHintWaitSeconds * kMicrosPerSecond, &error, &reply);
    if (r < 0)
        LogPrintAlways("[UI] Configuration hint not shown: %s",
                       error.message != nullptr ? error.message : "the notification could not be sent");
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
}
