#pragma once
// What the error-object tests share: the core's cached clocks set for one
// test and restored after it, and the non-fatal assertions reported
// meanwhile.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogClass.h"
#include "logging/LogTestLines.h"
#include "util/time/CoreClock.h"

class ErrorObjectFixture : public ::testing::Test {
protected:
    static constexpr int64_t kSteadyStart = 1000000;
    static constexpr int64_t kWallStart = 1700000000;

    void SetUp() override {
        savedSteady_ = CoreNow.load();
        savedWall_ = CoreWallNow.load();
        CoreNow = kSteadyStart;
        CoreWallNow = kWallStart;
        // Assertions are written only while the log has an output.
        CreateDebugOptions();
        LogOutputSpec toStderr;
        toStderr.mode = kLogOutputStderr;
        ASSERT_TRUE(OpenLogOutput(toStderr));
        TakeNewLogTexts();
    }
    void TearDown() override {
        CloseLogOutput();
        CoreNow = savedSteady_;
        CoreWallNow = savedWall_;
    }

    // The "assert failed" lines logged since the last call.
    static std::vector<std::string> TakeAsserts() {
        std::vector<std::string> out;
        for (std::string& line : TakeNewLogTexts())
            if (line.rfind("assert failed ", 0) == 0) out.push_back(line);
        return out;
    }

private:
    int64_t savedSteady_ = 0;
    int64_t savedWall_ = 0;
};
