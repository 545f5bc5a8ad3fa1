/*
 * Merges what one or more monitors report into one row per activity and writes the rows out as a
 * bencoded list. The constructor lays out the rows, the Add methods fill them in, and Serialize
 * turns whatever is still blank into a dash. Ids 0 and kCatchAll are dropped on the way in.
 */
#include "fs/jobs-monitor/MCJobActivityMonitorSerializer.h"

#include "util/bencode/bencoding.h"
#include "util/string/strfmt.h"

namespace {

// Activities neither report lists.
bool Unreported(int activity) { return activity == 0 || activity == JobActivityMonitor::kCatchAll; }

}  // namespace

MCJobActivityMonitorSerializer::MCJobActivityMonitorSerializer(int64_t now) : now_(now) {
    // Indexing creates the row, so ids 1 to 14 exist from the start and idle activities can be
    // listed too.
    for (int id = 1; id < JobActivityMonitor::kCatchAll; ++id) rows_[id];
}

void MCJobActivityMonitorSerializer::AddJob(int activity, const std::string& info) {
    if (Unreported(activity) || info.empty()) return;
    Row& row = rows_[activity];
    if (row.info.empty()) row.info = info;
}

void MCJobActivityMonitorSerializer::AddStuckJob(int activity, int64_t time, const std::string& info) {
    // A script may run for as long as it needs.
    if (Unreported(activity) || activity == JobActivityMonitor::kRunningScript) return;
    // With now_ at 1000 and a last progress at 700 the text ends in "(300 secs)". The row is then
    // non-empty, so a later AddJob leaves it alone, while a later stuck job overwrites it.
    rows_[activity].info =
        StrFormat("%s, works too long (%d secs)", info.c_str(), static_cast<int32_t>(now_ - time));
}

void MCJobActivityMonitorSerializer::AddPending(int activity, int64_t count) {
    if (Unreported(activity)) return;
    // Counts from several monitors add up: 3 from one and 4 from another give 7.
    rows_[activity].pending += count;
}

bool MCJobActivityMonitorSerializer::IsEmpty() const {
    for (const auto& [id, row] : rows_)
        if (!row.info.empty() || row.pending != 0) return false;
    return true;
}

void MCJobActivityMonitorSerializer::Serialize(BencEntity& out) const {
    out = BencodedList();
    auto& list = static_cast<BencodedList&>(out);
    for (const auto& [id, row] : rows_) {
        if (!JobActivityMonitor::HasActivityName(id)) continue;
        BencodedDict& item = list.AppendDict();
        item.InsertCString("name", JobActivityMonitor::FindActivityName(id).text);
        item.InsertStringChecked("info", row.info.empty() ? std::string_view("-") : std::string_view(row.info));
        std::string queue = "-";
        if (row.pending != 0) {
            queue = id == JobActivityMonitor::kTransferring
                        ? StrFormat("in queue: %Z", static_cast<uint64_t>(row.pending))
                        : StrFormat("pending: %Ld", row.pending);
        }
        item.InsertStringChecked("q", queue);
    }
}
