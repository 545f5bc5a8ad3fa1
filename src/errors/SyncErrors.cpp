#include "errors/SyncErrors.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "util/i18n/Localizer.h"
#include "util/string/strfmt.h"

namespace {

constexpr const char* kProductName = "Orvanti Quorbel Agent";

const SyncErrorRow* FindRow(SYNC_ERROR code) {
    const SyncErrorRow* end = kSyncErrorRows + kSyncErrorRowCount;
    const SyncErrorRow* it =
        std::lower_bound(kSyncErrorRows, end, code, [](const SyncErrorRow& row, SYNC_ERROR c) { return row.code < c; });
    return it != end && it->code == code ? it : nullptr;
}

std::string RowMessage(const SyncErrorRow& row) {
    switch (row.kind) {
        case SyncErrorRow::kAsIs:
            return row.message;
        case SyncErrorRow::kLocalized:
            return LocalizeUtf8(row.message);
        case SyncErrorRow::kProductName:
            return StrFormat(row.message, kProductName);
        case SyncErrorRow::kLocalizedProductName:
            return StrFormat(LocalizeUtf8(row.message), kProductName);
        case SyncErrorRow::kName:
            break;
    }
    return row.name;
}

}  // namespace

std::string SyncErrorName(SYNC_ERROR code) {
    const SyncErrorRow* row = FindRow(code);
    return row ? std::string(row->name) : std::string();
}

std::string SyncErrorMessage(SYNC_ERROR code) {
    if (code == SE_NO_ERROR) return std::string();
    if (const SyncErrorRow* row = FindRow(code)) return RowMessage(*row);
    return StrFormat(LocalizeUtf8("Unknown error %Lu"), static_cast<uint64_t>(code));
}

SYNC_ERROR SyncErrorFromName(const std::string& name) {
    // Built once, read without a lock afterwards.
    static const std::map<std::string_view, SYNC_ERROR> byName = [] {
        std::map<std::string_view, SYNC_ERROR> m;
        for (size_t i = 0; i < kSyncErrorRowCount; ++i) m.emplace(kSyncErrorRows[i].name, kSyncErrorRows[i].code);
        return m;
    }();
    const auto it = byName.find(std::string_view(name));
    return it == byName.end() ? SE_INVALID_ERROR : it->second;
}

std::string SyncErrorMessageWithDetail(SYNC_ERROR code, const std::string& detail) {
    std::string message = SyncErrorMessage(code);
    if (detail.empty()) return message;
    return StrFormat("%s: %s", message.c_str(), detail.c_str());
}
