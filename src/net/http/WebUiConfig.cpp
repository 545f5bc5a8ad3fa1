/*
 * Keeps the process's one configuration object, built on the first call.
 */
#include "net/http/WebUiConfig.h"

WebUiServerConfig& GetWebUiServerConfig() {
    static WebUiServerConfig config;
    return config;
}
