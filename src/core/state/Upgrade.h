#pragma once
// Upgrade of data stored by older versions: free functions, each bringing
// one kind of stored data (storage folder, settings, core-state
// dictionaries, folder databases, the web UI certificate) to the current
// layout. None keeps state between calls, none throws, none takes a lock of
// its own: they run on the thread that loads the data, under whatever lock
// the caller holds. A step that fails logs why and leaves its data as it was.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "util/process/Version.h"

class BencodedDict;
class TransferSettings;
class ShareContext;
class SyncDb;

namespace Upgrade {

// The version of the data this build writes: the build's version, whose
// text this constant repeats for callers that compare texts.
constexpr char kCurrentVersionText[] = "4.1.1.2449";
Version CurrentVersion();

// ---- Storage folder ----

// Moves the former product's storage folder to the default storage folder
// when the latter does not exist yet. Only when neither the command line nor
// the start-up configuration named a storage folder.
void MigrateOldStorageIfNeeded();
// Stops the instance using oldFolder, then renames it to newFolder.
void MigrateOldStorage(const std::string& oldFolder, const std::string& newFolder);
// Takes the instance lock of folder (sync.pid), killing the agent of ours
// that holds it; never signals any other process. True when the lock could
// be taken within timeoutSeconds; the lock is released again either way.
bool KillOldInstance(const std::string& folder, uint32_t timeoutSeconds);
// The former product's storage folder that MigrateOldStorageIfNeeded looks for.
std::string OldStoragePath();

// ---- Settings backup ----

// With a stored version other than the current one and 0.0.0.0: copies the
// state files of the storage folder into "sync-v<stored>-<unix time>.backup"
// there; older backups are deleted only once that backup is complete.
void BackupSettings(const Version& stored);
// Copies the database files, settings.dat and sync.dat of the storage
// folder into path (made owner-only). False, with nothing left behind, when
// path exists, space is short or a copy fails.
bool CreateSettingsBackup(const std::string& path);

// ---- Settings and core-state dictionaries ----

// Moves folder_rescan_interval and a switched-off use_synctrash_folder out
// of settings.dat into the core's settings layer. Takes the settings lock.
void MoveSettingsToSyncDat(TransferSettings& layer);
// Brings one folder's dictionary of the core state to the current layout;
// old settings keys go into the folder's settings layer (read-only values
// are kept).
void UpgradeFolderDict(BencodedDict& dict, TransferSettings& layer);
// Brings one job's dictionary to the current layout; call before job_type is read.
void UpgradeJobDict(BencodedDict& job);
// Drops status texts that older versions stored and that are now computed.
void UpgradeJobStatus(BencodedDict& job);
// The version steps of the core state. Call after the folders and jobs are
// restored, when stored is non-empty and differs from the current version.
// markFolderContacts, when set, gives every folder and job that has met
// another agent its contact mark (the step for data older than 2.5.3).
void UpgradeSyncDat(const std::string& stored, const std::string& current, BencodedDict& dict,
                    const std::function<void()>& markFolderContacts = {});
// Hands the management client's old list of archived script logs (id ->
// path) to the transfer events archive.
void UpgradeArchivedLogs(const BencodedDict& jqv);
using ArchivedLogsHandler = std::function<void(std::map<std::string, std::string>&& logs)>;
// Installed by the transfer events archive; null drops the hand-over.
void SetArchivedLogsHandler(ArchivedLogsHandler handler);

// The password protecting web UI certificates of the old PKCS#12 layout;
// the built-in default until a caller sets another.
std::string GetLegacyCertificatePassword();
void SetLegacyCertificatePassword(const std::string& password);

// ---- Folder databases ----
// (The steps of the main tables run with the folder database itself:
// fs/storage/UpgradeTables.h.)

// Builds the current files database (SyncDb::MakeFilesDbPath) from the
// files table of the folder database at db's main path or from the old
// ".files.db": every row of the older tagged form that reads and passes its
// consistency check is rewritten in the current form; the others are
// skipped and logged. counter is the files controller's inode counter. db's
// pending key/value changes are flushed before the new database takes
// over, and its connections are closed at the end. The new database is in
// place before its source is dropped.
bool UpgradeFilesDB(SyncDb& db, const ShareContext& context, uint64_t& counter);

}  // namespace Upgrade

// Converts the web UI certificate (setting selfcert) from PKCS#12 to PEM
// (certificate, then unencrypted key). A failure leaves it as it was.
void UpgradeWebuiCertificate();
