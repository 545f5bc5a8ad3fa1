#pragma once
// What "shutdown" asks of the feedback manager: to cancel the report in
// progress, so that a forced shutdown does not wait for its upload. The
// feedback reports, a layer above, install their manager here; with none
// installed there is no report to cancel.
//
// Threads: installed and removed on the core thread; "shutdown" calls it
// under the core lock.

class JsApiFeedbackManager {
public:
    virtual ~JsApiFeedbackManager() = default;
    // Cancels the active report, if any.
    virtual void CancelActiveFeedback() = 0;
};

// Null removes it.
void SetJsApiFeedbackManager(JsApiFeedbackManager* manager);
JsApiFeedbackManager* GetJsApiFeedbackManager();
