#pragma once
// What "shutdown" asks of the feedback manager: to cancel the report in
// progress, so that a forced shutdown does not wait for its upload. The
// feedback manager lands later and installs itself; until then nothing is
// installed and there is no report to cancel.
//
// Threads: installed and removed on the core thread; "shutdown" calls it
// under the core lock.

class JsApiFeedbackManager {
public:
    virtual ~JsApiFeedbackManager() = default;
    // Cancels the active report, if any.
    virtual void CancelActiveFeedback() = 0;
};

// Stand-in until the feedback manager exists: null removes it.
void SetJsApiFeedbackManager(JsApiFeedbackManager* manager);
JsApiFeedbackManager* GetJsApiFeedbackManager();
