#pragma once
// What "OK" of the configuration dialog does with the tab the user is on:
// "console" is accepted as it is; "path" copies the chosen file to the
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

// configPath: the sync.conf the agent reads.
ConfigDialogChoice AcceptConfigDialog(const std::string& tab, const std::string& chosenFile,
                                      const std::string& editorText, const std::string& configPath);
