#pragma once
// What "OK" of the configuration dialog does with the tab the user is on:
// "console" writes a sync.conf naming the console (its address, with the
// port when given, the token, the fingerprint and the storage folder when
// given, made when missing), replacing any, and needs an address, a port of
// 1-65535 or none and a storage folder given as a full path or none;
// "path" copies the chosen file to the
// agent's sync.conf, never over one that is there; "editor" writes the
// editor's text there, replacing any. The folder of sync.conf is made when
// it is missing (a first start has none). Anything else is refused. A
// refusal names what to tell the user: a message and its detail.
//
// Threads: any; it keeps nothing.

#include <string>

struct ConfigDialogChoice {
    bool accepted = false;
    std::string message;
    std::string detail;
};

// The console tab's fields as typed; blanks around them do not count.
struct ConsoleFields {
    std::string address;
    std::string port;
    std::string token;
    std::string fingerprint;
    std::string storage;
};

// configPath: the sync.conf the agent reads.
ConfigDialogChoice AcceptConfigDialog(const std::string& tab, const std::string& chosenFile,
                                      const std::string& editorText, const ConsoleFields& console,
                                      const std::string& configPath);
