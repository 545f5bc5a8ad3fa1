#pragma once
// Deletes a folder database file together with its write-ahead log,
// shared-memory files and record of applied rows, so that a new database at
// that path cannot replay a log of the old one.
//
// Threads: performed on a disk thread (or at once on the deleting thread),
// completed on the core thread; the job touches only its own path.

#include <string>

#include "fs/Worker.h"

class DeleteDBJob final : public Worker::Job {
public:
    explicit DeleteDBJob(std::string path);

    bool Perform() override;
    bool Complete() override { return true; }
    const char* GetName() override { return "DeleteDBJob"; }

    const std::string& GetPath() const { return path_; }

private:
    std::string path_;
};
