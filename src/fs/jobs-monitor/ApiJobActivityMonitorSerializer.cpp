/*
 * Gathers what a monitor's Collect hands over into sets and sums per activity, then writes them as
 * one bencoded dictionary. Sets drop repeated texts, so two jobs with the same info show as one
 * line.
 */
#include "fs/jobs-monitor/ApiJobActivityMonitorSerializer.h"

#include "util/bencode/bencoding.h"
#include "util/string/strfmt.h"

namespace {

// These two have no entry of their own in the report; the Add methods drop them on entry.
bool Unlisted(int activity) { return activity == 0 || activity == JobActivityMonitor::kCatchAll; }

void WriteTexts(BencodedDict& out, const char* name, const std::map<int, std::set<std::string>>& texts) {
    if (texts.empty()) return;
    BencodedDict& byKey = out.InsertDict(name);
    for (const auto& [id, set] : texts) {
        BencodedList& list = byKey.InsertList(JobActivityMonitor::FindActivityName(id).key);
        for (const std::string& text : set) list.AppendString(text.data(), text.size());
    }
}

}  // namespace

ApiJobActivityMonitorSerializer::ApiJobActivityMonitorSerializer(int64_t now) : now_(now) {}

void ApiJobActivityMonitorSerializer::AddJob(int activity, const std::string& info) {
    if (Unlisted(activity)) return;
    active_[activity].insert(info);
}

void ApiJobActivityMonitorSerializer::AddStuckJob(int activity, int64_t time, const std::string& info) {
    // A running script is left out of the stuck list however long it takes, though AddJob still
    // lists it.
    if (Unlisted(activity) || activity == JobActivityMonitor::kRunningScript) return;
    // With now_ at 500 and a time of 380, the text ends in "works too long (120 secs)".
    stuck_[activity].insert(
        StrFormat("%s, works too long (%d secs)", info.c_str(), static_cast<int32_t>(now_ - time)));
}

void ApiJobActivityMonitorSerializer::AddPending(int activity, int64_t count) {
    // Skipping zeros keeps pending_ empty when nothing waits, and Serialize then omits the whole
    // section.
    if (count == 0 || Unlisted(activity)) return;
    pending_[activity] += count;
}

void ApiJobActivityMonitorSerializer::Serialize(BencEntity& out) const {
    // Anything out held before is replaced.
    out = BencodedDict();
    auto& dict = static_cast<BencodedDict&>(out);
    WriteTexts(dict, "active", active_);
    WriteTexts(dict, "stuck", stuck_);
    if (!pending_.empty()) {
        BencodedDict& byKey = dict.InsertDict("pending");
        for (const auto& [id, count] : pending_) byKey.InsertInt64(JobActivityMonitor::FindActivityName(id).key, count);
    }
}

BencEntity ApiJobActivityMonitorSerializer::MakeReport(JobActivityMonitor& monitor) {
    ApiJobActivityMonitorSerializer serializer(monitor.Now());
    // Collecting uses up the monitor's records of recently finished jobs, so making a report
    // changes what the next one shows.
    monitor.Collect(serializer);
    BencEntity out;
    serializer.Serialize(out);
    return out;
}
