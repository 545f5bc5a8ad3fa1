#pragma once
// History events: one entry of the agent's activity record as the console
// sees it, and the interface of its consumers. An event is made once, shared
// by pointer and never changed after HistoryReporter::Report handed it out.
//
// Threads: a handler is called under the reporter's mutex from whichever
// thread reports; it guards its own data and must not block for long.

#include <cstdint>
#include <memory>
#include <string>

#include "util/memory/ByteVector.h"
#include "util/posix/Timestamp.h"

// Levels of HistoryEvent::type.
enum HistoryEventType : int32_t {
    kHistoryError = 1,
    kHistoryWarning = 2,
    kHistoryInfo = 3,
    kHistoryTrace = 4,
    kHistoryFile = 5,
};

// Category bits of HistoryEvent::code for types 3 to 5.
enum HistoryEventCategory : uint64_t {
    kHistoryCategoryLife = 1,
    kHistoryCategoryNetwork = 2,
    kHistoryCategoryJobs = 4,
};

struct HistoryEvent {
    // An empty data buffer becomes "{}"; kind 0 is an assertion report.
    HistoryEvent(uint32_t kind, Timestamp time, int32_t type, uint64_t code, std::string text, std::string source,
                 ByteVector&& data, std::string meta);

    uint32_t kind;
    // Whole seconds; the sub-second part is 0.
    Timestamp time;
    // Ordinal among the events reported within the same second.
    int32_t tick = 0;
    int32_t type;
    uint64_t code;
    std::string text;
    std::string source;
    std::string meta;
    // Compact JSON text of an object.
    ByteVector data;
};

// An event of the core's current second (CoreWallNow) without meta.
std::shared_ptr<HistoryEvent> MakeHistoryEvent(uint32_t kind, int32_t type, uint64_t code, std::string text,
                                               std::string source, ByteVector&& data);

class HistoryEventHandler {
public:
    virtual ~HistoryEventHandler() = default;
    // transferId: the folder or job of the event, 0 for agent-wide events.
    virtual void OnHistoryEvent(const std::shared_ptr<const HistoryEvent>& event, uint64_t transferId) = 0;
};
