#pragma once
// One identity file of a folder ("ID" in the service folder, or the per-agent
// copy beside it) in memory, with every file operation on it.
//
// Threads: any; file I/O runs on the calling thread (the core thread or a
// worker). opLock_ is held for a whole check, write or removal; fieldLock_
// guards fields_ and is only held for short copies, so Serialize never waits
// for I/O. opLock_ is always taken before fieldLock_.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "errors/ErrorInfo.h"

class BencodeWriter;
class BencodedDict;
class ByteVector;
class FSBridgeImplBase;

class MutexFileRecord {
public:
    static constexpr size_t kMaxIdLength = 64;

    // The shared record: the share id (left out when over 64 bytes), then the
    // instance value when non-zero and the share id is at most 56 bytes, then
    // the cluster version when one is given and 8 bytes remain.
    MutexFileRecord(std::string path, const ByteVector& shareId, uint64_t instanceValue,
                    std::optional<uint64_t> clusterVersion, bool overwrite, bool unbuffered);
    // A shared record to be loaded from stored state. The share id stands as
    // the id until Load, and stays when the stored id cannot be used.
    MutexFileRecord(std::string path, const ByteVector& shareId, bool unbuffered);
    // The per-agent record of a shared one: its path with the suffix, its id
    // less the last 8 bytes, its flags as they are now; then the stored
    // dictionary when one is given.
    MutexFileRecord(const MutexFileRecord& shared, const std::string& suffix, const BencodedDict* stored = nullptr);
    MutexFileRecord(const MutexFileRecord&) = delete;
    MutexFileRecord& operator=(const MutexFileRecord&) = delete;

    // "wr", "ovr", "id", "cver". Stored state this record never writes (an id
    // over 64 bytes, a cluster version beside an id of 8 bytes or fewer) is
    // dropped with a log line, and the file is written anew at the next check.
    void Load(const BencodedDict& dict);
    // Writes the keys (not the enclosing dictionary) in the order "wr", "ovr",
    // then "id" and "cver" unless derived.
    void Serialize(BencodeWriter& writer) const;

    // Written: Verify without create; else VerifyOrWrite.
    ErrorInfo Check(const FSBridgeImplBase& bridge);
    // Sets the cluster version (and the id's last 8 bytes) when the record has
    // one, then as Check, Verify taking the create flag.
    ErrorInfo CheckClusterVersion(const FSBridgeImplBase& bridge, bool create, uint64_t clusterVersion);
    ErrorInfo Verify(const FSBridgeImplBase& bridge, bool create);
    // On a local disk the file is replaced through a temporary name beside it
    // and synced, so that no crash leaves it empty or short.
    ErrorInfo Write(const FSBridgeImplBase& bridge);
    ErrorInfo VerifyOrWrite(const FSBridgeImplBase& bridge);
    // Deletes the file when this agent wrote it and, with a cluster version,
    // its content is ours. Content of someone else is left alone (success).
    ErrorInfo Remove(const FSBridgeImplBase& bridge);

    const std::string& GetPath() const { return path_; }
    bool IsDerived() const { return derived_; }
    bool IsWritten() const;
    bool IsOverwrite() const;
    std::string GetId() const;
    std::optional<uint64_t> GetClusterVersion() const;

private:
    struct Fields {
        uint8_t id[kMaxIdLength] = {};
        std::optional<uint64_t> clusterVersion;
        uint8_t idLength = 0;
        bool written = false;
        bool overwrite = false;
    };

    Fields Copy() const;
    void Store(const Fields& fields);
    ErrorInfo DoVerify(const FSBridgeImplBase& bridge, Fields& f, bool create) const;
    ErrorInfo DoWrite(const FSBridgeImplBase& bridge, Fields& f) const;
    ErrorInfo DoVerifyOrWrite(const FSBridgeImplBase& bridge, Fields& f) const;

    const std::string path_;
    const bool unbuffered_;
    const bool derived_;
    mutable std::mutex fieldLock_;
    std::mutex opLock_;
    Fields fields_;
};
