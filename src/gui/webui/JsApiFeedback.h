#pragma once
// What the commands ask of the feedback manager: "shutdown" to cancel the
// report in progress, so that a forced shutdown does not wait for its
// upload, and the desktop "sendfeedback" to send the user's report. The
// feedback reports, a layer above, install their manager here; with none
// installed there is no report to cancel and none is sent.
//
// Threads: installed and removed on the core thread; the commands call it
// under the core lock.

#include <string>

class JsApiFeedbackManager {
public:
    virtual ~JsApiFeedbackManager() = default;
    // Cancels the active report, if any.
    virtual void CancelActiveFeedback() = 0;
    // Builds and sends the user's report in the background; an anonymous one
    // goes without the email.
    virtual void SendSyncFeedback(const std::string& email, const std::string& issue, const std::string& text,
                                  bool sendLogs, bool anonymous) = 0;
};

// Null removes it.
void SetJsApiFeedbackManager(JsApiFeedbackManager* manager);
JsApiFeedbackManager* GetJsApiFeedbackManager();
