#pragma once
// What a policy needs of the cloud storages: the names under which the
// providers' credentials carry secrets (their values are encrypted before a
// policy is stored), and the hand-over of the policy's "storages" list.
//
// Threads: CloudSecretKeyNames from any thread (built once); ApplyStorages on
// the core thread, as the policy application runs.

#include <functional>
#include <set>
#include <string>

class BencodedList;

// The union of every provider's secret key names, in both the console's and
// the stored spelling.
const std::set<std::string, std::less<>>& CloudSecretKeyNames();

namespace PolicyCloudStorages {

// The policy's "storages" list for the credential stores. Stand-in until the
// cloud storage core reads the console's storage entries: the list is only
// counted in the log, since no store takes console entries yet.
void ApplyStorages(const BencodedList& storages);

}  // namespace PolicyCloudStorages
