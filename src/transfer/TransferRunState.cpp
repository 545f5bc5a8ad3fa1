#include "transfer/BaseTransfer.h"

void TransferStats::ClearRates() {
    netDownRate = netUpRate = downRate = upRate = 0;
    netDownChanged = netUpChanged = downChanged = upChanged = false;
}

void BaseTransfer::Start(int, bool) {}
void BaseTransfer::Stop(int, bool, bool) {}
void BaseTransfer::Pause(int, std::string_view) {}
void BaseTransfer::Unpause(int, std::string_view) {}
void BaseTransfer::Shutdown() {}
void BaseTransfer::SetKey(std::shared_ptr<FolderKey> newKey) { key = std::move(newKey); }
bool BaseTransfer::ChangeKey(std::shared_ptr<FolderKey> newKey) {
    key = std::move(newKey);
    return true;
}
void BaseTransfer::RemoveTorrents(const std::string&) {}
void BaseTransfer::DropFilesController() { filesController.reset(); }
void BaseTransfer::ResumePeers(const std::string&) {}
void BaseTransfer::OnPauseConditionChanged(bool) {}
bool BaseTransfer::IsPaused() const { return false; }
bool BaseTransfer::IsStopped() const { return false; }
void BaseTransfer::ResetFileError() {}
bool BaseTransfer::IsAllowedInNetwork(int, const std::string&) const { return true; }
void BaseTransfer::SetUploadBlocked(bool) {}
void BaseTransfer::SetDownloadBlocked(bool) {}
