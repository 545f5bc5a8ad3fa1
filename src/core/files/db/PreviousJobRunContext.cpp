#include "core/files/db/PreviousJobRunContext.h"

#include <cerrno>
#include <string_view>
#include <utility>

#include "core/transfer/BaseTransfer.h"
#include "core/files/db/FilesLoadPipeline.h"
#include "core/state/SettingsFile.h"
#include "core/files/controller/SyncFilesController.h"
#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/posix/LocalFS.h"
#include "fs/storage/SqliteDb.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/LentAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/memory/ByteVector.h"
#include "util/bencode/bencstream.h"
#include "util/path/Paths.h"
#include "util/print/LogPrint.h"
#include "util/string/StringSerializable.h"

namespace prevrun {

// One component, never a way out of its folder.
bool IsPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string Join(const std::string& dir, std::string_view name) { return JoinPath(dir.data(), dir.size(), name); }

std::string StorageFolder() {
    std::string storage = GetStoragePath();
    while (storage.size() > 1 && storage.back() == '/') storage.pop_back();
    return storage;
}

const BencodedDict* AsDict(const BencEntity& e) {
    return e.GetType() == BENC_DICT ? static_cast<const BencodedDict*>(&e) : nullptr;
}

bool SettingOn(const SyncFilesController* fc, uint64_t id) {
    return fc != nullptr && fc->GetSettings() && fc->GetSettings()->Get<bool>(id);
}

// Loads the previous run's entries into its own tree, skipping every path
// the new run knows already.
class PrevRunFilesLoadDst final : public FolderEntryLoad::Destination {
public:
    PrevRunFilesLoadDst(SyncFileEntryTree& tree, const SyncFileEntryTree& mainTree)
        : tree_(tree), mainTree_(mainTree) {}
    bool Insert(SyncFileEntry* entry, const PathVectorT<std::string>& path) override {
        return InsertEntryByPath(tree_, entry, path);
    }
    bool ShouldSkip(const PathVectorT<std::string>& path) override {
        return mainTree_.FindByPath(path.ToView()) != nullptr;
    }
    void Prepare(SyncFileEntry*) override {}
    void OnInserted(SyncFileEntry*) override {}
    BaseAllocator& GetAllocator() override { return tree_.GetAllocator(); }

private:
    SyncFileEntryTree& tree_;
    const SyncFileEntryTree& mainTree_;
};

}  // namespace prevrun

PreviousJobRunContext::PreviousJobRunContext(SyncFilesController* controller_, const BencEntity& previousRunFc_)
    : controller(controller_), previousRunFc(previousRunFc_) {}

PreviousJobRunContext::PreviousJobRunContext(std::unique_ptr<SyncFileEntryTree> tree)
    : previousRunTree(std::move(tree)) {}

PreviousJobRunContext::~PreviousJobRunContext() {
    DropTree();
    previousRunDb.reset();
}

void PreviousJobRunContext::DropTree() {
    // Its entries go back to the main tree's allocator, which lives on.
    if (previousRunTree) previousRunTree->DestroyChildren(&previousRunTree->Root());
    previousRunTree.reset();
}

bool PreviousJobRunContext::Initialize() {
    const bool done = ResolveDatabasePath() && OpenDatabase();
    const ByteVector name = controller != nullptr ? controller->LogName() : ByteVector();
    LogPrintMasked(LOG_FILES, "FC[%R]: initialize previous run context - %d", &name, done ? 1 : 0);
    return done;
}

bool PreviousJobRunContext::ResolveDatabasePath() {
    const ByteVector name = controller != nullptr ? controller->LogName() : ByteVector();
    const BencodedDict* fc = prevrun::AsDict(previousRunFc);
    if (fc == nullptr || fc->Get("db_name") == nullptr) {
        LogPrintMasked(LOG_FILES, "FC[%R]: previous run fc config doesnt contain db_name param", &name);
        return false;
    }
    // The record comes from a file on disk: only plain names, so the path
    // stays inside the folder's preferences folder or the storage folder.
    const std::string dbName = fc->GetString("db_name");
    const std::string prefsName = fc->GetString("prefs_folder_name");
    if (!prevrun::IsPlainName(dbName) || (!prefsName.empty() && !prevrun::IsPlainName(prefsName))) {
        LogPrintMasked(LOG_FILES, "FC[%R]: refusing previous run db name \"%s\" in \"%s\"", &name, dbName.c_str(),
                       prefsName.c_str());
        return false;
    }
    const bool locate = fc->GetInt("db_locate_in_prefs_folder", 0) != 0;
    const std::string folder = controller != nullptr ? controller->GetPath() : std::string();
    if (locate && !folder.empty()) {
        const std::string dir = prefsName.empty() ? folder : prevrun::Join(folder, prefsName);
        previousRunDbPath = prevrun::Join(dir, dbName);
    } else {
        previousRunDbPath = prevrun::Join(prevrun::StorageFolder(), dbName);
    }
    LogPrintMasked(LOG_FILES, "FC[%R]: assuming previous run db path is - %s", &name, previousRunDbPath.c_str());
    return true;
}

bool PreviousJobRunContext::OpenDatabase() {
    if (previousRunDbPath.empty()) return false;
    const std::string filesPath = SyncDb::MakeFilesDbPath(previousRunDbPath);
    if (!LocalFS::Exists(previousRunDbPath.c_str()) && !LocalFS::Exists(filesPath.c_str())) {
        const ByteVector name = controller != nullptr ? controller->LogName() : ByteVector();
        LogPrintMasked(LOG_FILES, "FC[%R]: previous db doesnt exist", &name);
        return false;
    }
    std::shared_ptr<FolderKey> key;
    if (controller != nullptr && controller->GetShareContextShared()) key = controller->GetShareContextShared()->folderKey;
    previousRunDb = std::make_unique<SyncDb>(previousRunDbPath, std::move(key));
    return true;
}

bool PreviousJobRunContext::PrepareForReuse() {
    if (!previousRunDb || controller == nullptr || !controller->GetSettings()) return false;
    previousRunDb->OpenMain(*controller->GetSettings(), false);
    if (!prevrun::SettingOn(controller, tsid::transfer_job_retain_file_hashes_metadata))
        previousRunDb->ClearTable(SyncDb::kMeta);
    for (int32_t table = SyncDb::kPartialMeta; table < SyncDb::kTableCount; ++table) previousRunDb->ClearTable(table);
    if (previousRunDb->GetErrorCode() != 0) {
        const ByteVector name = controller->LogName();
        const std::string text = previousRunDb->GetErrorText();
        LogPrintMasked(LOG_FILES, "FC[%R]: error occurred while preparing previous run db: %s", &name, text.c_str());
    }
    previousRunDb->Close();
    return true;
}

bool PreviousJobRunContext::MoveDatabase(const std::string& newPath) {
    if (!previousRunDb) return false;
    const ByteVector name = controller != nullptr ? controller->LogName() : ByteVector();
    LogPrintMasked(LOG_FILES, "FC[%R]: moving previous run db to %s", &name, newPath.c_str());
    if (LocalFS::Rename(previousRunDbPath.c_str(), newPath.c_str())) return true;
    const ErrorInfo error(errno);
    LogPrintMasked(LOG_FILES, "FC[%R]: failed to move previous run db (%s) to new location (%s): %O", &name,
                   previousRunDbPath.c_str(), newPath.c_str(), static_cast<const StringSerializable*>(&error));
    return false;
}

bool PreviousJobRunContext::ReadFiles(SyncFileEntryTree& mainTree) {
    if (!previousRunDb || controller == nullptr || !controller->GetSettings()) return false;
    const ByteVector name = controller->LogName();
    const TransferSettings& settings = *controller->GetSettings();
    DropTree();
    previousRunTree = std::make_unique<SyncFileEntryTree>(controller->GetShareContextShared(),
                                                          controller->GetSettings(), controller->GetDelimiter(),
                                                          std::make_shared<LentAllocator>(mainTree.GetAllocatorShared()));
    int32_t preloadMode = settings.Get<int>(tsid::db_preload_on_startup_mode);
    if (preloadMode < 0 || preloadMode > 2) preloadMode = 0;
    previousRunDb->OpenFilesDb(settings, preloadMode);
    if (preloadMode == 1 && !previousRunDb->FilesTableExists()) {
        LogPrintMasked(LOG_FILES,
                       "FC[%R]: reopen previous run db and disable preload, db wasn't initialized properly", &name);
        previousRunDb->Close();
        previousRunDb->OpenFilesDb(settings, 0);
    }
    LogPrintMasked(LOG_FILES, "FC[%R]: start reading files from db from previous run", &name);
    uint64_t count = 0;
    uint64_t dropped = 0;
    if (previousRunDb->FilesTableExists()) {
        prevrun::PrevRunFilesLoadDst destination(*previousRunTree, mainTree);
        controller->EntryLoad().FromDb(*previousRunDb, destination, count, dropped);
    }
    LogPrintMasked(LOG_FILES, "FC[%R]: stop reading files from db from previous run - %Lu", &name,
                   static_cast<unsigned long long>(count));
    previousRunDb->Close();
    return true;
}

SyncFileEntry* PreviousJobRunContext::FindEntry(const PathVectorT<std::string>& path) const {
    if (!previousRunTree || path.IsEmpty()) return nullptr;
    return previousRunTree->FindByPath(path.ToView());
}

void PreviousJobRunContext::ReleaseEntry(SyncFileEntry* entry) {
    if (!previousRunTree || entry == nullptr || !entry->IsInTree()) return;
    if (entry->GetParent() == nullptr) return;
    previousRunTree->ConvertToStubAndCleanup(entry);
}

void PreviousJobRunContext::MarkDatabaseForRemoval() {
    if (previousRunDb) previousRunDb->SetDeleteOnDestruction(true);
}
