// The connection's sending rules with a scripted provider behind it: which
// answers are tried again and how often, what is never sent, and the local
// answer when no provider is there.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "cloud/CloudConnection.h"
#include "cloud/s3/S3Requests.h"
#include "util/bencode/JsonSerializer.h"

namespace cloud_connection_test {

// Answers each attempt with the next status of its script (the last one
// repeats); an errno in place of a status is a connection that failed.
class ScriptedS3 final : public CloudProvider<S3Credentials> {
public:
    struct Answer {
        int status = 200;
        int systemError = 0;
    };
    explicit ScriptedS3(std::vector<Answer> script) : script_(std::move(script)) {}

    void Send(CloudRequest& request, const S3Credentials&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const Answer& answer = script_[std::min(sends_, script_.size() - 1)];
        ++sends_;
        request.response.error.http_status = answer.status;
        request.response.error.system_error = answer.systemError;
    }
    size_t Sends() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sends_;
    }

private:
    std::mutex mutex_;
    const std::vector<Answer> script_;
    size_t sends_ = 0;
};

S3Credentials Valid() {
    const BencEntity dict =
        BencJson::FromJson(R"({"region":"r1","bucket":"b","authType":"key","accessID":"a","accessSecret":"s"})");
    return S3Credentials(static_cast<const BencodedDict&>(dict));
}

class CloudConnectionTest : public ::testing::Test {
protected:
    void TearDown() override { CloudProvider<S3Credentials>::Set(nullptr); }
};

TEST_F(CloudConnectionTest, RetriesOnlyWhatMaySucceedLater) {
    struct Case {
        std::vector<ScriptedS3::Answer> script;
        int attempts;
        size_t sends;
        int finalStatus;
    };
    const Case cases[] = {
        {{{200, 0}}, 10, 1, 200},
        {{{403, 0}}, 10, 1, 403},
        {{{404, 0}}, 10, 1, 404},
        {{{429, 0}}, 3, 3, 429},
        {{{503, 0}}, 2, 2, 503},
        {{{0, ECONNRESET}}, 4, 4, 0},
        // A retry that succeeds ends the attempts.
        {{{503, 0}, {500, 0}, {200, 0}}, 5, 3, 200},
        {{{408, 0}, {404, 0}}, 5, 2, 404},
        {{{503, 0}}, 0, 1, 503},
    };
    for (const Case& c : cases) {
        const auto provider = std::make_shared<ScriptedS3>(c.script);
        CloudProvider<S3Credentials>::Set(provider);
        CloudConnection<S3HeadBucketRequest, S3Credentials> connection(Valid());
        connection.SetAttempts(c.attempts);
        const std::shared_ptr<S3HeadBucketRequest> request =
            connection.Request(std::make_shared<S3HeadBucketRequest>());
        EXPECT_EQ(provider->Sends(), c.sends) << c.attempts << " " << c.script.front().status;
        EXPECT_EQ(request->response.error.http_status, c.finalStatus);
        EXPECT_EQ(request->response.IsError(), c.finalStatus != 200);
    }
}

TEST_F(CloudConnectionTest, InvalidCredentialsAndNoProviderSendNothing) {
    const auto provider = std::make_shared<ScriptedS3>(std::vector<ScriptedS3::Answer>{{200, 0}});
    CloudProvider<S3Credentials>::Set(provider);
    S3Credentials invalid = Valid();
    invalid.region.clear();
    CloudConnection<S3HeadBucketRequest, S3Credentials> refused(invalid);
    const auto answered = refused.Request(std::make_shared<S3HeadBucketRequest>());
    EXPECT_EQ(provider->Sends(), 0u);
    EXPECT_EQ(answered->response.error.http_status, 401);
    EXPECT_EQ(answered->response.error.message, "Invalid credentials");

    CloudProvider<S3Credentials>::Set(nullptr);
    CloudConnection<S3HeadBucketRequest, S3Credentials> nowhere(Valid());
    const auto unsent = nowhere.Request(std::make_shared<S3HeadBucketRequest>());
    EXPECT_TRUE(unsent->response.IsError());
    EXPECT_EQ(unsent->response.error.http_status, 0);
    EXPECT_EQ(unsent->response.error.message, "This cloud storage cannot be reached by this agent");
}

}  // namespace cloud_connection_test
