// Kills of the agent keeping the folder in a cloud storage at chosen
// moments; the agents and the judges are CloudKills.h's.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "e2e/CloudKills.h"
#include "e2e/FilesDbWriteLock.h"

namespace e2e {
namespace {

// One file changed by two users while their agents never meet: C's user
// writes it, then A's user, later; B, down meanwhile, stores C's version
// first, from C, and A starts after that. A's version is the newer one,
// and every folder and the storage end with it. B's own write of C's
// version into the object, taken for a change made in the storage, would
// have the time of that write and beat A's version.
TEST_P(CloudFolderKillsTest, AVersionStoredInTheCloudKeepsItsTimeAgainstANewerOne) {
    ASSERT_NO_FATAL_FAILURE(Configure());
    const std::string name = "shared.bin";
    const std::string first = RandomBytes(3000, seed_), second = RandomBytes(5000, seed_ + 1),
                      third = RandomBytes(7000, seed_ + 2);
    ASSERT_TRUE(testsupport::WriteFile(folders_[0] + "/" + name, first));
    for (const std::unique_ptr<Agent>& agent : agents_) ASSERT_TRUE(agent->Start());
    std::string difference;
    ASSERT_TRUE(PollUntil([&] { return (difference = Difference({{name, first}})).empty(); }))
        << Context(difference, {{name, first}}, "");
    // The agent has taken its user's write of bytes in as a version.
    const auto indexed = [&](Agent& agent, const std::string& bytes) {
        return PollUntil([&] {
            for (const std::string& line : LinesWith(agent.LogSinceStart(), "new entry (full state)"))
                if (line.find("\"path\":\"" + name + "\"") != std::string::npos &&
                    line.find("\"size\":" + std::to_string(bytes.size()) + ",") != std::string::npos)
                    return true;
            return false;
        });
    };
    // Versions are ordered by the second they were taken in.
    const auto nextSecond = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); };

    // Step: C's user writes while A and B are down.
    ASSERT_TRUE(agents_[1]->Stop(SIGTERM));
    ASSERT_TRUE(agents_[0]->Stop(SIGTERM));
    ASSERT_TRUE(testsupport::WriteFile(folders_[2] + "/" + name, second));
    ASSERT_TRUE(indexed(*agents_[2], second)) << Tail(agents_[2]->Log(), 30);
    ASSERT_TRUE(agents_[2]->Stop(SIGTERM));
    nextSecond();
    // Step: A's user writes later, A alone up.
    ASSERT_TRUE(agents_[0]->Start());
    ASSERT_TRUE(testsupport::WriteFile(folders_[0] + "/" + name, third));
    ASSERT_TRUE(indexed(*agents_[0], third)) << Tail(agents_[0]->Log(), 30);
    ASSERT_TRUE(agents_[0]->Stop(SIGTERM));
    nextSecond();
    // Step: B stores C's version from C.
    ASSERT_TRUE(agents_[2]->Start());
    ASSERT_TRUE(agents_[1]->Start());
    std::string why;
    ASSERT_TRUE(PollUntil([&] { return StoredBytesMatch({{name, second}}, &why); })) << why;
    // Step: A meets the others and its newer version wins.
    ASSERT_TRUE(agents_[0]->Start());
    EXPECT_TRUE(PollUntil([&] { return (difference = Difference({{name, third}})).empty(); }))
        << Context(difference, {{name, third}}, "");
}

// A's user writes a file anew; B stores the new version in the object and
// is killed before it saves the file's row (its folder's database held
// locked meanwhile, as a long write would). Restarted, B downloads the
// version again into an upload of the object, and keeps the object it
// stored before the kill: found there once the download is in, or taken
// for a change of its own when A's record of the version, with the hash B
// told A, arrives first. The upload the download opened ends, in the
// storage and in B's state file; left open, its record stays until the
// path is downloaded again, and a bucket bills the parts. The file is
// larger than a bucket's part (5 MiB): it goes up in parts there. Of a
// container only B's state file is judged: it keeps a blob's uncommitted
// blocks until its next commit, or a week, and the service has no call
// that ends them sooner.
using CloudUploadEndTest = CloudFolderKillsTest;
TEST_P(CloudUploadEndTest, AVersionStoredBeforeAKillAndFoundAgainLeavesNoUploadOpen) {
    // About 1 MiB/s from each: the download of the version takes seconds.
    ASSERT_NO_FATAL_FAILURE(Configure("\"upload_limit\": 1024,\n  \"rate_limit_local_peers\": true,\n  "));
    const std::string name = "kept.bin";
    const std::string first = RandomBytes(20000, seed_), second = RandomBytes((6u << 20) + 1234, seed_ + 1);
    ASSERT_TRUE(testsupport::WriteFile(folders_[0] + "/" + name, first));
    for (const std::unique_ptr<Agent>& agent : agents_) ASSERT_TRUE(agent->Start());
    std::string difference;
    ASSERT_TRUE(PollUntil([&] { return (difference = Difference({{name, first}})).empty(); }))
        << Context(difference, {{name, first}}, "");

    // The rows B saved by now (the check of a version placed within its
    // second too) are all it has of the file after the kill. C stays down
    // until the end: what it would tell of the new version once it has it
    // (the hash its download checked) makes the restarted B take the object
    // for a change of its own at once, without the download.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(agents_[2]->Stop(SIGTERM));

    // Step: B saves the second version's row, stores the version in the
    // object and is killed before it saves the row again. The download
    // takes seconds: the lock is taken while it runs.
    {
        const size_t mark = agents_[1]->LogSinceStart().size();
        ASSERT_TRUE(testsupport::WriteFile(folders_[0] + "/" + name, second));
        ASSERT_TRUE(PollUntil([&] {
            // The row is saved before the upload begins.
            const std::string log = agents_[1]->LogSinceStart().substr(mark);
            return log.find("/" + name + "]: init multipart upload") != std::string::npos &&
                   log.find("saved files metadata") != std::string::npos;
        })) << Tail(agents_[1]->Log(), 40);
        FilesDbWriteLock lock(agents_[1]->Storage());
        ASSERT_TRUE(lock.Held());
        std::string why;
        ASSERT_FALSE(StoredBytesMatch({{name, second}}, &why)) << "stored before the lock";
        ASSERT_TRUE(PollUntil([&] {
            for (const std::string& line :
                 LinesWith(agents_[1]->LogSinceStart().substr(mark), "Finished post-download-work for entry"))
                if (line.find("/" + name + "\", result: 1") != std::string::npos)
                    return StoredBytesMatch({{name, second}}, &why);
            return false;
        })) << why << Tail(agents_[1]->Log(), 40);
        // The state file, saved once a second while uploads change, no
        // longer records the committed upload.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ASSERT_TRUE(agents_[1]->Stop(SIGKILL));
    }

    // Step: restarted, B keeps its object and ends the download's upload.
    ASSERT_TRUE(agents_[1]->Start());
    // The download's torrent is gone, whichever way B came to keep the
    // object (a listing that finds it first ends the download before any
    // part is sent).
    ASSERT_TRUE(PollUntil([&] {
        for (const std::string& line : LinesWith(agents_[1]->LogSinceStart(), "/" + name + "]: deleted"))
            if (line.find("TF[") != std::string::npos) return true;
        return false;
    })) << Tail(agents_[1]->Log(), 40);
    std::string why;
    EXPECT_TRUE(PollUntil([&] { return NoUploadOpen(&why); })) << why << "\n" << Tail(agents_[1]->Log(), 40);
    ASSERT_TRUE(agents_[2]->Start());
    EXPECT_TRUE(PollUntil([&] { return (difference = Difference({{name, second}})).empty(); }))
        << Context(difference, {{name, second}}, "");
}

INSTANTIATE_TEST_SUITE_P(Stores, CloudFolderKillsTest, ::testing::Values(KillsStore::S3, KillsStore::Azure),
                         KillsStoreName);
INSTANTIATE_TEST_SUITE_P(Stores, CloudUploadEndTest, ::testing::Values(KillsStore::S3, KillsStore::Azure),
                         KillsStoreName);

// Downloads that B drops for good while their upload into the object is
// open: nothing will take that upload up, and it ends, in B's state file
// and in the bucket. A sends slowly, so that the drop comes well before
// the download's end.
class CloudAbandonedUploadTest : public CloudFolderKillsTest {
protected:
    static constexpr char kSlowSending[] = "\"upload_limit\": 512,\n  \"rate_limit_local_peers\": true,\n  ";

    // B has opened the upload of the object at name, after mark in its log.
    bool UploadOpened(const std::string& name, size_t mark) {
        return PollUntil([&] {
            return agents_[1]->LogSinceStart().substr(mark).find("/" + name + "]: initiated upload") !=
                   std::string::npos;
        });
    }
};

// A's user writes a file anew, and while B downloads the version another
// client writes the object: B's listing finds it changed, takes it for the
// storage's newer version and drops the download. Every folder ends with
// the other client's bytes.
TEST_P(CloudAbandonedUploadTest, AnObjectWrittenByAnotherClientWhileItDownloadsLeavesNoUploadOpen) {
    ASSERT_NO_FATAL_FAILURE(Configure(kSlowSending, "\"folder_rescan_interval\": 3,\n  "));
    const std::string name = "changed.bin";
    const std::string first = RandomBytes(20000, seed_), second = RandomBytes((12u << 20) + 1234, seed_ + 1);
    const std::string other = "written by another client " + std::to_string(seed_);
    ASSERT_TRUE(testsupport::WriteFile(folders_[0] + "/" + name, first));
    for (const std::unique_ptr<Agent>& agent : agents_) ASSERT_TRUE(agent->Start());
    std::string difference;
    ASSERT_TRUE(PollUntil([&] { return (difference = Difference({{name, first}})).empty(); }))
        << Context(difference, {{name, first}}, "");

    const size_t mark = agents_[1]->LogSinceStart().size();
    ASSERT_TRUE(testsupport::WriteFile(folders_[0] + "/" + name, second));
    ASSERT_TRUE(UploadOpened(name, mark)) << Tail(agents_[1]->Log(), 40);
    const testsupport::ToolRun put = Tool({"put", prefix_ + "/" + name, other});
    ASSERT_EQ(put.exit, 0) << put.output;

    EXPECT_TRUE(PollUntil([&] { return (difference = Difference({{name, other}})).empty(); }))
        << Context(difference, {{name, other}}, "another client wrote the object during B's download\n");
    std::string why;
    EXPECT_TRUE(PollUntil([&] { return NoUploadOpen(&why); })) << why << "\n" << Tail(agents_[1]->Log(), 40);
}

// B downloads A's new file and A stops meanwhile: the download, left
// without a peer, is unloaded and keeps its upload for a resume. A's user
// deletes the file while A is down, and once A is back B takes the
// deletion: the kept upload ends with it. C stays down, holding nothing,
// so that A is B's only source.
TEST_P(CloudAbandonedUploadTest, ADownloadUnloadedWithoutPeersAndThenDeletedLeavesNoUploadOpen) {
    ASSERT_NO_FATAL_FAILURE(Configure(kSlowSending));
    const std::string name = "deleted.bin", bytes = RandomBytes((12u << 20) + 1234, seed_);
    ASSERT_TRUE(agents_[0]->Start());
    ASSERT_TRUE(agents_[1]->Start());
    ASSERT_TRUE(testsupport::WriteFile(folders_[0] + "/" + name, bytes));
    ASSERT_TRUE(UploadOpened(name, 0)) << Tail(agents_[1]->Log(), 40);
    ASSERT_TRUE(agents_[0]->Stop(SIGTERM));
    ASSERT_TRUE(PollUntil([&] {
        for (const std::string& line : LinesWith(agents_[1]->LogSinceStart(), "for file: unloadable"))
            if (line.find("/" + name + "]") != std::string::npos) return true;
        return false;
    })) << Tail(agents_[1]->Log(), 40);

    ASSERT_EQ(::unlink((folders_[0] + "/" + name).c_str()), 0);
    ASSERT_TRUE(agents_[0]->Start());
    std::string difference;
    EXPECT_TRUE(PollUntil([&] { return (difference = Difference({})).empty(); }))
        << Context(difference, {}, "A stopped during B's download, its user deleted the file\n");
    std::string why;
    EXPECT_TRUE(PollUntil([&] { return NoUploadOpen(&why); })) << why << "\n" << Tail(agents_[1]->Log(), 40);
}

INSTANTIATE_TEST_SUITE_P(Stores, CloudAbandonedUploadTest, ::testing::Values(KillsStore::S3, KillsStore::Azure),
                         KillsStoreName);

// Uploads recorded in B's state file that no download of B's takes up once
// B starts again. B downloads A's new file into an upload of the object; A
// stops meanwhile and B unloads the download, keeping the upload for a
// resume; A's user deletes the file while A is down, and once A is back B
// takes the deletion, which ends the kept upload. C stays down, holding
// nothing, so that A is B's only source.
class CloudUnwantedUploadTest : public CloudAbandonedUploadTest {
protected:
    static constexpr char kName[] = "ended.bin";
    inline static const testsupport::CloudFault kRefused{testsupport::CloudFault::Kind::Status, "DELETE",
                                                         "uploadId=", -1, 403, "AccessDenied"};

    // The download is unloaded, its upload and the records of its parts
    // saved in B's state file.
    void DownloadUnloaded(const std::string& bytes) {
        ASSERT_TRUE(agents_[0]->Start());
        ASSERT_TRUE(agents_[1]->Start());
        ASSERT_TRUE(testsupport::WriteFile(folders_[0] + "/" + kName, bytes));
        ASSERT_TRUE(UploadOpened(kName, 0)) << Tail(agents_[1]->Log(), 40);
        ASSERT_TRUE(PollUntil([&] { return StateFileRecordsParts(); }, std::chrono::seconds(60)))
            << Tail(agents_[1]->Log(), 40);
        ASSERT_TRUE(agents_[0]->Stop(SIGTERM));
        ASSERT_TRUE(PollUntil([&] {
            for (const std::string& line : LinesWith(agents_[1]->LogSinceStart(), "for file: unloadable"))
                if (line.find(std::string("/") + kName + "]") != std::string::npos) return true;
            return false;
        })) << Tail(agents_[1]->Log(), 40);
        ASSERT_TRUE(PollUntil([&] { return StateFilesAnUpload(StateFile()); }));
    }
    // B has taken the deletion A's user made and saved it in its database,
    // after mark in its log. A restarted may first send its record of the
    // file as it stood, with a newer owner time than B's: B drops its
    // download for that one too, and saves it, before the deletion comes.
    bool DeletionSaved(size_t mark) {
        return PollUntil([&] {
            const std::string log = agents_[1]->LogSinceStart().substr(mark);
            const size_t taken = log.find(std::string("/") + kName + "\" has state DELETED");
            return taken != std::string::npos && log.find("saved files metadata", taken) != std::string::npos;
        });
    }
    // The bucket refuses B's end of the kept upload that A's user's deletion
    // no longer wants, and B is killed once it has tried; the bucket serves
    // again afterwards.
    void EndRefusedThenKilled() {
        ASSERT_TRUE(s3->AddFault(kRefused));
        const size_t mark = agents_[1]->LogSinceStart().size();
        ASSERT_EQ(::unlink((folders_[0] + "/" + kName).c_str()), 0);
        ASSERT_TRUE(agents_[0]->Start());
        ASSERT_TRUE(DeletionSaved(mark)) << Tail(agents_[1]->Log(), 40);
        // Kept by the download unloaded, or by the one loaded again once A was
        // back.
        ASSERT_TRUE(PollUntil([&] {
            return agents_[1]->LogSinceStart().substr(mark).find("unable to end the upload") != std::string::npos;
        })) << Tail(agents_[1]->Log(), 40);
        ASSERT_TRUE(agents_[1]->Stop(SIGKILL));
        ASSERT_TRUE(s3->ClearFaults());
    }
    std::string StateFile() { return agents_[1]->Storage() + "/sync.dat"; }
    bool StateFileRecordsParts() {
        const std::string state = testsupport::ReadFile(StateFile());
        return state.find("12:upload_partsd") != std::string::npos;
    }
};

// B ends the upload with the deletion and is killed before its state file
// is saved again: the state file from before the end, held back while B was
// stopped, takes the place of the one B wrote after it. Started again, B
// ends the upload the record names (a bucket no longer knows it) and the
// record goes.
TEST_P(CloudUnwantedUploadTest, AnUploadEndedBeforeAKillTheStateFileStillRecordsEndsAtTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(Configure(kSlowSending));
    ASSERT_NO_FATAL_FAILURE(DownloadUnloaded(RandomBytes((12u << 20) + 1234, seed_)));
    ASSERT_TRUE(agents_[1]->Process()->Signal(SIGSTOP));
    const std::string saved = testsupport::ReadFile(StateFile());
    ASSERT_TRUE(agents_[1]->Process()->Signal(SIGCONT));

    const size_t mark = agents_[1]->LogSinceStart().size();
    ASSERT_EQ(::unlink((folders_[0] + "/" + kName).c_str()), 0);
    ASSERT_TRUE(agents_[0]->Start());
    ASSERT_TRUE(DeletionSaved(mark)) << Tail(agents_[1]->Log(), 40);
    std::string why;
    ASSERT_TRUE(PollUntil([&] { return NoUploadOpen(&why); })) << why << "\n" << Tail(agents_[1]->Log(), 40);
    ASSERT_TRUE(agents_[1]->Stop(SIGKILL));
    ASSERT_TRUE(testsupport::WriteFile(StateFile(), saved, 0600));

    ASSERT_TRUE(agents_[1]->Start());
    EXPECT_TRUE(PollUntil([&] { return NoUploadOpen(&why); })) << why << "\n" << Tail(agents_[1]->Log(), 40);
    std::string difference;
    EXPECT_TRUE(PollUntil([&] { return (difference = Difference({})).empty(); }))
        << Context(difference, {}, "B ended the kept upload with A's deletion, then lost that end's save\n");
}

// A download B keeps to resume: B is killed while it is unloaded, and
// starts again while A is still down, so that no download is loaded when
// the start looks at the recorded uploads. The upload stays, in the storage
// and in the state file; once A is back (and C with it) the download takes
// it up with its parts, not a new one, and the object ends as A's file,
// byte for byte, as does C's copy.
TEST_P(CloudUnwantedUploadTest, ADownloadToResumeKeepsItsUploadThroughARestart) {
    ASSERT_NO_FATAL_FAILURE(Configure(kSlowSending));
    const std::string bytes = RandomBytes((12u << 20) + 1234, seed_);
    ASSERT_NO_FATAL_FAILURE(DownloadUnloaded(bytes));
    ASSERT_TRUE(agents_[1]->Stop(SIGKILL));
    std::string stored;
    if (store_ == KillsStore::S3) stored = Tool({"uploads", ""}).output;

    ASSERT_TRUE(agents_[1]->Start());
    // The start's look at what its downloads leave behind is over.
    ASSERT_TRUE(PollUntil([&] {
        for (const std::string& line : LinesWith(agents_[1]->LogSinceStart(), "CleanTempFilesJob["))
            if (line.find("]: completed") != std::string::npos) return true;
        return false;
    })) << Tail(agents_[1]->Log(), 40);
    // Well past the saves an end would bring.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(StateFilesAnUpload(StateFile())) << Tail(agents_[1]->Log(), 40);
    if (store_ == KillsStore::S3) {
        EXPECT_FALSE(stored.empty());
        EXPECT_EQ(Tool({"uploads", ""}).output, stored);
    }

    ASSERT_TRUE(agents_[0]->Start());
    ASSERT_TRUE(agents_[2]->Start());
    std::string difference;
    EXPECT_TRUE(PollUntil([&] { return (difference = Difference({{kName, bytes}})).empty(); },
                          std::chrono::seconds(120)))
        << Context(difference, {{kName, bytes}}, "B killed while its download waited for A\n");
    const std::string since = agents_[1]->LogSinceStart();
    EXPECT_TRUE(LinesWith(since, std::string("/") + kName + "]: initiated upload").empty()) << Tail(since, 60);
    EXPECT_TRUE(LinesWith(since, "not found in storage").empty()) << Tail(since, 60);
    std::string why;
    EXPECT_TRUE(PollUntil([&] { return NoUploadOpen(&why); })) << why << "\n" << Tail(agents_[1]->Log(), 40);
}

INSTANTIATE_TEST_SUITE_P(Stores, CloudUnwantedUploadTest, ::testing::Values(KillsStore::S3, KillsStore::Azure),
                         KillsStoreName);

// The bucket refuses B's end of the upload that the deletion no longer
// wants, and B is killed: the bucket keeps the upload and B's state file its
// record. Started again with the bucket serving, B ends the upload.
// A container's end sends no request a store could refuse.
using CloudRefusedUploadEndTest = CloudUnwantedUploadTest;
TEST_P(CloudRefusedUploadEndTest, AnUploadWhoseEndTheStoreRefusedEndsAtTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(Configure(kSlowSending));
    ASSERT_NO_FATAL_FAILURE(DownloadUnloaded(RandomBytes((12u << 20) + 1234, seed_)));
    ASSERT_NO_FATAL_FAILURE(EndRefusedThenKilled());
    std::string why;
    ASSERT_FALSE(NoUploadOpen(&why)) << "the upload ended though its end was refused";

    ASSERT_TRUE(agents_[1]->Start());
    EXPECT_TRUE(PollUntil([&] { return NoUploadOpen(&why); })) << why << "\n" << Tail(agents_[1]->Log(), 40);
    std::string difference;
    EXPECT_TRUE(PollUntil([&] { return (difference = Difference({})).empty(); }))
        << Context(difference, {}, "the bucket refused B's end of the kept upload, B was killed\n");
}

// A's user writes a new version of another size while B's download of the
// old one is unloaded, its upload kept for a resume: B ends the kept upload
// and downloads the new version into the object, which ends with the new
// version's bytes, every part of them. The bucket's front holds B's end back
// (the download of the new version gets its first part meanwhile), or
// refuses it (the upload and its record stay). C starts with A. A
// container's end sends no request the front could hold.
class CloudNewVersionUploadTest : public CloudUnwantedUploadTest {
protected:
    // settings: A's, C's and B's; fault: what the front does to B's end.
    void NewVersionWhileTheOldUploadEnds(const std::string& settings, const testsupport::CloudFault& fault) {
        ASSERT_NO_FATAL_FAILURE(Configure(kSlowSending + settings, settings));
        ASSERT_NO_FATAL_FAILURE(DownloadUnloaded(RandomBytes((12u << 20) + 1234, seed_)));
        ASSERT_TRUE(s3->AddFault(fault));
        const std::string bytes = RandomBytes((13u << 20) + 4321, seed_ + 1);
        const size_t mark = agents_[1]->LogSinceStart().size();
        ASSERT_TRUE(testsupport::WriteFile(folders_[0] + "/" + kName, bytes));
        ASSERT_TRUE(agents_[0]->Start());
        ASSERT_TRUE(agents_[2]->Start());
        StoredWhole(bytes, mark, "A's user wrote a new version while B's download was unloaded\n");
    }
    // Every folder and the object end with bytes, and no write of B's
    // download failed under it after mark in B's log.
    void StoredWhole(const std::string& bytes, size_t mark, const std::string& done) {
        std::string difference;
        EXPECT_TRUE(PollUntil([&] { return (difference = Difference({{kName, bytes}})).empty(); },
                              std::chrono::seconds(150)))
            << Context(difference, {{kName, bytes}}, done);
        const std::string since = agents_[1]->LogSinceStart().substr(mark);
        EXPECT_TRUE(LinesWith(since, "The specified upload does not exist").empty()) << Tail(since, 60);
        EXPECT_TRUE(LinesWith(since, std::string("Error downloading file \"") + kName).empty()) << Tail(since, 60);
    }
};

TEST_P(CloudNewVersionUploadTest, ANewVersionDownloadedWhileTheOldUploadsEndIsHeldIsStoredWhole) {
    ASSERT_NO_FATAL_FAILURE(NewVersionWhileTheOldUploadEnds(
        "", testsupport::CloudFault(testsupport::CloudFault::Kind::Delay, "DELETE", "uploadId=", 1, 0, "", 25000)));
    std::string why;
    EXPECT_TRUE(PollUntil([&] { return NoUploadOpen(&why); })) << why << "\n" << Tail(agents_[1]->Log(), 40);
}

TEST_P(CloudNewVersionUploadTest, ANewVersionDownloadedAfterTheOldUploadsEndWasRefusedIsStoredWhole) {
    ASSERT_NO_FATAL_FAILURE(NewVersionWhileTheOldUploadEnds("", kRefused));
}

// Hashes computed in full (lazy indexing off): the new version's download
// checks what it finds in the object's upload before it downloads.
TEST_P(CloudNewVersionUploadTest, ANewVersionHashedInFullAfterTheOldUploadsEndWasRefusedIsStoredWhole) {
    ASSERT_NO_FATAL_FAILURE(NewVersionWhileTheOldUploadEnds("\"lazy_indexing\": false,\n  ", kRefused));
}

// The bucket refuses the end of the kept upload that A's user's deletion no
// longer wants, and B is killed with a state file saved before that end: it
// records the upload and its parts. A's user writes the file anew while B is
// down; started again, B ends the recorded upload, the front holding that
// end back, while it downloads the new version into the object.
TEST_P(CloudNewVersionUploadTest, ANewVersionDownloadedWhileTheStartsEndOfAnOldUploadIsHeldIsStoredWhole) {
    ASSERT_NO_FATAL_FAILURE(Configure(kSlowSending));
    ASSERT_NO_FATAL_FAILURE(DownloadUnloaded(RandomBytes((12u << 20) + 1234, seed_)));
    ASSERT_TRUE(agents_[1]->Process()->Signal(SIGSTOP));
    const std::string saved = testsupport::ReadFile(StateFile());
    ASSERT_TRUE(agents_[1]->Process()->Signal(SIGCONT));
    ASSERT_NO_FATAL_FAILURE(EndRefusedThenKilled());
    ASSERT_TRUE(testsupport::WriteFile(StateFile(), saved, 0600));

    ASSERT_TRUE(s3->AddFault(
        testsupport::CloudFault(testsupport::CloudFault::Kind::Delay, "DELETE", "uploadId=", 1, 0, "", 25000)));
    const std::string bytes = RandomBytes((13u << 20) + 4321, seed_ + 1);
    ASSERT_TRUE(testsupport::WriteFile(folders_[0] + "/" + kName, bytes));
    ASSERT_TRUE(agents_[1]->Start());
    ASSERT_TRUE(agents_[2]->Start());
    StoredWhole(bytes, 0, "B restarted with an old upload recorded, A's user wrote anew\n");
    std::string why;
    EXPECT_TRUE(PollUntil([&] { return NoUploadOpen(&why); })) << why << "\n" << Tail(agents_[1]->Log(), 40);
}

INSTANTIATE_TEST_SUITE_P(Stores, CloudNewVersionUploadTest, ::testing::Values(KillsStore::S3), KillsStoreName);

// The folders hash in full. A's user writes a new version while B's
// download of the old one is unloaded, its upload kept for a resume; B
// takes the new version, begins the end of the kept upload and is killed
// before that end is over: in a bucket while the front holds B's abort
// (which then never reaches the store), in a container (whose end only
// forgets the record) with the state file from before that end put back,
// as a kill before the next save leaves it. Started again, B downloads the
// new version into the object while its state file records the old
// version's upload with its parts, under the same path.
using CloudNewVersionAfterKillTest = CloudNewVersionUploadTest;
TEST_P(CloudNewVersionAfterKillTest, ANewVersionHashedInFullAfterAKillDuringTheOldUploadsEndIsStoredWhole) {
    const std::string full = "\"lazy_indexing\": false,\n  ";
    ASSERT_NO_FATAL_FAILURE(Configure(kSlowSending + full, full));
    ASSERT_NO_FATAL_FAILURE(DownloadUnloaded(RandomBytes((12u << 20) + 1234, seed_)));
    std::string saved;
    if (store_ == KillsStore::S3) {
        ASSERT_TRUE(s3->AddFault(
            testsupport::CloudFault(testsupport::CloudFault::Kind::Delay, "DELETE", "uploadId=", 1, 0, "", 25000)));
    } else {
        ASSERT_TRUE(agents_[1]->Process()->Signal(SIGSTOP));
        saved = testsupport::ReadFile(StateFile());
        ASSERT_TRUE(agents_[1]->Process()->Signal(SIGCONT));
    }
    const std::string bytes = RandomBytes((13u << 20) + 4321, seed_ + 1);
    const size_t mark = agents_[1]->LogSinceStart().size();
    ASSERT_TRUE(testsupport::WriteFile(folders_[0] + "/" + kName, bytes));
    ASSERT_TRUE(agents_[0]->Start());
    ASSERT_TRUE(agents_[2]->Start());
    // B has taken the new version, and in a bucket sent the abort the front
    // holds.
    ASSERT_TRUE(PollUntil([&] {
        const std::string since = agents_[1]->LogSinceStart().substr(mark);
        bool taken = false;
        for (const std::string& line : LinesWith(since, "got file from remote"))
            taken = taken || (line.find(std::string("\"path\":\"") + kName + "\"") != std::string::npos &&
                              line.find("\"size\":" + std::to_string(bytes.size()) + ",") != std::string::npos);
        return taken && (store_ != KillsStore::S3 || !LinesWith(since, std::string("/") + kName + "]: DELETE").empty());
    })) << Tail(agents_[1]->Log(), 40);
    // The new version's record is in the journal.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(agents_[1]->Stop(SIGKILL));
    if (store_ == KillsStore::S3) {
        ASSERT_TRUE(s3->ClearFaults());
    } else {
        ASSERT_TRUE(testsupport::WriteFile(StateFile(), saved, 0600));
    }
    ASSERT_TRUE(StateFileRecordsParts()) << "B's state file lost the old upload's part records";

    ASSERT_TRUE(agents_[1]->Start());
    StoredWhole(bytes, 0, "B was killed while it ended the old version's upload, A's user wrote anew\n");
    std::string why;
    EXPECT_TRUE(PollUntil([&] { return NoUploadOpen(&why); })) << why << "\n" << Tail(agents_[1]->Log(), 40);
}

INSTANTIATE_TEST_SUITE_P(Stores, CloudNewVersionAfterKillTest, ::testing::Values(KillsStore::S3, KillsStore::Azure),
                         KillsStoreName);

INSTANTIATE_TEST_SUITE_P(Stores, CloudRefusedUploadEndTest, ::testing::Values(KillsStore::S3), KillsStoreName);

// The bucket's front holds B's end of an upload a download kept (a slow
// store): once B has sent that end, A's user writes a new file and another
// client writes an object into B's folder (B's own user's change, which B's
// rescan finds). Both reach the bucket, A and C while the end is still
// held; the end is over later and no upload stays open. A container's end
// sends no request the front could hold.
class CloudHeldUploadEndTest : public CloudUnwantedUploadTest {
protected:
    // Well within the agent's HTTP timeout: the held end is answered, once.
    static constexpr int kHoldMs = 60000;
    inline static const testsupport::CloudFault kHeld{testsupport::CloudFault::Kind::Delay, "DELETE", "uploadId=", 1,
                                                     0, "", kHoldMs};
    static constexpr char kRescan[] = "\"folder_rescan_interval\": 3,\n  ";

    // B sent the end after mark in its log, the front its answers after
    // frontMark in its own; every folder ends with expected and the two
    // new files.
    void ChangesStoredWhileTheEndIsHeld(size_t mark, size_t frontMark, FolderContent expected = {}) {
        ASSERT_TRUE(EndSent(mark)) << Tail(agents_[1]->Log(), 40);
        const FolderContent made = {{"after.bin", RandomBytes(3000, seed_ + 2)},
                                    {"other.bin", "written by another client " + std::to_string(seed_)}};
        ASSERT_TRUE(testsupport::WriteFile(folders_[0] + "/after.bin", made.at("after.bin")));
        const testsupport::ToolRun put = Tool({"put", prefix_ + "/other.bin", made.at("other.bin")});
        ASSERT_EQ(put.exit, 0) << put.output;
        std::string why;
        EXPECT_TRUE(PollUntil([&] { return Hold(made, &why); }, std::chrono::seconds(kHoldMs / 1000 + 60)))
            << why << "\n"
            << Context("", made, "A's user and another client wrote while the store held B's end\n");
        std::vector<std::string> answered;
        for (const std::string& line : s3->LogLinesSince(frontMark))
            if (line.rfind("DELETE ", 0) == 0 && line.find("uploadId=") != std::string::npos) answered.push_back(line);
        EXPECT_TRUE(answered.empty()) << "the changes reached every folder only once the store had answered B's end: "
                                      << answered.front() << "\n"
                                      << Tail(agents_[1]->LogSinceStart().substr(mark), 80);
        expected.insert(made.begin(), made.end());
        std::string difference;
        EXPECT_TRUE(PollUntil([&] { return (difference = Difference(expected)).empty(); },
                              std::chrono::seconds(kHoldMs / 1000 + 60)))
            << Context(difference, expected, "the store answered B's end\n");
        EXPECT_TRUE(PollUntil([&] { return NoUploadOpen(&why); })) << why << "\n" << Tail(agents_[1]->Log(), 40);
    }
    // B has sent the end of the upload kept for kName, after mark in its log.
    bool EndSent(size_t mark) {
        return PollUntil([&] {
            return !LinesWith(agents_[1]->LogSinceStart().substr(mark), std::string("/") + kName + "]: DELETE").empty();
        });
    }
    // A's and C's folders and the storage hold these files, whatever else.
    bool Hold(const FolderContent& files, std::string* why) {
        for (int i : {0, 2}) {
            const FolderContent found = FolderContentOf(folders_[i]);
            for (const auto& [name, bytes] : files) {
                const auto it = found.find(name);
                if (it == found.end() || it->second != bytes) {
                    *why = std::string(1, char('A' + i)) + " lacks " + name;
                    return false;
                }
            }
        }
        return StoredBytesMatch(files, why);
    }
};

// A's user deletes the file while A is down; once A is back, B takes the
// deletion and ends the upload its unloaded download kept.
TEST_P(CloudHeldUploadEndTest, ChangesMadeWhileTheEndOfAKeptUploadIsHeldAreStored) {
    ASSERT_NO_FATAL_FAILURE(Configure(kSlowSending, kRescan));
    ASSERT_NO_FATAL_FAILURE(DownloadUnloaded(RandomBytes((12u << 20) + 1234, seed_)));
    ASSERT_TRUE(s3->AddFault(kHeld));
    const size_t mark = agents_[1]->LogSinceStart().size(), frontMark = s3->LogLines().size();
    ASSERT_EQ(::unlink((folders_[0] + "/" + kName).c_str()), 0);
    ASSERT_TRUE(agents_[0]->Start());
    ASSERT_TRUE(agents_[2]->Start());
    ChangesStoredWhileTheEndIsHeld(mark, frontMark);
}

// Another client writes the object while A is down and B's download of A's
// file is unloaded, its torrent gone: B's rescan takes the object for its
// user's new version and ends the upload the download kept. A and C start
// once that end is sent. The new version reaches them once it is over (its
// path is not served while the upload kept under it is being ended).
TEST_P(CloudHeldUploadEndTest, ChangesMadeWhileTheEndOfAnUnloadedDownloadsUploadIsHeldAreStored) {
    ASSERT_NO_FATAL_FAILURE(Configure(kSlowSending, kRescan));
    ASSERT_NO_FATAL_FAILURE(DownloadUnloaded(RandomBytes((12u << 20) + 1234, seed_)));
    ASSERT_TRUE(PollUntil([&] {
        const std::string log = agents_[1]->LogSinceStart();
        const size_t unloaded = log.rfind("/" + std::string(kName) + "]: removing torrent for file: unloadable");
        return unloaded != std::string::npos &&
               log.find("/" + std::string(kName) + "]: deleted", unloaded) != std::string::npos;
    })) << Tail(agents_[1]->Log(), 40);
    ASSERT_TRUE(s3->AddFault(kHeld));
    const size_t mark = agents_[1]->LogSinceStart().size(), frontMark = s3->LogLines().size();
    const std::string replaced = "written over by another client " + std::to_string(seed_);
    const testsupport::ToolRun put = Tool({"put", prefix_ + "/" + kName, replaced});
    ASSERT_EQ(put.exit, 0) << put.output;
    ASSERT_TRUE(EndSent(mark)) << Tail(agents_[1]->Log(), 40);
    ASSERT_TRUE(agents_[0]->Start());
    ASSERT_TRUE(agents_[2]->Start());
    ChangesStoredWhileTheEndIsHeld(mark, frontMark, {{kName, replaced}});
}

// The bucket refused B's end of the kept upload and B was killed: started
// again, B ends the upload its state file records.
TEST_P(CloudHeldUploadEndTest, ChangesMadeWhileTheStartsEndOfARecordedUploadIsHeldAreStored) {
    ASSERT_NO_FATAL_FAILURE(Configure(kSlowSending, kRescan));
    ASSERT_NO_FATAL_FAILURE(DownloadUnloaded(RandomBytes((12u << 20) + 1234, seed_)));
    ASSERT_NO_FATAL_FAILURE(EndRefusedThenKilled());
    ASSERT_TRUE(s3->AddFault(kHeld));
    const size_t frontMark = s3->LogLines().size();
    ASSERT_TRUE(agents_[2]->Start());
    ASSERT_TRUE(agents_[1]->Start());
    ChangesStoredWhileTheEndIsHeld(0, frontMark);
}

INSTANTIATE_TEST_SUITE_P(Stores, CloudHeldUploadEndTest, ::testing::Values(KillsStore::S3), KillsStoreName);


// A's user gives a file a new time, its bytes unchanged, while B is down;
// started, B finds the version's content in the object and writes only the
// new time into the object's metadata, which gives the object a new time
// of the storage's. B is killed a few seconds later, and A's user deletes
// the file while B is down. Restarted, B takes the deletion: the object's
// new time was recorded with the write, and the object is not taken for a
// change made in the storage, newer than the deletion, that would bring
// the file back everywhere. In a bucket B takes such a version without a
// write of the object, the object's time against the row's the same test.
class CloudFolderTimeWriteTest : public CloudFolderKillsTest {};

TEST_P(CloudFolderTimeWriteTest, AFileDeletedWhileTheStorageAgentIsDownAfterATimeChangeStaysDeleted) {
    ASSERT_NO_FATAL_FAILURE(Configure());
    const std::string name = "touched.bin", bytes = RandomBytes(4000, seed_);
    const std::string path = folders_[0] + "/" + name;
    ASSERT_TRUE(testsupport::WriteFile(path, bytes));
    for (const std::unique_ptr<Agent>& agent : agents_) ASSERT_TRUE(agent->Start());
    std::string difference;
    ASSERT_TRUE(PollUntil([&] { return (difference = Difference({{name, bytes}})).empty(); }))
        << Context(difference, {{name, bytes}}, "");

    ASSERT_TRUE(agents_[1]->Stop(SIGTERM));
    const time_t later = ::time(nullptr) + 60;
    const struct timespec times[2] = {{later, 0}, {later, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    // A and C have the version with its hash before B hears of it.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(agents_[1]->Start());
    // B writes the new time into the object's metadata, or only records it
    // when it takes the version without a download.
    ASSERT_TRUE(PollUntil([&] {
        for (const char* taken : {"Written fs meta to file", "taking it without download"})
            for (const std::string& line : LinesWith(agents_[1]->LogSinceStart(), taken))
                if (line.find(name) != std::string::npos) return true;
        return false;
    })) << Tail(agents_[1]->Log(), 40);
    // Well after the saves a step's record gets, well before the periodic one.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(agents_[1]->Stop(SIGKILL));

    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_TRUE(PollUntil([&] { return FolderContentOf(folders_[2]).empty(); }));
    ASSERT_TRUE(agents_[1]->Start());
    ASSERT_TRUE(PollUntil([&] { return (difference = Difference({})).empty(); }))
        << Context(difference, {}, "");
    // Nor does a later look at the storage bring it back.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    difference = Difference({});
    EXPECT_EQ(difference, "") << Context(difference, {}, "");
}

INSTANTIATE_TEST_SUITE_P(Stores, CloudFolderTimeWriteTest, ::testing::Values(KillsStore::S3, KillsStore::Azure),
                         KillsStoreName);

}  // namespace
}  // namespace e2e
