#pragma once
// A folder's answer to its peers policy holding both the allowed-peers list
// and a network policy: a folder error while both are configured, cleared
// once one of them is gone. The folder state is attached once the transfer
// has one to show errors in (a new transfer's initialisation, a restored
// one's load); a report before that, or after the folder state went, is only
// logged.
//
// Threads: core thread only, like the policy that calls it. The folder
// state is held weakly.

#include <memory>

#include "net/PeersPolicy.h"

class FolderState;

class PeersPolicyErrorsHandler : public PeersPolicyContextListener {
public:
    PeersPolicyErrorsHandler();
    ~PeersPolicyErrorsHandler() override;

    // Attaches the folder state and clears the conflict error it may hold
    // from an earlier run; a conflict shows again at the policy's next report.
    void SetFolderState(std::weak_ptr<FolderState> state);

    void OnContextsConflict() override;
    void OnContextsResolved() override;

private:
    void LogUnreported() const;

    bool folderStateAttached_ = false;
    std::weak_ptr<FolderState> folderState_;
};
