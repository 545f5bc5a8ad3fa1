#pragma once
// APIv1 folder methods: list, add, move, re-key and remove synchronised
// folders, place a disk file in a virtual folder, manage known hosts, make
// or read secrets and clean a selective folder's downloaded copies.
//
// Threads: core thread, as every APIv1 handler (SyncApi.h).

#include <string>

#include "api/SyncApi.h"

class BencodedDict;

namespace SyncApi {

Error GetFolders(const BencodedDict* params, std::string& reply);
Error AddFolder(const BencodedDict* params, std::string& reply);
Error AddFolderPath(const BencodedDict* params, std::string& reply);
Error RemoveFolder(const BencodedDict* params, std::string& reply);
Error GetFolderHosts(const BencodedDict* params, std::string& reply);
Error SetFolderHosts(const BencodedDict* params, std::string& reply);
Error SetFolderPath(const BencodedDict* params, std::string& reply);
Error SetTransferSecret(const BencodedDict* params, std::string& reply);
Error GetSecrets(const BencodedDict* params, std::string& reply);
Error CleanFolder(const BencodedDict* params, std::string& reply);

}  // namespace SyncApi
