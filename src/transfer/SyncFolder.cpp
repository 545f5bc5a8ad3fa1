#include "transfer/SyncFolder.h"

#include "core/FolderState.h"
#include "core/SyncFilesController.h"

SyncFolder::SyncFolder(std::shared_ptr<RunContext> context) : BaseTransfer(std::move(context)) {}
SyncFolder::~SyncFolder() = default;

void SyncFolder::NotifyCheckFolderPath(const ListenerRecords&) {}
void SyncFolder::Create(AddTransferParams&, const ListenerRecords&, std::shared_ptr<void>) {}
bool SyncFolder::Load(const BencodedDict&, bool, const ListenerRecords&, std::shared_ptr<void>) { return false; }
bool SyncFolder::Load(const BencodedDict& record, bool allowPlaceholderKey, std::shared_ptr<void> creationContext) {
    return Load(record, allowPlaceholderKey, {}, std::move(creationContext));
}
void SyncFolder::OnInvalidatedFileCountChanged(unsigned) {}
void SyncFolder::OnFolderEntryEvent() {}
void SyncFolder::OnFolderEntryValueEvent(int64_t, bool) {}
void SyncFolder::OnFuseMounted() {}
void SyncFolder::OnFuseUnmounted() {}
void SyncFolder::OnLocalEntryEvent(SyncFileEntry*) {}
void SyncFolder::OnRemoteEntryEvent(const SyncFileEntry&) {}
void SyncFolder::CheckEditConflict(SyncFileEntry*, bool) {}
void SyncFolder::CheckFutureModificationTime(SyncFileEntry*) {}
void SyncFolder::NotifyLowDiskSpace() {}
bool SyncFolder::IsReadWrite() const { return true; }
int SyncFolder::GetAccessType() const { return 1; }
std::string SyncFolder::GetStatusText() const { return {}; }
std::string SyncFolder::GetUiName() const { return uiName; }
std::string SyncFolder::GetDisplayName() const { return displayName; }
bool SyncFolder::IsFuseInUse() const { return false; }
std::string SyncFolder::GetVirtualFolder() const { return {}; }
std::string SyncFolder::GetFolderName() const { return {}; }
std::string SyncFolder::GetArchivePath() const { return {}; }
std::string SyncFolder::GetRelativePath(const std::string&) const { return {}; }
std::shared_ptr<FolderUIData> SyncFolder::GetFolderUIData() { return folderUIData; }
bool SyncFolder::IsUIDataAccessUnexpected() const { return false; }
void SyncFolder::SetFilePolicy(const BencodedDict&) {}
void SyncFolder::SetChildrenSelectedForDownload(int) {}
void SyncFolder::SetKey(std::shared_ptr<FolderKey> newKey) { BaseTransfer::SetKey(std::move(newKey)); }
bool SyncFolder::ChangeKey(std::shared_ptr<FolderKey> newKey) { return BaseTransfer::ChangeKey(std::move(newKey)); }
bool SyncFolder::Remove(bool deleteFiles) { return BaseTransfer::Remove(deleteFiles); }
void SyncFolder::InitDiscovery() { BaseTransfer::InitDiscovery(); }
void SyncFolder::SerializeFields(BencodeWriter& writer) { BaseTransfer::SerializeFields(writer); }
void SyncFolder::ApplySettings(uint64_t id, const TransferSettings::BaseVal* now, const TransferSettings::BaseVal* old) {
    BaseTransfer::ApplySettings(id, now, old);
}
bool SyncFolder::Unload(bool) { return true; }
void SyncFolder::ApplyDescription(const AddTransferParams&) {}
void SyncFolder::SetSettings(const BencodedDict&) {}
ErrorInfo SyncFolder::InitNew(AddTransferParams&) { return ErrorInfo(); }
std::shared_ptr<SyncFilesController> SyncFolder::CreateFilesController(bool) { return nullptr; }
std::shared_ptr<SyncFilesController> SyncFolder::CreateFilesControllerFromDict(const BencodedDict&) { return nullptr; }
void SyncFolder::OnInit() {}
void SyncFolder::ApplyInitialSettings() {}
bool SyncFolder::CreateRootFolder(std::string&, bool, bool& existed) {
    existed = false;
    return false;
}
void SyncFolder::RemoveServiceData() {}

ServiceFolder::ServiceFolder(std::shared_ptr<RunContext> context) : SyncFolder(std::move(context)) {
    folderType = kServiceFolder;
}
void ServiceFolder::OnInit() { SyncFolder::OnInit(); }
void ServiceFolder::ApplyInitialSettings() { SyncFolder::ApplyInitialSettings(); }
void ServiceFolder::LoadKnownHosts(const BencodedDict&) {}
