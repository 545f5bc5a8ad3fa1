#pragma once
// The console orders a job to start over by raising its "startId". When a
// policy entry carries a startId larger than the one its transfer keeps, the
// transfer is taken out of the core so that the folder or job code makes it
// again from the policy. A folder served through a mounted on-demand volume
// goes only once no application keeps files of the volume open: that check
// runs in the background, and the removal and a new application of the last
// policy follow when it finds the volume free.
//
// Threads: ProcessTransferStartId runs on the core thread under the core
// lock. The application check runs on a thread of its own and touches no core
// object; its answer comes back on the core thread, where the transfer is
// looked up again by its id (it may be gone), and nothing happens once the
// PolicyStartIds that started the check is gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "util/bencode/bencoding.h"

class BaseTransfer;
class PolicyJobs;

class PolicyStartIds {
public:
    // (process id, application path) of the processes that keep files of a
    // mount point open; whether the list is complete. The types of the
    // on-demand volume's own check.
    using Apps = std::set<std::pair<int64_t, std::string>>;
    using AppsDone = std::function<void(Apps apps, bool complete)>;
    // Lists the applications of a mount point; done runs on the core thread.
    using AppsCheck = std::function<void(AppsDone done, const std::string& mountPath)>;
    // The client's last policy (null when none), and the way to apply a
    // policy dictionary again.
    using LastPolicy = std::function<const BencodedDict*()>;
    using ApplyPolicy = std::function<void(const BencodedDict& policy)>;

    // jobs: whose job ids let go of a removed transfer. client: what the log
    // lines print as the client's address. An empty check uses the on-demand
    // volume's own.
    PolicyStartIds(PolicyJobs& jobs, const void* client, LastPolicy lastPolicy, ApplyPolicy applyPolicy,
                   AppsCheck check = {});
    ~PolicyStartIds();
    PolicyStartIds(const PolicyStartIds&) = delete;
    PolicyStartIds& operator=(const PolicyStartIds&) = delete;

    // True when the transfer was removed now: the caller makes the job anew.
    // False when nothing changes now (no transfer, startId not newer, files
    // controller not loaded, or a background check started).
    bool ProcessTransferStartId(BaseTransfer* transfer, const BencodedDict& job);

    // The answer of a check started for the transfer with this key (core
    // thread): gone → logged; incomplete → logged; applications → a restart
    // error on the folder; none → removed, and the last policy applied
    // again without its "tags". identity is only printed.
    void OnAppsChecked(uint64_t transferKey, const void* identity, const std::string& mountPath, const Apps& apps,
                       bool complete);

private:
    bool RemoveForRecreation(BaseTransfer& transfer);

    PolicyJobs& jobs_;
    const void* client_;
    LastPolicy lastPolicy_;
    ApplyPolicy applyPolicy_;
    AppsCheck check_;
    // The completion of a check holds it weakly: gone with this object.
    std::shared_ptr<PolicyStartIds*> self_;
};
