#pragma once
// The command object on a started core holding real folders and jobs on
// temporary directories; commands run on the test thread as the web UI's
// run on the core thread.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "crypto/SyncSecret.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "gui/webui/BaseJSApi.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/TransferJob.h"
#include "util/bencode/BencRender.h"
#include "util/net/SockAddr.h"

namespace jsapitest {

// Relative path and content; a path ending in "/" is a folder.
using FileList = std::vector<std::pair<std::string, std::string>>;

inline const BencodedDict* DictIn(const BencodedDict& dict, const char* key) {
    const BencEntity* value = dict.Get(key);
    return value != nullptr && value->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(value) : nullptr;
}

inline const BencodedList* ListIn(const BencodedDict& dict, const char* key) {
    const BencEntity* value = dict.Get(key);
    return value != nullptr && value->GetType() == BENC_LIST ? static_cast<const BencodedList*>(value) : nullptr;
}

inline BencodedDict Request(const std::vector<std::pair<const char*, std::string>>& texts) {
    BencodedDict request;
    for (const auto& [key, value] : texts) request.InsertCString(key, value.c_str());
    return request;
}

class JsApiFoldersFixture : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartCore());
    }
    void TearDown() override {
        DropTransfers();
        CoreFoldersFixture::TearDown();
    }

    // A folder on its own directory holding the files (a path ending in "/"
    // is a folder), once they are indexed.
    BaseTransfer* AddFolder(const std::string& name, const FileList& files, Secrets::String secret = Secrets::String()) {
        const std::string path = root_.path() + "/" + name;
        std::filesystem::create_directories(path);
        for (const auto& [file, content] : files) {
            if (file.back() == '/') std::filesystem::create_directories(path + "/" + file);
            else EXPECT_TRUE(testsupport::WriteFile(path + "/" + file, content));
        }
        AddTransferParams params;
        params.path = path;
        params.secret = secret.empty() ? GenerateSyncSecret() : std::move(secret);
        params.name = name;
        params.force = true;
        ErrorInfo error;
        BaseTransfer* folder = Locked([&] { return core_->AddTransfer(params, error, nullptr, nullptr); });
        EXPECT_NE(folder, nullptr) << error.message;
        if (folder == nullptr) return nullptr;
        const bool indexed = WaitWhileCoreTicks([&] {
            CoreLockGuard lock;
            const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
            if (!fc || !fc->IsReady() || !fc->IsIdle() || fc->IsInitialScanPending()) return false;
            for (const auto& [file, content] : files) {
                std::string entry = file;
                if (entry.back() == '/') entry.pop_back();
                const SyncFileEntry* e = fc->GetTree()->Root().FindByPath(entry);
                if (e == nullptr || e->GetHavePieces() != e->GetTotalPieces()) return false;
            }
            return true;
        });
        EXPECT_TRUE(indexed) << name;
        return folder;
    }
    std::shared_ptr<SyncPeer> AddPeer(BaseTransfer* folder, uint8_t n) {
        CoreLockGuard lock;
        bool changed = false;
        return folder->AddOrUpdatePeer(testsupport::CountingPeer(n), SockAddr::FromIPv4(0x7F000001, 4000 + n), TCP,
                                       0x04010000, ByteVector(), kPeerPlain, nullptr, changed);
    }
    BaseTransfer* AddJob(int type, const std::string& path, uint8_t seed) {
        BaseTransfer::MCInfo info;
        info.jid = seed;
        info.jrid = seed;
        JobCreationParams params;
        params.runContext = core_->GetRunContext();
        params.jobType = type;
        params.folderKey = testsupport::TestFolderKey(seed, testsupport::CountingPeer(seed));
        params.path = path;
        params.mcInfo = &info;
        CoreLockGuard lock;
        TransferJob* job = TransferJob::Create(params);
        EXPECT_NE(job, nullptr);
        if (job != nullptr) core_->AddLoadedJob(job);
        return job;
    }
    BencodedDict Call(const char* name, const BencodedDict& request = BencodedDict()) {
        BencodedDict reply;
        api_->Call(name, request, reply, SyncApiActionSource::WebUI);
        return reply;
    }
    // The folder list's record of the folder.
    BencodedDict FolderRecord(const BaseTransfer* folder) {
        const BencodedDict reply = Call("getsyncfolders");
        const BencodedList* folders = ListIn(reply, "folders");
        const std::string id = std::to_string(folder->GetKey());
        for (size_t i = 0; folders != nullptr && i < folders->GetCount(); ++i)
            if (folders->GetDict(i)->GetString("folderid") == id) return *folders->GetDict(i);
        ADD_FAILURE() << "no record of " << id << " in " << BencToJson(reply);
        return BencodedDict();
    }
    static std::string Id(const BaseTransfer* transfer) { return std::to_string(transfer->GetKey()); }

    testsupport::TempDir root_{"jsapi-folders-"};
    std::shared_ptr<BaseJSApi> api_ = std::make_shared<BaseJSApi>();
};

}  // namespace jsapitest
