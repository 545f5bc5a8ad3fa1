// The log and desktop reports: the report text of "feedback.txt", the log
// archives an interval selects, a desktop report without logs, and the
// folder lists that go only with the logs, one record per tree entry.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FeedbackFixture.h"
#include "settings/GlobalSettingsValues.h"
#include "crypto/SyncSecret.h"
#include "feedback/AgentFeedback.h"
#include "feedback/LogFeedback.h"
#include "fs/SyncFileEntry.h"
#include "gui/webui/JsApiFeedback.h"
#include "gui/webui/SyncJSApi.h"
#include "fs/SyncFileEntryIterators.h"
#include "core/files/controller/SyncFilesController.h"
#include "logging/DebugOptions.h"
#include "support/ZipReader.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/BencRender.h"
#include "util/path/PathVector.h"
#include "util/string/strfmt.h"

namespace feedback_logs_test {

using feedbacktest::FeedbackFixture;
using feedbacktest::Has;
using feedbacktest::Target;

// The lines of a text split at "\r\n", the last one without an end.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    // Stepping by 2 skips the separator itself, so "a\r\n\r\nb" gives "a", "" and "b". Empty lines
    // keep their place, which the checks on fixed positions below rely on.
    for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    // Runs even when nothing is left: "" gives one empty string, so the result has at least one
    // element and back() is valid.
    lines.push_back(text.substr(at));
    return lines;
}

TEST(FeedbackReportText, AnonymousAndNamedReportsWithStatisticsOffAndOn) {
    const uint8_t saved = g_coreSettings.send_statistics;
    g_coreSettings.send_statistics = 0;
    // The empty email is what makes this report anonymous; no flag is passed for it. The final
    // true stands for the logs and comes out as "Sendlog: Yes".
    const std::vector<std::string> anonymous = Lines(SyncFeedback::MakeReportText("", "Crash", "it broke", true));
    ASSERT_GE(anonymous.size(), 14u);
    EXPECT_EQ(anonymous[0], "Email: ");
    EXPECT_EQ(anonymous[3], "Sendlog: Yes");
    EXPECT_EQ(anonymous[4], "Anonimous: Yes");
    EXPECT_EQ(anonymous[6], "Product: JQV");
    EXPECT_EQ(anonymous[9], "Issue: Crash");
    // The heading after an empty line, the one statistics line, then the text.
    EXPECT_EQ(anonymous[10], "");
    EXPECT_EQ(anonymous[11], "Params:");
    EXPECT_EQ(anonymous[12], "\tsend_statistics = false");
    EXPECT_EQ(anonymous[13], "");
    EXPECT_EQ(anonymous[14], "Feedback:");
    EXPECT_EQ(anonymous.back(), "it broke");
    // With an empty issue the tail is matched as one string, so this check does not depend on how
    // many lines come before "Params:".
    EXPECT_TRUE(Has(SyncFeedback::MakeReportText("", "", "x", false),
                    "Params:\r\n\tsend_statistics = false\r\n\r\nFeedback:\r\nx"));

    g_coreSettings.send_statistics = 1;
    const std::vector<std::string> named = Lines(SyncFeedback::MakeReportText("me@example.org", "", "", false));
    // Put back once the text is made, since the settings are global and the expectations below
    // read only the finished lines.
    g_coreSettings.send_statistics = saved;
    EXPECT_EQ(named[0], "Email: me@example.org");
    EXPECT_EQ(named[3], "Sendlog: No");
    EXPECT_EQ(named[4], "Anonimous: No");
    // The parameters in byte-wise key order.
    EXPECT_EQ(named[12].rfind("cc = ", 0), 0u) << named[12];
    EXPECT_EQ(named[13].rfind("cid = ", 0), 0u) << named[13];
    // Statistics on means two parameters, at 12 and 13, so the closing empty line moves from 13 to
    // 14.
    EXPECT_EQ(named[14], "");
}

TEST(FeedbackLogArchives, TheIntervalSelectsUpToTheFirstArchiveAfterItsEnd) {
    // Pairs of time and name in rising order. The last one, at 500, lies past the limits used
    // below and must not be selected.
    const std::vector<std::pair<int64_t, std::string>> archives = {
        {100, "a"}, {200, "b"}, {300, "c"}, {400, "d"}, {500, "after"}};
    struct Case {
        // The limit is the time of the rotation's own archive; a 0 in from or to leaves that end
        // of the interval open.
        int64_t limit, from, to;
        std::vector<std::string> selected;
    };
    // For {400, 150, 250}, 100 is before the start and dropped, 200 is taken, and 300 is the first
    // past 250, so it is taken and ends the list. For {450, 450, 0}, 400 is before the start and
    // 500 past the limit, which leaves nothing. For the reversed {400, 300, 100}, 300 is the first
    // from the start and already past the end, so it stands alone.
    const std::vector<Case> cases = {
        // Open at both ends: all up to the rotation's own archive.
        {400, 0, 0, {"a", "b", "c", "d"}},
        // An end between two archives: the later one is the last.
        {400, 0, 250, {"a", "b", "c"}},
        // An end on an archive's time: the next one still.
        {400, 0, 300, {"a", "b", "c", "d"}},
        {400, 150, 250, {"b", "c"}},
        {400, 200, 0, {"b", "c", "d"}},
        // Made after the rotation: never.
        {450, 0, 0, {"a", "b", "c", "d"}},
        {450, 450, 0, {}},
        // Reversed: the first archive from the start only.
        {400, 300, 100, {"c"}},
    };
    for (const Case& c : cases) {
        // Names the case in a failure message; the check below does not stop the loop, so the
        // other cases still run.
        SCOPED_TRACE(StrFormat("limit %Ld from %Ld to %Ld", c.limit, c.from, c.to));
        EXPECT_EQ(SelectLogArchives(archives, c.limit, c.from, c.to), c.selected);
    }
}

// Adds to the fixture folders on disk with their trees loaded, the debug option that sends reports
// to the test server, and the unpacking of what the server received.
class FeedbackLogsTest : public FeedbackFixture {
protected:
    void TearDown() override {
        // An address set by a test is cleared here so that it does not carry over to the next
        // test. A test that set none leaves the options untouched.
        if (!updateServer_.empty()) SetUpdateServer("");
        FeedbackFixture::TearDown();
    }
    // A failed ASSERT returns from this function only, not from the test, so callers wrap the call
    // in ASSERT_NO_FATAL_FAILURE to stop as well.
    void SetUpdateServer(const std::string& url) {
        updateServer_ = url;
        DebugOptions* options = GetDebugOptions();
        // The current log and features masks are written back into the JSON next to the new
        // address, so that parsing it changes the address and hands the masks in as they were.
        const std::string json = StrFormat(R"({"update_server":"%s","log_mask":"%X","features_mask":"%X"})",
                                           url.c_str(), options->GetLogMask(), options->GetFeaturesMask());
        ASSERT_TRUE(options->Parse(json));
    }
    // A folder with the files, its tree loaded with every one of them.
    BaseTransfer* AddFolder(const std::string& name, const std::vector<std::string>& files) {
        const std::string dir = files_.path() + "/" + name;
        // "sub" is the one subfolder made, so a name in files may be plain or start with "sub/";
        // any other folder would leave the file unwritten.
        std::filesystem::create_directories(dir + "/sub");
        std::ofstream(dir + "/sub/.keep") << "";
        // Each file holds its own relative name. The temporary streams close at the end of their
        // statement, so the contents are on disk before the folder is added.
        for (const std::string& file : files) std::ofstream(dir + "/" + file) << file;
        // AddFolder gives back only an error code, so the new folder is looked up by its path. The
        // return type is spelled out because the two returns, a pointer and nullptr, would not
        // deduce to one type.
        BaseTransfer* folder = Locked([&]() -> BaseTransfer* {
            std::string error;
            EXPECT_EQ(core_->AddFolder(dir, GenerateSyncSecret(), false, true, &error), SE_NO_ERROR) << error;
            for (BaseTransfer* transfer : core_->GetFolders())
                if (transfer->GetPath() == dir) return transfer;
            return nullptr;
        });
        EXPECT_NE(folder, nullptr);
        // Every file in the tree.
        EXPECT_TRUE(WaitWhileCoreTicks([&] {
            // The lock is taken anew for each check and let go in between. A controller that does
            // not exist yet counts as "not loaded" and the wait goes on.
            return Locked([&] {
                const std::shared_ptr<SyncFilesController> controller = folder->GetFilesController();
                if (!controller) return false;
                for (const std::string& file : files)
                    if (controller->FindEntry(PathVectorT<std::string>(file, '/')) == nullptr) return false;
                return true;
            });
        }));
        return folder;
    }
    // Walks the tree with the same iterator as Records, so the count and the records cover the
    // same entries. Without a controller or a root the count is 0.
    static size_t TreeCount(BaseTransfer* folder) {
        const std::shared_ptr<SyncFilesController> controller = folder->GetFilesController();
        SyncFileEntry* root = controller ? controller->GetRootEntry() : nullptr;
        size_t n = 0;
        if (root != nullptr)
            for (SyncFileEntry::d_iterator it(root); it != SyncFileEntry::d_end(); ++it) ++n;
        return n;
    }
    // The records follow each other in iterator order with no separator or count, because the
    // result is compared byte for byte with a received "files.bin". Needs a folder whose
    // controller exists, as AddFolder waits for.
    static std::string Records(BaseTransfer* folder) {
        std::string out;
        ByteVector record;
        for (SyncFileEntry::d_iterator it(folder->GetFilesController()->GetRootEntry()); it != SyncFileEntry::d_end();
             ++it) {
            (*it)->WriteBinary(record);
            out.append(reinterpret_cast<const char*>(record.data()), record.size());
        }
        return out;
    }
    // ReadZip takes a path, so the body is first written to a file. Each call uses the same file
    // name, and the entries are read before the next call replaces it.
    std::vector<testsupport::ZipEntry> Unzipped(const HttpTestServer::Request& request) {
        const std::string copy = files_.path() + "/received.zip";
        EXPECT_TRUE(testsupport::WriteFile(copy, request.body));
        return testsupport::ReadZip(copy);
    }

    // The address last set, empty when there is none; TearDown decides by it whether there is
    // something to clear.
    std::string updateServer_;
};

TEST_F(FeedbackLogsTest, ADesktopReportWithoutLogsSendsTheFeedbackTextOnly) {
    // With a folder present, the empty folder lists below follow from the missing logs and not
    // from a lack of folders.
    AddFolder("one", {"a.txt"});
    ASSERT_NO_FATAL_FAILURE(SetUpdateServer(server_.Url("")));
    const std::shared_ptr<SyncFeedback> report = Locked([&] {
        // An email is passed although the report is anonymous (the true), so that the empty
        // "Email: " line below shows it was dropped.
        return manager_->CreateSyncFeedback("me@example.org", "Other", "hello", false, true, {});
    });
    // Without the logs no folder list is made at all.
    EXPECT_TRUE(report->GetFolderLists().empty());
    ASSERT_TRUE(WaitFinished(report));
    EXPECT_EQ(report->GetState(), BaseFeedback::State::Done);
    const std::vector<HttpTestServer::Request> received = server_.Received();
    ASSERT_EQ(received.size(), 1u);
    const std::string target = Target(received[0]);
    EXPECT_EQ(target.rfind("/feedback2.php?v=", 0), 0u) << target;
    EXPECT_TRUE(Has(target, "&type=1&")) << target;
    EXPECT_TRUE(Has(target, StrFormat("&file_name=%Lu.fbc&", report->GetReportId()))) << target;
    EXPECT_FALSE(Has(target, "token=")) << target;
    const std::vector<testsupport::ZipEntry> entries = Unzipped(received[0]);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "feedback.txt");
    // Anonymous: the email left out.
    EXPECT_EQ(entries[0].content.rfind("Email: \r\n", 0), 0u);
    EXPECT_EQ(entries[0].content, report->GetReportText());
}

// The desktop page's "sendfeedback" reaches the manager the commands are
// handed: "anonymousstr" as a number leaves the email out.
TEST_F(FeedbackLogsTest, TheDesktopCommandSetSendsTheUsersReport) {
    ASSERT_NO_FATAL_FAILURE(SetUpdateServer(server_.Url("")));
    // The commands get a plain pointer to the fixture's manager, which is why it is taken back at
    // the end of the test.
    SetJsApiFeedbackManager(manager_.get());
    const uint8_t savedTerms = g_coreSettings.is_firstrun_window_shown;
    g_coreSettings.is_firstrun_window_shown = 1;
    SyncJSApi api;
    BencodedDict missing;
    missing.InsertCString("feedback", "hello");
    BencodedDict refused;
    // No email: the call is answered with an error that names the parameter, and no report comes
    // of it.
    api.Call("sendfeedback", missing, refused, SyncApiActionSource::DesktopUI);
    EXPECT_EQ(BencToJson(refused), R"({"error":"'email' parameter is required","status":500})");
    BencodedDict request;
    request.InsertCString("email", "me@example.org");
    request.InsertCString("feedback", "hello from the page");
    request.InsertCString("issue", "Other");
    request.InsertInt64("anonymousstr", 1);
    BencodedDict reply;
    api.Call("sendfeedback", request, reply, SyncApiActionSource::DesktopUI);
    EXPECT_EQ(BencToJson(reply), R"({"status":200})");
    g_coreSettings.is_firstrun_window_shown = savedTerms;
    // The command hands back no report to wait for, so the test waits for the request to arrive at
    // the server.
    ASSERT_TRUE(WaitRequests(1));
    const std::vector<HttpTestServer::Request> received = server_.Received();
    // Exactly one request also shows that the refused call sent nothing.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(Target(received[0]).rfind("/feedback2.php?v=", 0), 0u) << received[0].head;
    const std::vector<testsupport::ZipEntry> entries = Unzipped(received[0]);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].content.rfind("Email: \r\n", 0), 0u) << entries[0].content;
    EXPECT_TRUE(Has(entries[0].content, "hello from the page")) << entries[0].content;
    SetJsApiFeedbackManager(nullptr);
}

TEST_F(FeedbackLogsTest, WithLogsEachFolderSendsFilesBinWithOneRecordPerTreeEntry) {
    BaseTransfer* one = AddFolder("one", {"a.txt", "sub/b.txt"});
    BaseTransfer* two = AddFolder("two", {"c.txt"});
    ASSERT_NO_FATAL_FAILURE(SetUpdateServer(server_.Url("")));
    // Folder id to the number of tree entries and their joined records.
    std::map<uint64_t, std::pair<size_t, std::string>> expected;
    const std::shared_ptr<SyncFeedback> report = Locked([&] {
        // Taken in the same locked call that makes the report, so the tree cannot change between
        // the expected values and the lists.
        for (BaseTransfer* folder : {one, two}) expected[folder->GetId()] = {TreeCount(folder), Records(folder)};
        return manager_->CreateSyncFeedback("", "", "logs", true, false, {});
    });
    ASSERT_EQ(report->GetFolderLists().size(), 2u);
    for (const auto& [path, list] : report->GetFolderLists()) {
        const std::string name = path.substr(path.rfind('/') + 1);
        // The list's file name starts with the folder id: a name starting "42." gives 42.
        const uint64_t id = std::stoull(name.substr(0, name.find('.')));
        // Checked first, since expected[id] would add an empty entry for an unknown id and compare
        // against that.
        ASSERT_EQ(expected.count(id), 1u) << name;
        EXPECT_EQ(list.count, expected[id].first);
    }
    ASSERT_TRUE(WaitFinished(report));
    // The tests run without a log folder: the text and the two lists.
    const std::vector<std::string> lines = FeedbackLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "FEEDBACK: log folder is not set"), lines.end());
    const std::vector<HttpTestServer::Request> received = server_.Received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_TRUE(Has(Target(received[0]), ".fbc&"));
    for (size_t i = 1; i < received.size(); ++i) {
        const std::string target = Target(received[i]);
        // 11 is the length of "&file_name="; the value runs from there to the next "&".
        const size_t at = target.find("&file_name=") + 11;
        const std::string name = target.substr(at, target.find('&', at) - at);
        ASSERT_TRUE(Has(name, ".report")) << target;
        const std::vector<testsupport::ZipEntry> entries = Unzipped(received[i]);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].name, "files.bin");
        // Looked up by the id in the name, so the two lists may arrive in either order.
        EXPECT_EQ(entries[0].content, expected[std::stoull(name.substr(0, name.find('.')))].second);
        // Sent lists are removed from the storage folder.
        EXPECT_FALSE(testsupport::Exists(storage_.path() + "/" + name));
    }
    EXPECT_EQ(report->GetState(), BaseFeedback::State::Done);
}

TEST_F(FeedbackLogsTest, ExtraFilesGoZippedUnlessTheyAreZipArchivesAndMissingOnesAreLeftOut) {
    ASSERT_NO_FATAL_FAILURE(SetUpdateServer(server_.Url("")));
    const std::string note = files_.path() + "/note.txt";
    const std::string archive = files_.path() + "/kept.zip";
    ASSERT_TRUE(testsupport::WriteFile(note, "a note"));
    // The content is no zip on purpose: going out as "kept.zip" shows that the name decides, not
    // the bytes.
    ASSERT_TRUE(testsupport::WriteFile(archive, "not really a zip"));
    const std::shared_ptr<SyncFeedback> report = Locked([&] {
        return manager_->CreateSyncFeedback("", "", "", false, true,
                                            {note, "", files_.path() + "/missing.txt", archive});
    });
    ASSERT_TRUE(WaitFinished(report));
    std::vector<std::string> names;
    for (const HttpTestServer::Request& request : server_.Received()) {
        const std::string target = Target(request);
        const size_t at = target.find("&file_name=") + 11;
        names.push_back(target.substr(at, target.find('&', at) - at));
    }
    // The report text comes first, then the extra files in the order given. The empty path and the
    // missing file lead to no request.
    EXPECT_EQ(names, (std::vector<std::string>{StrFormat("%Lu.fbc", report->GetReportId()), "feedback_note.txt.zip",
                                               "kept.zip"}));
    // Given ".zip" files stay; the made archive goes.
    EXPECT_TRUE(testsupport::Exists(archive));
    EXPECT_FALSE(testsupport::Exists(storage_.path() + "/feedback_note.txt.zip"));
}

}  // namespace feedback_logs_test
