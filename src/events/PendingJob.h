#pragma once
// One folder or job that waits for the user to choose its path, as the
// management client lists them (OnPendingJobsChanged). Plain data, copied
// freely.

#include <cstdint>
#include <string>

struct PendingJob {
    std::string type;
    std::string name;
    std::string path;
    std::string shareId;  // lowercase hex of the folder key's identity
    int64_t errorCode = 0;  // 0: none
    std::string errorMessage;
};
