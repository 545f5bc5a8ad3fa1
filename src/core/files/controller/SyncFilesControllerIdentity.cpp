// The streams of a file, which are entries of their own below it, and
// whether a user's periodic scan runs.
#include <memory>
#include <set>
#include <string>

#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/scan/ReadStreamsJob.h"
#include "core/files/folder/ScanContext.h"
#include "core/patterns/StreamWhiteList.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/util/FileInfo.h"
#include "util/print/LogPrint.h"

// ---- Streams

bool SyncFilesController::ReadsFileStreams() const {
    if (IsVirtual() || !settings || !settings->Get<bool>(tsid::sync_extended_attributes)) return false;
    const std::shared_ptr<FSBridgeImplBase> bridge = GetFSBridge();
    if (!bridge || !bridge->SupportsStreams()) return false;
    return !strategy || strategy->IsSettingSupported(tsid::sync_extended_attributes);
}

void SyncFilesController::QueueExtendedAttributesJob(SyncFileEntry* entry, std::shared_ptr<SyncFileInfo> info,
                                                     const ScanContext& scan) {
    if (entry == nullptr || !info || entry->GetType() != FT_FILE || !ReadsFileStreams()) return;
    QueueJob(15, std::make_unique<ReadStreamsJob>(this, entry, std::move(info), scan), QueueJobParams());
}

void SyncFilesController::ProcessFileStreams(SyncFileEntry* file, const std::shared_ptr<SyncFileInfo>& info,
                                             const ScanContext& scan) {
    if (file == nullptr || !info) return;
    const ByteVector name = LogName();
    const std::string filePath = GetFullPath(file->GetPath());
    const PathVectorT<std::string> fileVector = file->GetPathVector();
    std::set<std::string> seen;
    for (const auto& [stream, size] : info->GetCachedStreams()) {
        SyncFileEntry* child = file->FindChildByDiskName(stream);
        if (child != nullptr) {
            if (child->HasFlag(SyncFileEntry::ignored)) continue;
            if (child->GetName() != stream)
                LogPrintMasked(LOG_FILES, "FC[%R]: found conflict name \"%s\" for stream \"%s\"", &name,
                               std::string(child->GetName()).c_str(), stream.c_str());
        } else if (!lists.GetStreamList() || !lists.GetStreamList()->IsMatched(stream)) {
            continue;
        }
        seen.insert(stream);
        LogPrintMasked(LOG_FILES, "FC[%R]: processing alternate stream \"%s\" for file \"%s\"", &name, stream.c_str(),
                       filePath.c_str());
        FSEvent event;
        event.path = filePath;
        event.path += GetDelimiter();
        event.path += stream;
        event.relPath = fileVector;
        event.relPath.push_back(stream);
        event.entry = child;
        event.parent = file;
        event.info = std::make_shared<SyncFileInfo>(*info);
        QueueCalcMetadata(event, FT_STREAM, scan);
    }
    if (!strategy) return;
    const FileEntryArray* children = file->GetChildrenArray();
    if (children == nullptr) return;
    std::vector<SyncFileEntry*> missing;
    for (auto it = children->begin(); !it.IsEnd(); ++it) {
        SyncFileEntry* child = *it;
        if (child->GetType() != FT_STREAM || !child->ExistsOnDisk(false)) continue;
        if (child->HasFlag(SyncFileEntry::streamInFile)) continue;
        if (seen.count(child->GetNameOnDiskOrName()) == 0) missing.push_back(child);
    }
    // The strategy may change the children: collected first.
    for (SyncFileEntry* child : missing) strategy->OnStreamMissing(child);
}
