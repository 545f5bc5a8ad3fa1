#pragma once
// What a transfer asks of its events log, which lives in a library above the
// core: the program hands in a maker at start (SetTransferEventsLogMaker);
// every transfer makes its log in its constructor, tells it its id, key id
// text, name and level as they become known, flushes it from its per-second
// tick and, for a job whose run ended, disables it and archives everything.
// Without a maker (or a core) a transfer has no log.
//
// Threads: the maker is set before the core starts; every call below comes
// on the core thread or under the core lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CoreServices;

class TransferEventsLog {
public:
    virtual ~TransferEventsLog() = default;
    virtual void SetTransferId(uint64_t id) = 0;
    // Either text empty: events wait until both are set.
    virtual void SetKeyIdText(const std::string& text) = 0;
    virtual void SetName(const std::string& name) = 0;
    // transfer_events_logging_level: the highest event type logged.
    virtual void SetLevel(int level) = 0;
    virtual void TickFlush() = 0;
    // For good: no event is taken afterwards; what was taken is written.
    virtual void Disable() = 0;
    // Every log file of the folder, the current hour's too.
    virtual void ArchiveAll() = 0;
};

// Called from a transfer's constructor: must not call back into it.
using TransferEventsLogMaker = std::function<std::unique_ptr<TransferEventsLog>(CoreServices&)>;

// An empty maker leaves transfers without a log.
void SetTransferEventsLogMaker(TransferEventsLogMaker maker);
// Null without a maker.
std::unique_ptr<TransferEventsLog> MakeTransferEventsLog(CoreServices& core);
