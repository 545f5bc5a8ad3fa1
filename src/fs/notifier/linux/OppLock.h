#pragma once
// Opportunistic file locks. This platform has no lock that other
// applications could break, so every request is granted at once by a stub
// that never calls its listener back.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// The object that asks for a lock: the indexer, the piece reader and the
// torrent file storage.
class OppLockListener {
public:
    virtual ~OppLockListener();
    // Another party broke the lock; called by the lock on any thread.
    virtual void OnOppLockBroken() = 0;
};

class OppLock {
public:
    explicit OppLock(std::string path) : path_(std::move(path)) {}
    virtual ~OppLock();

    // Whether the lock works asynchronously; callers then open their
    // handles for asynchronous use.
    virtual bool IsAsync() const;

    const std::string& GetPath() const { return path_; }
    // 0 when the lock was obtained.
    int32_t GetErrorCode() const { return errorCode_; }

protected:
    std::string path_;
    int32_t errorCode_ = 0;
};

class StubOppLock : public OppLock {
public:
    explicit StubOppLock(std::string path) : OppLock(std::move(path)) {}
};

// A granted stub lock holding a copy of the path; the other arguments serve
// other platforms.
std::shared_ptr<OppLock> CreateOppLock(uint32_t value, const std::string& path, bool flag,
                                       OppLockListener* listener);
