#pragma once
// A folder's answer to its peers policy holding both the allowed-peers list
// and a network policy: a folder error while both are configured, cleared
// once one of them is gone.
//
// Threads: core thread only, like the policy that calls it. The folder's
// error handler is held weakly: a call after the folder is gone does nothing.

#include <memory>

#include "net/PeersPolicy.h"

class ErrorHandler;

class PeersPolicyErrorsHandler : public PeersPolicyContextListener {
public:
    explicit PeersPolicyErrorsHandler(std::weak_ptr<ErrorHandler> errors);
    ~PeersPolicyErrorsHandler() override;

    void OnContextsConflict() override;
    void OnContextsResolved() override;

private:
    std::weak_ptr<ErrorHandler> errors_;
};
