#pragma once
// The web UI server's configuration values that are not settings: the
// configuration file's "webui" section (the listen address, the HTTPS files
// and switches). The configuration reader writes them while the core
// starts; the embedded server reads them when it starts listening and when
// it accepts a connection.
//
// Threads: written on the thread that starts the core before the server
// starts; read afterwards on that thread and on the service pool's network
// thread. A change takes effect at the server's next Start.

#include <string>

struct WebUiServerConfig {
    // An address, a colon and a port ("127.0.0.1:8888").
    std::string listen;
    std::string certificate;
    std::string privateKey;
    bool forceHttps = false;
    // Only an explicit "allow_empty_password": true lets an empty password in.
    bool allowEmptyPassword = false;
    std::string context;
    bool autostart = true;
};
WebUiServerConfig& GetWebUiServerConfig();
