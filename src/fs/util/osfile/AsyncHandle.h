#pragma once
// File handles whose positional reads and writes run asynchronously: the
// call returns 0 at once and the outcome arrives later in the caller's
// IOResult, after which the completion owner is told. The I/O runs on a
// process-wide pool of I/O threads (pread/pwrite), where the completion
// routine runs too; the caller never blocks on the disk.

#include <cstdint>
#include <memory>
#include <string>

#include "fs/util/osfile/AsyncIO.h"
#include "fs/util/osfile/PosixHandle.h"

struct AsyncRequest;

class AsyncFileHandle : public FileHandle {
public:
    AsyncFileHandle(std::string path, AsyncIO* owner);
    // Cancels what has not started and waits for the rest.
    ~AsyncFileHandle() override;

    bool IsAsync() override { return true; }
    bool Open(OpenMode mode, bool noCache = false, int extraFlags = 0, int reserved = 0,
              bool executable = false) override;
    // Both return 0 at once. out receives the outcome (system error and
    // count) before the owner's EndRequest; it and the buffer must stay
    // alive until then. out must not be null.
    uint32_t ReadAt(void* buffer, uint32_t count, uint64_t offset, IOResult* out = nullptr) override;
    uint32_t WriteAt(const void* buffer, uint32_t count, uint64_t offset, IOResult* out = nullptr) override;
    // Requests not yet begun complete with ECANCELED; running ones finish.
    void CancelAsync() override;
    // Closing first cancels what has not begun and waits for requests in
    // flight, so none can touch a descriptor number the system reuses.
    void Close() override;

    struct Shared;

private:
    uint32_t Submit(void* buffer, uint32_t count, uint64_t offset, IOResult* out, bool write);

    AsyncIO* owner_;
    std::shared_ptr<Shared> shared_;
};
