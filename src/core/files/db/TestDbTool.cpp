/*
 * Loads a folder database into a tree of its own, through a controller made only for this run, and
 * prints each entry it walks as JSON. The controller is created from registered settings and a
 * share context, and the database gets its path from LoadConfig before Read fills the tree.
 * Failures go to the same stream as the entries, so a caller tells them apart by the return value.
 */
#include "core/files/db/TestDbTool.h"

#include <memory>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/posix/LocalFS.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/bencode/bencoding.h"
#include "util/string/strfmt.h"

int RunTestDbTool(const std::string& mainPath, std::FILE* out) {
    // Reading must not create a database where there was none.
    if (!LocalFS::Exists(mainPath.c_str()) || !LocalFS::Exists(SyncDb::MakeFilesDbPath(mainPath).c_str())) {
        std::fprintf(out, "%s\n", StrFormat("No folder database at \"%s\"", mainPath.c_str()).c_str());
        return 1;
    }
    CoreLockGuard lock;
    auto settings = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*settings);
    auto shareContext = std::make_shared<ShareContext>();
    shareContext->SetKeyAndSettings(nullptr, settings);
    const std::shared_ptr<SyncFilesController> controller = SyncFilesController::Create(settings, shareContext, 0);
    BencodedDict stored;
    stored.InsertString("db_path", mainPath.c_str());
    // The path is the user's own choice on the command line.
    controller->Database().TrustStoredPath();
    // The path travels in a dictionary under "db_path" because LoadConfig takes stored
    // configuration, not a plain string.
    controller->Database().LoadConfig(stored);
    SyncFileEntryTree tree(shareContext, settings, controller->GetDelimiter());
    std::vector<SyncFileEntry*> withStatuses;
    // Checked before anything is printed, so a failed read gives one message and no entries.
    if (!controller->Database().Read(tree, withStatuses) || controller->Database().Get()->GetErrorCode() != 0) {
        std::fprintf(out, "%s\n",
                     StrFormat("Can't read folder database \"%s\": %s", mainPath.c_str(),
                               controller->Database().Get()->GetErrorText().c_str())
                         .c_str());
        return 1;
    }
    for (SyncFileEntry::d_iterator it(&tree.Root()); it != SyncFileEntry::d_end(); ++it)
        std::fprintf(out, "%s\n", (*it)->DumpJson(*shareContext, false).c_str());
    return 0;
}
