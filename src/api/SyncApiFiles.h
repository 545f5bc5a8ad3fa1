#pragma once
// APIv1 methods on a folder's file tree and the agent's per-file downloads:
// listing entries, the pieces held of a file, selecting a file for download
// or cancelling it, and the list of running downloads.
//
// Threads: core thread (they read the entry tree and the torrent registry).

#include <string>

#include "api/SyncApi.h"

class BencodedDict;
class BencodedList;
class BaseTransfer;
class SyncFileEntry;

namespace SyncApi {

// The reply of get_files for the entry (null: none found): a list of the
// entry alone (a file) or of its children (a folder or the root), or with
// listChildren false the entry's own dictionary.
std::string FileListingJson(BaseTransfer& transfer, const SyncFileEntry* entry, bool listChildren);

Error GetFiles(const BencodedDict* params, std::string& reply);
Error GetFilePieces(const BencodedDict* params, std::string& reply);
Error SetFilePrefs(const BencodedDict* params, std::string& reply);
Error GetNumActiveTorrents(const BencodedDict* params, std::string& reply);
Error GetActiveTorrents(const BencodedDict* params, std::string& reply);

}  // namespace SyncApi
