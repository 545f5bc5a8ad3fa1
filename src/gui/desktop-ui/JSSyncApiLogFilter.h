#pragma once
// Which calls and replies of a page reach the log. The page polls several
// times a second, so the polls are never logged as calls, some replies are
// logged only when they change and at most once per interval, and secrets
// are masked. Every line is in category 0x400 (LOG_API); with that category
// off nothing is copied, masked or compared.
//
// Threads: LogCall runs on the page's thread; LogReply there (synchronous
// replies) and on the page object's asynchronous thread. lock_ guards the
// stored reply texts and check times; the rest works on private copies.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class JSSyncApiLogFilter {
public:
    // Seconds of a steady clock; the default reads the core's cached one.
    using Clock = int64_t (*)();
    explicit JSSyncApiLogFilter(Clock now = nullptr);

    // "API: --> action" or "API: --> action(masked parameters)"; quiet calls
    // are never logged.
    void LogCall(const std::string& action, const std::string& params) const;
    // The polls: never logged as calls, nor as "processing synchronously".
    static bool IsQuietCall(const std::string& action);
    // "API: <-- action(masked reply)" when the filter lets it through;
    // asynchronous replies are compared without their call ids.
    void LogReply(const std::string& action, const std::string& reply, bool async);

    // The reply as it is compared and logged (steps before masking).
    static std::string HideAsyncIds(std::string reply);
    static std::string ShowSizes(std::string reply, const char* key);

private:
    struct Throttle {
        std::string lastLogged;
        int64_t lastCheck = 0;
        int64_t interval = 0;
    };

    bool ShouldLog(const std::string& action, const std::string& reply);

    Clock now_;
    std::mutex lock_;
    std::string lastReply_;
    std::map<std::string, Throttle> throttles_;
};
