#include "core/SyncFolderMergeController.h"

#include <cstdarg>

#include "core/BaseTransfer.h"
#include "core/MergeEntryGenerators.h"
#include "core/SyncFilesController.h"
#include "core/SyncPeer.h"
#include "core/settings/TransferSettings.h"
#include "core/settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/jobs-monitor/ActivityScope.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace {

// The registered defaults, for a controller made without a folder's settings.
const std::shared_ptr<TransferSettings>& DefaultMergeSettings() {
    static const std::shared_ptr<TransferSettings> root = [] {
        auto layer = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*layer);
        return layer;
    }();
    return root;
}

}  // namespace

SyncFolderMergeController::SyncFolderMergeController(std::shared_ptr<TransferSettings> settings,
                                                     std::weak_ptr<SyncFilesController> filesController,
                                                     SyncFileEntryTree* tree, bool isMaster,
                                                     std::shared_ptr<ShareContext> shareContext,
                                                     std::string description, bool requestAvailability,
                                                     ByteVector prevHavePiecesHash, std::shared_ptr<SyncPeer> peer)
    : settings_(settings ? std::move(settings) : DefaultMergeSettings()),
      isMaster_(isMaster),
      tree_(tree),
      filesController_(std::move(filesController)),
      peer_(std::move(peer)),
      description_(std::move(description)),
      prevHavePiecesHash_(std::move(prevHavePiecesHash)),
      requestAvailability_(requestAvailability),
      shareContext_(std::move(shareContext)) {
    // BEGIN merge-controller (constructor steps 1-6)
    // END merge-controller
}

SyncFolderMergeController::~SyncFolderMergeController() = default;

template <class T>
T SyncFolderMergeController::Setting(uint64_t id) const {
    return settings_->Get<T>(id);
}

template int SyncFolderMergeController::Setting<int>(uint64_t) const;
template bool SyncFolderMergeController::Setting<bool>(uint64_t) const;

void SyncFolderMergeController::Log(const char* format, ...) const {
    static const ByteVector kNoFolder;
    va_list ap;
    va_start(ap, format);
    const std::string text = StrFormatV(format, ap);
    va_end(ap);
    BaseTransfer* transfer = peer_ ? peer_->GetTransfer() : nullptr;
    const ByteVector& folder = transfer != nullptr ? transfer->GetLogIdentity() : kNoFolder;
    const unsigned shortId = unsigned(remotePeerID_.bytes[18]) << 8 | unsigned(remotePeerID_.bytes[19]);
    LogPrintMasked(kLogMask, "MC[%R] [%04X]: %s", &folder, shortId, text.c_str());
}

void SyncFolderMergeController::LogAlways(const char* format, ...) const {
    static const ByteVector kNoFolder;
    va_list ap;
    va_start(ap, format);
    const std::string text = StrFormatV(format, ap);
    va_end(ap);
    BaseTransfer* transfer = peer_ ? peer_->GetTransfer() : nullptr;
    const ByteVector& folder = transfer != nullptr ? transfer->GetLogIdentity() : kNoFolder;
    const unsigned shortId = unsigned(remotePeerID_.bytes[18]) << 8 | unsigned(remotePeerID_.bytes[19]);
    LogPrintAlways("MC[%R] [%04X]: %s", &folder, shortId, text.c_str());
}

bool SyncFolderMergeController::IsFilesControllerAlive() const { return !filesController_.expired(); }

// BEGIN merge-controller (messages, dispatch, handshake, conversion tables, availability)
// END merge-controller
