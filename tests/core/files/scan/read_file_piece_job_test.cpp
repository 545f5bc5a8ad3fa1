// Reading a file chunk by chunk through the real core's disk pool and
// worker pool: offsets and lengths of the chunks, their digests, the end of
// the chain, and what the caller hears when the file shrinks or cannot be
// opened.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/files/scan/ReadFilePieceJob.h"
#include "core/RealFolderFixture.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "fs/DiskBuffer.h"
#include "logging/LogTestLines.h"

namespace {

constexpr uint64_t kPieceMiB = 1024 * 1024;

struct PieceCall {
    uint64_t offset;
    uint64_t length;
    ByteVector digest;
    int32_t systemError;
};

class ReadFilePieceTest : public realfolder::RealFolderFixture<> {
protected:
    // Queues the chain; answer decides after each chunk (core thread).
    void Read(const std::string& path, uint64_t chunk, std::function<bool(const PieceCall&)> answer) {
        CoreLockGuard lock;
        auto job = std::make_unique<ReadFilePieceJob>(
            path, chunk,
            [this, answer](unsigned long long offset, std::shared_ptr<DiskBuffer> buffer, const ByteVector& digest,
                           const ErrorInfo& error) {
                calls_.push_back({offset, buffer ? buffer->GetSpanSize() : 0, digest, error.system_error});
                return answer(calls_.back());
            },
            fc_.get());
        ReadFilePieceJob::Queue(fc_.get(), std::move(job));
    }
    bool Calls(size_t n) {
        const bool done = WaitTicking([&] {
            CoreLockGuard lock;
            return calls_.size() >= n && fc_->IsIdle();
        });
        // What the jobs logged, for a chain that never ended.
        if (!done) ADD_FAILURE() << Locked([&] { return fc_->GetJobCountsText(); }) << " calls " << calls_.size();
        if (!done)
            for (const std::string& line : TakeNewLogTexts())
                if (line.find("job") != std::string::npos || line.find("Job") != std::string::npos)
                    ADD_FAILURE() << line;
        return done;
    }
    ByteVector Digest(const std::string& bytes) const {
        std::unique_ptr<BaseHash> hash = key_->hashProvider->NewPieceHash();
        hash->Update(bytes.data(), bytes.size());
        ByteVector out(hash->DigestSize(), 0);
        hash->Final(out.data(), out.size());
        return out;
    }
    // Descriptors of this process open on the path.
    static bool IsOpen(const std::string& path) {
        const std::string target = std::filesystem::canonical(path).string();
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(fd.path(), ec).string() == target) return true;
        }
        return false;
    }

    std::vector<PieceCall> calls_;
};

TEST_F(ReadFilePieceTest, TenMiBInFourMiBChunks) {
    std::string data(10 * kPieceMiB, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    Write(Full("big.bin"), data);
    Start();
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    Read(Full("big.bin"), 4 * kPieceMiB, [](const PieceCall&) { return true; });
    ASSERT_TRUE(Calls(3));
    CoreLockGuard lock;
    ASSERT_EQ(calls_.size(), 3u);
    const uint64_t offsets[] = {0, 4 * kPieceMiB, 8 * kPieceMiB};
    const uint64_t lengths[] = {4 * kPieceMiB, 4 * kPieceMiB, 2 * kPieceMiB};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(calls_[i].offset, offsets[i]);
        EXPECT_EQ(calls_[i].length, lengths[i]);
        EXPECT_EQ(calls_[i].systemError, 0);
        EXPECT_EQ(calls_[i].digest, Digest(data.substr(offsets[i], lengths[i]))) << i;
    }
}

TEST_F(ReadFilePieceTest, FailuresReachTheCallerOnce) {
    Write(Full("shrinks.bin"), std::string(3 * kPieceMiB, 's'));
    Write(Full("stop.bin"), std::string(3 * kPieceMiB, 't'));
    Start();
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));

    // Truncated after the first chunk: the second comes up short.
    Read(Full("shrinks.bin"), kPieceMiB, [this](const PieceCall& call) {
        if (call.offset == 0) std::filesystem::resize_file(Full("shrinks.bin"), kPieceMiB + 10);
        return true;
    });
    ASSERT_TRUE(Calls(2));
    {
        CoreLockGuard lock;
        ASSERT_EQ(calls_.size(), 2u);
        EXPECT_EQ(calls_[0].systemError, 0);
        EXPECT_EQ(calls_[1].offset, kPieceMiB);
        EXPECT_EQ(calls_[1].systemError, ENOENT);
        EXPECT_TRUE(calls_[1].digest.empty());
        calls_.clear();
    }

    // A file that cannot be opened: one call, no digest.
    Read(Full("missing.bin"), kPieceMiB, [](const PieceCall&) { return true; });
    ASSERT_TRUE(Calls(1));
    {
        CoreLockGuard lock;
        ASSERT_EQ(calls_.size(), 1u);
        EXPECT_EQ(calls_[0].systemError, ENOENT);
        EXPECT_TRUE(calls_[0].digest.empty());
        calls_.clear();
    }

    // The caller stops after the first chunk: no further chunk, file closed.
    Read(Full("stop.bin"), kPieceMiB, [](const PieceCall&) { return false; });
    ASSERT_TRUE(Calls(1));
    CoreLockGuard lock;
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_FALSE(calls_[0].digest.empty());
    EXPECT_FALSE(IsOpen(Full("stop.bin")));
}

// The file's folder was swapped for a link out of the folder after its path
// was taken: the read fails and nothing of the file outside is served.
TEST_F(ReadFilePieceTest, AFolderSwappedForALinkIsNeverReadThrough) {
    std::filesystem::create_directories(Full("sub"));
    std::filesystem::create_directories(dir_ / "outside");
    Write(Full("sub/f.bin"), std::string(kPieceMiB, 'i'));
    Write(dir_ / "outside/f.bin", std::string(kPieceMiB, 'o'));
    Start();
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    std::filesystem::rename(Full("sub"), Full("sub.moved"));
    std::filesystem::create_directory_symlink(dir_ / "outside", Full("sub"));
    Read(Full("sub/f.bin"), kPieceMiB, [](const PieceCall&) { return true; });
    ASSERT_TRUE(Calls(1));
    CoreLockGuard lock;
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_TRUE(calls_[0].systemError == ELOOP || calls_[0].systemError == ENOTDIR) << calls_[0].systemError;
    EXPECT_NE(calls_[0].digest, Digest(std::string(kPieceMiB, 'o')));
    EXPECT_TRUE(calls_[0].digest.empty());
}

}  // namespace
