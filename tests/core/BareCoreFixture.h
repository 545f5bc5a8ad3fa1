#pragma once
// A core made but never started, on a scratch storage folder of its own.

#include <string>

#include "core/agent/FileSync.h"
#include "core/MessageThreadFixture.h"
#include "core/state/SettingsFile.h"
#include "support/TestFiles.h"

class BareCoreFixture : public MessageThreadFixture {
protected:
    explicit BareCoreFixture(const char* prefix) : storage_(prefix) {}
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        SyncManager::Create();
        core_ = SyncManager::syncManager;
    }
    void TearDown() override {
        SyncManager::Destroy();
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }

    testsupport::TempDir storage_;
    std::string previousStorage_;
    SyncManager* core_ = nullptr;
};
