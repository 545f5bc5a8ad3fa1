#pragma once
// The entries of a folder with an unresolved file name conflict: full path on
// disk -> the name the intake reported. One warning per folder, never saved.
//
// Threads: changed and read on the core thread only, without a lock.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/status/TransferError.h"
#include "errors/ErrorInfo.h"

class TransferWarningConflictFileName : public TransferWarning {
public:
    static constexpr MessagePair kTexts = {"There is unresolved file name conflict on file '%w'",
                                           "There is unresolved file name conflict on file '%w' and %z more"};

    TransferWarningConflictFileName();
    // The warning's keys only; no names.
    explicit TransferWarningConflictFileName(const BencodedDict& stored);

    bool IsValid() const override;
    int Recheck(BaseTransfer& transfer, bool full) override;
    uint64_t GetSize() const override { return names.size(); }
    // "path" and "files" ({"path", "real_name"} per name).
    void SerializeData(BencodedDict& data, BaseTransfer* transfer, uint64_t maxItems) const override;
    int Update(const std::shared_ptr<BaseTransferError>& other) override;
    bool IsPersistent() const override { return false; }
    std::string GetDescription() const override;
    SYNC_ERROR GetErrorCode() const override { return SE_FS_CONFLICT_FILENAME; }

    // False when full; otherwise enters or replaces the path's name.
    bool AddName(const std::string& path, const std::string& reportedName);

    static std::string FormatMessage(std::string_view name, const ErrorInfo& error, uint64_t count) {
        return FormatCountMessage(name, error, count, kTexts);
    }

    std::map<std::string, std::string> names;
};

