/*
 * Copies a scan's shared state and reports the scan's end. The copy constructor goes through the
 * assignment operator, so the field list is kept in one place, and a new field must be added there
 * or copies lose it. The destructor runs on_finished, so the end of a scan follows from the
 * release of its last reference.
 */
#include "core/files/folder/ScanContext.h"

#include "util/time/Clocks.h"

SharedScanState::SharedScanState() : id(static_cast<int32_t>(MtRandom32())) {}

SharedScanState::SharedScanState(const SharedScanState& other) { *this = other; }

// The target keeps its own on_finished. Each counter is loaded separately, so a copy taken while
// jobs run is no consistent snapshot: files may already include an item that size lacks.
SharedScanState& SharedScanState::operator=(const SharedScanState& other) {
    if (this == &other) return *this;
    root = other.root;
    reason = other.reason;
    abort_reason = other.abort_reason;
    user = other.user;
    periodic = other.periodic;
    hot = other.hot;
    status.store(other.GetStatus(), std::memory_order_relaxed);
    start_time = other.start_time;
    start_tick = other.start_tick;
    duration = other.duration;
    files = other.files;
    ignored_files = other.ignored_files;
    folders = other.folders;
    ignored_folders = other.ignored_folders;
    failed_folders = other.failed_folders;
    streams = other.streams;
    size = other.size;
    ignored_size = other.ignored_size;
    size_indexed = other.size_indexed;
    id = other.id;
    priority = other.priority;
    has_priority = other.has_priority;
    live_folder_jobs.store(other.live_folder_jobs.load(std::memory_order_relaxed), std::memory_order_relaxed);
    strategy_context = other.strategy_context;
    // The folder scan jobs' part.
    running_folder_jobs.store(other.running_folder_jobs.load(std::memory_order_relaxed), std::memory_order_relaxed);
    listed_in_flight.store(other.listed_in_flight.load(std::memory_order_relaxed), std::memory_order_relaxed);
    no_yield = other.no_yield;
    skip_ignored = other.skip_ignored;
    return *this;
}

// The callback must not throw, as a destructor is noexcept by default, nor keep the raw pointer it
// is given.
SharedScanState::~SharedScanState() {
    if (on_finished) {
        // Moved out first: the callback may keep copies of this state.
        auto finished = std::move(on_finished);
        finished(this);
    }
}
