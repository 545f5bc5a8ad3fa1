#include "core/agent/CoreNetLink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/MessageThreadFixture.h"
#include "core/status/CoreError.h"
#include "core/status/CoreState.h"
#include "core/state/CoreStateFile.h"
#include "core/agent/FileSync.h"
#include "core/agent/NetworkChange.h"
#include "core/state/SettingsFile.h"
#include "errors/SyncErrors.h"
#include "settings/GlobalSettingsValues.h"
#include "logging/DebugOptions.h"
#include "net/NetCoreLink.h"
#include "net/PortBinding.h"
#include "net/TcpSocket.h"
#include "support/TestFiles.h"

namespace {

// Every listener takes the port it is given.
class NetLinkPortBinding final : public PortBinding {
public:
    NetLinkPortBinding() : PortBinding(nullptr) {}

protected:
    ConnectionPool* GetUdp4Pool() override { return nullptr; }
    ConnectionPool* GetUdp6Pool() override { return nullptr; }
    bool BindTcp(const SockAddr&, const SockAddr&) override { return true; }
    bool BindUdp(ConnectionPool*, const SockAddr&) override { return true; }
};

class CoreNetLinkTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        GetDebugOptions()->SetStorageFolder(storage_.path());
        CoreStateFile::SetExitHook(&FailOnExit);
        {
            SettingsLockGuard lock(GetSettingsLock());
            previousPort_ = g_coreSettings.bind_port;
        }
    }
    void TearDown() override {
        SyncManager::Destroy();
        {
            SettingsLockGuard lock(GetSettingsLock());
            g_coreSettings.bind_port = previousPort_;
        }
        CoreStateFile::SetExitHook(nullptr);
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }
    static void FailOnExit(int status) { ADD_FAILURE() << "state file read failed: " << status; }

    testsupport::TempDir storage_{"net-link-"};
    std::string previousStorage_;
    int32_t previousPort_ = 0;
};

TEST_F(CoreNetLinkTest, AListenerThatCannotBindItsPortMakesThePortBusyError) {
    SyncManager::Create();
    ASSERT_NE(Net::GetCoreLink(), nullptr);

    // Another socket holds the configured port; the session bound another.
    const SockAddr loopback = SockAddr::FromIPv4(0x7F000001, 0);
    TcpSocket foreign(loopback);
    ASSERT_TRUE(foreign.Socket::Listen(loopback, false));
    const SockAddr busy = foreign.GetLocalAddress();
    {
        SettingsLockGuard lock(GetSettingsLock());
        g_coreSettings.bind_port = busy.port;
    }
    NetLinkPortBinding binding;
    ASSERT_TRUE(binding.BindAll(loopback, SockAddr::MakeAny(true), static_cast<uint16_t>(busy.port + 1)));

    // The port binding listens on the core thread.
    OnCore([&] {
        TcpSocket listener(busy);
        EXPECT_FALSE(listener.Listen(busy, true));
        SyncManager::syncManager->UpdateBindPortError();
    });
    const std::shared_ptr<BaseCoreError> error = SyncManager::syncManager->GetCoreState().GetError(SE_BIND_PORT_BUSY);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->GetMessage().find("tcp " + busy.ToTextWithPort()), std::string::npos) << error->GetMessage();

    // Gone with the core: reports are dropped.
    SyncManager::Destroy();
    EXPECT_EQ(Net::GetCoreLink(), nullptr);
}

}  // namespace
