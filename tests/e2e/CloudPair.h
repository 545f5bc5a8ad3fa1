#pragma once
// Agent A with its folder on disk and agent B with its folder in a cloud
// storage, on two free loopback ports and one folder secret, and the
// folder the test's storage tools run in. The storage server is the
// test's own.
//
// Threads: the test thread owns everything here.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"
#include "support/TestFiles.h"

namespace e2e {

class CloudPairTest : public ::testing::Test {
protected:
    explicit CloudPairTest(const std::string& name) : name_(name), root_(name + "-") {}

    // The tools' folder, before the server starts (a server's set-up may
    // run the tools).
    void MakeToolFolder() {
        ASSERT_FALSE(root_.path().empty());
        tool_ = root_ / "tool";
        ::mkdir(tool_.c_str(), 0700);
    }
    // The ports, the agents (name-A, name-B) and the secret.
    void MakeAgents() {
        testsupport::HeldLoopbackPort heldA, heldB;
        ASSERT_NE(heldA.port(), 0);
        ASSERT_NE(heldB.port(), 0);
        portA_ = heldA.port();
        portB_ = heldB.port();
        folderA_ = root_ / "A";
        a_ = std::make_unique<Agent>(name_ + "-A", root_ / "home-A");
        b_ = std::make_unique<Agent>(name_ + "-B", root_ / "home-B");
        std::mt19937 random(std::random_device{}());
        secret_ = RandomSecret(random);
    }
    void TearDown() override {
        for (Agent* agent : {a_.get(), b_.get()}) {
            if (agent != nullptr && agent->Process() != nullptr && agent->Process()->Running()) {
                EXPECT_TRUE(agent->Stop(SIGTERM));
            }
        }
    }

    const std::string name_;
    std::string failure_;
    testsupport::TempDir root_;
    std::string folderA_, tool_, secret_;
    uint16_t portA_ = 0, portB_ = 0;
    std::unique_ptr<Agent> a_, b_;
};

}  // namespace e2e
