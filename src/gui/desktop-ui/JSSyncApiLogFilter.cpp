#include "gui/desktop-ui/JSSyncApiLogFilter.h"

#include <cstring>
#include <set>

#include "gui/webui/BaseJSApi.h"
#include "util/print/LogPrint.h"
#include "util/string/NumberParse.h"
#include "util/string/strfmt.h"
#include "util/time/CachedClock.h"

namespace {

int64_t LogFilterSteadySeconds() { return CachedSteadyClock.load(std::memory_order_relaxed); }

const std::set<std::string>& LogFilterQuietCalls() {
    static const std::set<std::string> names{"getsyncfolders", "getsyncjobs", "getstatuses", "getchartdata",
                                             "getpeersstat", "getsessionstats", "getdisksinfo", "getdiskchartdata"};
    return names;
}

bool IsLogFilterQuietReply(const std::string& action) {
    return action == "getchartdata" || action == "getpeersstat" || action == "getdiskchartdata";
}

constexpr const char* kLogFilterAsyncIdOpen = "{\"id\":\"";
constexpr const char* kLogFilterAsyncIdClose = "\",\"response\":";
constexpr const char* kLogFilterAsyncIdShown = "{\"id\":\"<async message id>\"";

}  // namespace

JSSyncApiLogFilter::JSSyncApiLogFilter(Clock now) : now_(now != nullptr ? now : &LogFilterSteadySeconds) {
    // Folder and job lists change little and are asked for all the time: only
    // changes are logged. Statuses and disk figures change on every poll.
    for (const auto& [action, interval] : {std::pair<const char*, int64_t>{"getsyncfolders", 0},
                                           {"getsyncjobs", 0},
                                           {"getstatuses", 30},
                                           {"getsessionstats", 30},
                                           {"getdisksinfo", 30}})
        throttles_[action].interval = interval;
}

bool JSSyncApiLogFilter::IsQuietCall(const std::string& action) { return LogFilterQuietCalls().count(action) != 0; }

void JSSyncApiLogFilter::LogCall(const std::string& action, const std::string& params) const {
    if (!IsLogMaskEnabled(LOG_API) || IsQuietCall(action)) return;
    if (params.empty()) {
        LogPrintMasked(LOG_API, "API: --> %s", action.c_str());
        return;
    }
    const std::string masked = params[0] == '{' ? MaskSecretsInJson(params) : MaskSecretsInQuery(params);
    LogPrintMasked(LOG_API, "API: --> %s(%s)", action.c_str(), masked.c_str());
}

std::string JSSyncApiLogFilter::HideAsyncIds(std::string reply) {
    const size_t openLength = std::strlen(kLogFilterAsyncIdOpen);
    const size_t shownLength = std::strlen(kLogFilterAsyncIdShown);
    size_t at = 0;
    while ((at = reply.find(kLogFilterAsyncIdOpen, at)) != std::string::npos) {
        const size_t close = reply.find(kLogFilterAsyncIdClose, at + openLength);
        // Up to and including the closing marker's first quote.
        const size_t end = close == std::string::npos ? reply.size() : close + 1;
        reply.replace(at, end - at, kLogFilterAsyncIdShown);
        at += shownLength;
    }
    return reply;
}

std::string JSSyncApiLogFilter::ShowSizes(std::string reply, const char* key) {
    const std::string marker = std::string("\"") + key + "\":";
    size_t at = 0;
    while ((at = reply.find(marker, at)) != std::string::npos) {
        const size_t start = at + marker.size();
        const size_t end = reply.find_first_of(",}", start);
        const size_t stop = end == std::string::npos ? reply.size() : end;
        const std::string value = reply.substr(start, stop - start);
        uint64_t size = 0;
        // ParseUInt64 negates a leading '-': a negative value is no size.
        if (!value.empty() && value[0] != '-' && ParseUInt64(value.c_str(), &size) == kNumberParseOk) {
            const std::string shown = "\"" + StrFormat("%Z", size) + "\"";
            reply.replace(start, stop - start, shown);
            at = start + shown.size();
        } else {
            at = stop;
        }
    }
    return reply;
}

bool JSSyncApiLogFilter::ShouldLog(const std::string& action, const std::string& reply) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = throttles_.find(action);
    if (found == throttles_.end()) {
        if (reply == lastReply_) return false;
        lastReply_ = reply;
        return true;
    }
    Throttle& throttle = found->second;
    const int64_t now = now_();
    if (now < throttle.lastCheck + throttle.interval) return false;
    throttle.lastCheck = now;
    if (reply == throttle.lastLogged) return false;
    throttle.lastLogged = reply;
    return true;
}

void JSSyncApiLogFilter::LogReply(const std::string& action, const std::string& reply, bool async) {
    if (!IsLogMaskEnabled(LOG_API) || IsLogFilterQuietReply(action)) return;
    if (reply.empty()) {
        LogPrintMasked(LOG_API, "API: <-- %s", action.c_str());
        return;
    }
    std::string copy = async ? HideAsyncIds(reply) : reply;
    if (action == "getsyncfolders") copy = ShowSizes(std::move(copy), "available_space");
    else if (action == "getstatuses") copy = ShowSizes(std::move(copy), "mem");
    if (!ShouldLog(action, copy)) return;
    const std::string masked = MaskSecretsInJson(copy);
    LogPrintMasked(LOG_API, "API: <-- %s(%s)", action.c_str(), masked.c_str());
}
