#pragma once
// Hook for an external functional-test harness. When the configuration names
// a pipe, selected events go to the harness as one JSON line each over a named
// pipe, and the harness's JSON reply comes back over a second one. Inactive
// (the default) it costs one comparison per event.
//
// The pipes are FIFOs the harness creates in the storage folder, owner-only.
// Every wait on them (open, write, reply) is bounded by the timeout given to
// Open; a harness that stays silent past it turns the hook off, so that a
// late reply can never be taken for the answer to a later message.
//
// Thread safety: any thread may notify; whole exchanges are serialised.

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/bencode/bencoding.h"

class Interceptor {
public:
    static constexpr int kDefaultTimeoutMs = 60000;

    // Opens "<storageFolder>/<name>-a2t" for writing (waiting for the harness
    // to open its reading end), then "<storageFolder>/<name>-t2a" for reading.
    // Each must be a FIFO owned by this user with no group or other
    // permissions, named directly (no link); a name with '/' is refused. An
    // empty name does nothing. Any hook opened before is closed first.
    // Failures are logged; the hook then stays inactive.
    static bool Open(const std::string& name, const std::string& storageFolder,
                     int timeoutMs = kDefaultTimeoutMs);

    // Sends {"id":id, ...} and returns the harness's reply when it is a JSON
    // object, else an empty dictionary. Inactive: an empty dictionary at once.
    static BencodedDict Notify(uint32_t id);
    static BencodedDict Notify(uint32_t id, const char* key, uint64_t value);
    static BencodedDict Notify(uint32_t id, const char* key, const std::string& value);
    static BencodedDict Notify(uint32_t id, const char* key, const std::string& value, const char* key2,
                               bool value2);
    static BencodedDict Notify(uint32_t id, const char* key, const std::string& value, const char* key2,
                               const std::string& value2);
    // Keeps a literal second value from binding to the bool form.
    static BencodedDict Notify(uint32_t id, const char* key, const std::string& value, const char* key2,
                               const char* value2) {
        return Notify(id, key, value, key2, std::string(value2));
    }

    // One exchange: writes the text and a line feed, then reads what the
    // harness writes in one burst into reply (an empty dictionary on failure).
    static void Send(BencEntity& reply, const char* text, size_t len);
};
