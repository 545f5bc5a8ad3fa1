#pragma once
// Folder secrets: the text that grants access to one folder, and everything
// derived from it (access kind, read-only text, encryption key, share ID and,
// for the two newer kinds, the Ed25519 key pair that signs file entries).
//
// Text forms (the suffix after the first '@' is kept but never examined):
//   v4: "G" (read-write) or "H" (read-only) + 52 base-32 characters;
//   v2: "A" (read-write) or "B" (read-only) + 32 base-32 characters;
//   v1: 32 base-32 characters, "R" + 32 base-32 characters (read-only), or a
//       Base64 text of 41 characters or more ("RONLY" prefix = read-only).
//
// A secret takes no lock; after construction it is read from many threads.
// Only SetPubKey, MakeReadOnly and MergeFrom change it, on the owner's thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "crypto/Secrets.h"
#include "util/memory/ByteVector.h"

class SyncSecret {
public:
    enum Type : int32_t { kInvalid = 0, kReadWrite = 1, kReadOnly = 2 };

    virtual ~SyncSecret();

    virtual bool IsValid() const { return type_ != kInvalid; }
    virtual bool IsReadWrite() const { return type_ == kReadWrite; }
    virtual bool IsReadWriteM() const;
    // 0 invalid, 1 read-write, 2 read-only.
    virtual int32_t GetSecretType() const { return type_; }
    // v2 only, and only on a read-write secret; a fatal assertion otherwise.
    virtual void MakeReadOnly() = 0;
    // A 64-byte signature, or empty when this secret cannot sign.
    virtual ByteVector Sign(const ByteVector& data) const = 0;
    // False for a signature that is not exactly 64 bytes (v1 accepts anything).
    virtual bool Verify(const void* data, size_t len, const void* sig, size_t sigLen) const = 0;
    // Accepts the public key of a read-only v2/v4 secret when its digest is
    // the read-only bytes.
    virtual bool SetPubKey(const Secrets::Blob& key) = 0;
    virtual const Secrets::Blob& GetPubKey() const = 0;
    // The folder's write permission as the rest of the agent sees it.
    virtual bool CanSign() const = 0;
    virtual bool HasNoSuffix() const { return false; }
    // v2 only: takes over another secret of the same folder.
    virtual bool MergeFrom(const std::shared_ptr<SyncSecret>& other);
    virtual bool HasSecret() const { return true; }
    // The read-only text, without the suffix.
    virtual Secrets::String GetReadOnlySecret() const = 0;

    Secrets::String GetFullString() const;
    Secrets::String GetReadOnlyFullString() const;
    std::string GetReadOnlyFullStringPlain() const;
    // 1 for "A"/"B", 2 for "G"/"H", 0 for "R" and anything else.
    int GetVersion() const;
    // Last two share ID bytes as four upper-case hex digits.
    std::string GetShortShareID() const;
    static bool IsValidShareID(const ByteVector& shareId);

    const ByteVector& GetShareID() const { return shareId_; }
    const Secrets::Blob& GetEncryptionKey() const { return encryptionKey_; }
    const std::string& GetSuffix() const { return suffix_; }

    // Same text and same suffix; kinds and keys are not compared.
    bool operator==(const SyncSecret& other) const;

protected:
    friend struct KeyedSecretOps;
    SyncSecret() = default;
    SyncSecret(const SyncSecret&) = delete;
    // Copies every base member; each holder is wiped before it is overwritten.
    SyncSecret& operator=(const SyncSecret& other);

    // Takes the text over (wiping the old one) and splits off the suffix.
    void SetText(Secrets::String&& text);

    Secrets::String text_;
    Secrets::Blob readWriteBytes_;
    Secrets::Blob readOnlyBytes_;
    Secrets::Blob encryptionKey_;
    ByteVector shareId_;
    std::string suffix_;
    int32_t type_ = kInvalid;
};

// The two kinds with an Ed25519 key pair. v4 signs the data itself and
// derives with SHA-256; v2 signs the SHA-1 of the data and derives with SHA-1.
class SyncSecret_v4 final : public SyncSecret {
public:
    explicit SyncSecret_v4(const Secrets::String& text);
    void MakeReadOnly() override;
    ByteVector Sign(const ByteVector& data) const override;
    bool Verify(const void* data, size_t len, const void* sig, size_t sigLen) const override;
    bool SetPubKey(const Secrets::Blob& key) override;
    const Secrets::Blob& GetPubKey() const override { return publicKey_; }
    bool CanSign() const override { return IsReadWrite(); }
    bool HasNoSuffix() const override { return suffix_.empty(); }
    Secrets::String GetReadOnlySecret() const override;

private:
    friend struct KeyedSecretOps;
    Secrets::Blob privateKey_;
    Secrets::Blob publicKey_;
};

class SyncSecret_v2 final : public SyncSecret {
public:
    explicit SyncSecret_v2(const Secrets::String& text);
    void MakeReadOnly() override;
    ByteVector Sign(const ByteVector& data) const override;
    bool Verify(const void* data, size_t len, const void* sig, size_t sigLen) const override;
    bool SetPubKey(const Secrets::Blob& key) override;
    const Secrets::Blob& GetPubKey() const override { return publicKey_; }
    bool CanSign() const override { return IsReadWrite(); }
    bool HasNoSuffix() const override { return suffix_.empty(); }
    bool MergeFrom(const std::shared_ptr<SyncSecret>& other) override;
    Secrets::String GetReadOnlySecret() const override;

private:
    friend struct KeyedSecretOps;
    Secrets::Blob privateKey_;
    Secrets::Blob publicKey_;
};

class SyncSecret_v1 final : public SyncSecret {
public:
    explicit SyncSecret_v1(const Secrets::String& text);
    void MakeReadOnly() override;
    ByteVector Sign(const ByteVector&) const override { return ByteVector(); }
    bool Verify(const void*, size_t, const void*, size_t) const override { return true; }
    bool SetPubKey(const Secrets::Blob&) override { return true; }
    const Secrets::Blob& GetPubKey() const override;
    bool CanSign() const override { return false; }
    bool HasNoSuffix() const override { return suffix_.empty(); }
    Secrets::String GetReadOnlySecret() const override;
};

// Stands for a folder of which only the share ID is known.
class SyncSecret_Bad final : public SyncSecret {
public:
    explicit SyncSecret_Bad(ByteVector&& shareId);
    void MakeReadOnly() override;
    ByteVector Sign(const ByteVector& data) const override;
    bool Verify(const void* data, size_t len, const void* sig, size_t sigLen) const override;
    bool SetPubKey(const Secrets::Blob& key) override;
    const Secrets::Blob& GetPubKey() const override;
    bool CanSign() const override { return false; }
    bool HasSecret() const override { return false; }
    Secrets::String GetReadOnlySecret() const override;
};

// Empty when no kind accepts the text (which is logged).
std::shared_ptr<SyncSecret> CreateSyncSecret(const Secrets::String& text);
std::shared_ptr<SyncSecret> CreateSyncSecret(const std::string& text);
// A new read-write v2 ("A...") or v4 ("G...") text; empty when the random
// source fell short.
Secrets::String GenerateSyncSecret();
Secrets::String GenerateSyncSecretV4();
// prefix followed by the base-32 text of the bytes.
Secrets::String MakeSecretText(char prefix, const Secrets::Blob& bytes);
