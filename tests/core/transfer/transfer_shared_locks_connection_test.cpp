// "sl" between two folders' transfers over a real message connection: while
// B serves the folder's locks its server takes the message and answers on
// the same connection; with no server the message goes the way of merge
// messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "settings/TransferSettingsRegistry.h"
#include "shared-locks/FolderSharedLocks.h"
#include "core/transfer/SharedLocksLink.h"
#include "core/transfer/TwoFolderTransfers.h"
#include "util/bencode/bencoding.h"

namespace transfer_shared_locks_connection_test {

using twofolders::ProbeCallback;

// {"m": "sl", "c": "locks", "startup_token": 5, "n": {path: {"a": 3, "s": 1}}}
BencodedDict OpenMessage(const std::string& path) {
    BencodedDict message;
    message.InsertCString("m", "sl");
    message.InsertCString("c", "locks");
    message.InsertInt64("startup_token", 5);
    BencodedDict& handle = message.InsertDict("n").InsertDict(std::string(path));
    handle.InsertInt64("a", 3);
    handle.InsertInt64("s", 1);
    return message;
}

class SharedLocksOverConnection : public twofolders::TwoFolderTransfers {
protected:
    void SetUp() override {
        TwoFolderTransfers::SetUp();
        OnCore([] { SetSharedLocksMaker(MakeFolderSharedLocks); });
        StartBoth();
        // The setting the transfer reads; only the list decides who serves.
        OnCore([&] { b_.t->GetRunContext()->settings->Set<bool>(tsid::shared_locks, true); });
    }
    void TearDown() override {
        OnCore([] { SetSharedLocksMaker({}); });
        TwoFolderTransfers::TearDown();
    }

    ProbeCallback& Send(const BencodedDict& message) {
        ProbeCallback* probe = nullptr;
        OnCore([&] { probe = &Probe(a_, {message}); });
        return *probe;
    }
    // The paths B's server holds locks on, under the folder root.
    std::vector<std::string> LockedPaths() {
        return Locked([&] {
            std::vector<std::string> paths;
            const std::shared_ptr<SharedLocksLink> server = b_.t->GetSharedLocksServer();
            if (!server) return paths;
            BencodedDict locks;
            server->GetLocks(locks);
            const BencEntity* root = locks.Get("locks");
            const BencEntity* top =
                root != nullptr && root->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(root)->Get("")
                                                                : nullptr;
            if (top != nullptr)
                for (const auto& [name, value] : top->GetDictMap()) paths.push_back(name);
            return paths;
        });
    }
    // The first message B sent back with "c".
    std::optional<BencodedDict> Reply(ProbeCallback& probe) {
        std::optional<BencodedDict> found;
        WaitTicking([&] {
            return Locked([&] {
                for (const BencodedDict& message : probe.messages)
                    if (!found && message.Get("c") != nullptr) found = message;
                return found.has_value();
            });
        });
        return found;
    }
};

TEST_F(SharedLocksOverConnection, TheServerAnswersOnTheSameConnection) {
    OnCore([&] { b_.t->ApplySharedLocksServerPeer(b_.own.ToBase32()); });
    ASSERT_TRUE(Locked([&] { return b_.t->GetSharedLocksServer() != nullptr; }));

    ProbeCallback& probe = Send(OpenMessage("doc.txt"));
    const std::optional<BencodedDict> reply = Reply(probe);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->GetStringCopy("c"), "locks");
    EXPECT_EQ(reply->Get("rejected"), nullptr);
    EXPECT_NE(reply->Get("server_startup_token"), nullptr);
    Locked([&] { EXPECT_FALSE(probe.ended) << "the connection stays for the next message"; });
    EXPECT_EQ(LockedPaths(), std::vector<std::string>{"doc.txt"});
    EXPECT_FALSE(lines_.Contains("ConcurrentMergeController"));

    // A malformed one is answered too, and the server keeps its locks.
    ProbeCallback& refused = Send(OpenMessage(".."));
    const std::optional<BencodedDict> error = Reply(refused);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->GetStringCopy("c"), "error");
    EXPECT_EQ(LockedPaths(), std::vector<std::string>{"doc.txt"});
}

TEST_F(SharedLocksOverConnection, WithoutAServerItIsAMergeMessage) {
    const struct {
        const char* name;
        std::string list;
    } cases[] = {
        {"another agent serves the locks", a_.own.ToBase32()},
        {"no list", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OnCore([&] {
            // A server made for the last list goes with the new one.
            b_.t->ApplySharedLocksServerPeer(b_.own.ToBase32());
            EXPECT_NE(b_.t->GetSharedLocksServer(), nullptr);
            b_.t->ApplySharedLocksServerPeer(c.list);
        });
        ASSERT_TRUE(Locked([&] { return b_.t->GetSharedLocksServer() == nullptr; }));
        lines_.Clear();

        ProbeCallback& probe = Send(OpenMessage("doc.txt"));
        EXPECT_TRUE(WaitTicking([&] { return lines_.Contains("has started merge request"); }));
        EXPECT_TRUE(WaitSettled());
        Locked([&] {
            for (const BencodedDict& message : probe.messages)
                EXPECT_NE(message.GetStringCopy("c"), "locks") << "no server answered";
        });
    }
}

}  // namespace transfer_shared_locks_connection_test
