#pragma once
// The single-instance lock: an exclusive advisory lock (flock) on a pid
// file in the storage folder, held by the running agent for its whole run,
// with its process id in the file. The lock belongs to the open
// descriptor, so the system drops it when the process ends, however it
// ends; the file itself stays.
//
// Threads: one thread at a time per instance.

#include <cstdint>
#include <string>

class PidFile {
public:
    explicit PidFile(const std::string& path = std::string());
    ~PidFile();
    PidFile(const PidFile&) = delete;
    PidFile& operator=(const PidFile&) = delete;

    void SetPath(const std::string& path);
    // The path; an empty one first becomes the default, sync.pid in the
    // storage folder.
    std::string GetPath();
    // Opens (creating it 0600) and locks the file without waiting. True
    // when the lock is held, also when it already was. Otherwise *message
    // tells why and nothing stays open.
    bool TryLock(std::string* message);
    // With the lock held: the file becomes our process id and a line feed.
    // Failures are ignored.
    void WritePid();
    // The process id at the start of the file; 0 when it cannot be read or
    // does not begin with a number.
    uint32_t ReadPid();
    // Releases the lock; the file stays.
    void Close();
    bool IsLocked() const { return fd_ >= 0; }

    // The storage folder of the default path. Null (the default) takes
    // PlatformApi::GetDefaultStorageFolder.
    using StorageFolderReader = std::string (*)();
    static void SetStorageFolderReader(StorageFolderReader reader);

private:
    std::string path_;
    int fd_ = -1;
};

// The running agent's instance, empty at first.
PidFile& GetProcessPidFile();
// The configuration key "pid_file": sets the path of the running agent's
// instance; call before the lock is first taken.
void SetPidFilePath(const std::string& path);

// Whether pid is another running agent of our user: its real and effective
// user ids are ours and it runs our executable (or one of the same name).
bool IsOwnAgentProcess(uint32_t pid);

// Takes the storage folder over from the agent holding its lock: when the
// lock is held and the pid file names another agent of ours, that agent is
// killed and the lock retried every 100 ms until timeLimitMs has passed.
// A pid file naming any other process is refused. The result is that of
// one last attempt; the lock is released again either way.
bool ForceUnlockStorageFolder(const std::string& folder, uint32_t timeLimitMs, std::string* message);
