/*
 * Runs two agent processes against each other on loopback and checks that their shared folders end
 * up alike. An Agent writes a JSON configuration, launches the process with it and later stops it,
 * while the fixture picks the ports, paths and secrets for a pair. Configure has to come before
 * Launch, and WaitStarted and Stop need a launched process. Results are judged from outside:
 * folder trees are read into sorted maps and compared, and logs, stored data and the local API are
 * read as text. Waiting for a condition goes through one polling loop with a deadline, so a
 * scenario fails with a message instead of hanging.
 */
#include "e2e/TwoAgents.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "support/CurlReply.h"
#include "support/ToolRun.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"

namespace e2e {

namespace {

constexpr auto kTwoAgentsStopDeadline = std::chrono::seconds(20);

// Depth-first walk that keys each item by its path relative to root, so trees of two different
// roots can be compared directly. relative is empty only for the root itself.
void ReadTreeInto(const std::string& root, const std::string& relative, bool withContents, Tree& out) {
    const std::string folder = relative.empty() ? root : root + "/" + relative;
    for (const std::string& name : testsupport::ListDir(folder)) {
        // Only the service folder directly below root is skipped; a folder named ".sync" deeper
        // down is an ordinary item and gets listed.
        if (relative.empty() && name == ".sync") continue;
        const std::string path = relative.empty() ? name : relative + "/" + name;
        const struct stat st = testsupport::Lstat(root + "/" + path);
        TreeItem item;
        item.directory = S_ISDIR(st.st_mode);
        // Folders keep size and mtime at 0, so CompareTrees never reports a folder whose own size
        // or time differs between the two sides.
        if (!item.directory) {
            item.size = uint64_t(st.st_size);
            item.mtime = int64_t(st.st_mtim.tv_sec);
            if (withContents) item.content = testsupport::ReadFile(root + "/" + path);
        }
        out[path] = std::move(item);
        if (S_ISDIR(st.st_mode)) ReadTreeInto(root, path, withContents, out);
    }
}

// Escapes only quotes and backslashes, so the text must not hold control characters such as a
// newline, which JSON does not allow raw in a string. For example a"b becomes "a\"b" with its
// outer quotes.
std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string Tail(const std::string& text, size_t lines) {
    if (text.empty()) return text;
    size_t at = text.size();
    for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
    // Running out of newlines means the text has no more lines than asked for, so it is returned
    // whole.
    return at == std::string::npos ? text : text.substr(at + 1);
}

bool EmptyFilesDatabases(const std::string& storage) {
    static const std::regex name("[0-9A-F]{40}\\.[0-9]+\\.files2\\.db(-wal|-shm|-applied)?");
    bool found = false;
    for (const auto& item : std::filesystem::directory_iterator(storage)) {
        // A named string is needed here: match keeps iterators into it, which would dangle with a
        // temporary.
        const std::string file = item.path().filename();
        std::smatch match;
        if (!std::regex_match(file, match, name)) continue;
        // Group 1 is the optional suffix. It is empty for the database itself, which is cut to
        // zero bytes but stays in place, and non-empty for a companion file, which is deleted.
        // Companions alone do not make the result true.
        if (match[1].length() != 0) {
            std::filesystem::remove(item.path());
            continue;
        }
        std::filesystem::resize_file(item.path(), 0);
        found = true;
    }
    return found;
}

std::string RandomSecret(std::mt19937& random) {
    static constexpr char kTwoAgentsBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string secret = "A";
    // 32 divides the generator's 32-bit range evenly, so the remainder favours no letter. The
    // secret comes to 33 characters, the fixed "A" included.
    for (int i = 0; i < 32; ++i) secret += kTwoAgentsBase32[random() % 32];
    return secret;
}

Tree ReadTree(const std::string& root, bool withContents) {
    Tree tree;
    ReadTreeInto(root, "", withContents, tree);
    return tree;
}

std::vector<std::string> PartialFiles(const std::string& root) {
    std::vector<std::string> partial;
    // The length test comes first because size() - 6 would wrap round for a shorter path and make
    // compare throw. Folders with such a name count too.
    for (const auto& [path, item] : ReadTree(root, false))
        if (path.size() >= 6 && path.compare(path.size() - 6, 6, ".!sync") == 0) partial.push_back(path);
    return partial;
}

std::set<std::string> ArchivedContents(const std::string& folder) {
    // Being a set, it holds identical archived files once, so its size is not the number of
    // archived files. Reading works although ReadTree leaves out ".sync", since that rule applies
    // to names below the given root and not to the root path itself.
    std::set<std::string> contents;
    for (const auto& [path, item] : ReadTree(folder + "/.sync/Archive", true))
        if (!item.directory) contents.insert(item.content);
    return contents;
}

// Stops at the first difference in path order. Both trees must be read with the same withContents:
// without contents the content fields are empty on both sides and compare equal, which leaves
// kinds, sizes and names.
std::string CompareTrees(const Tree& a, const Tree& b, bool compareTimes) {
    for (const auto& [path, item] : a) {
        const auto found = b.find(path);
        if (found == b.end()) return "missing on the other side: " + path;
        const TreeItem& other = found->second;
        if (item.directory != other.directory) return "folder on one side only: " + path;
        if (item.size != other.size)
            return "size of " + path + ": " + std::to_string(item.size) + " vs " + std::to_string(other.size);
        if (item.content != other.content) return "bytes differ: " + path;
        // Times are whole seconds, so two changes within the same second cannot be told apart
        // here.
        if (compareTimes && !item.directory && item.mtime != other.mtime)
            return "modification time of " + path + ": " + std::to_string(item.mtime) + " vs " +
                   std::to_string(other.mtime);
    }
    // Items present in both were compared above, so only names that a lacks remain to be found.
    for (const auto& [path, item] : b)
        if (a.count(path) == 0) return "only on the other side: " + path;
    return "";
}

std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    size_t i = 0;
    // Fills eight bytes per draw, then one byte per draw for the rest: size 20 takes words at 0
    // and 8 and four single draws from 16 on. Writing the bound as i + 8 <= size keeps sizes below
    // 8 from wrapping round.
    for (; i + 8 <= size; i += 8) {
        const uint64_t word = random();
        std::memcpy(&bytes[i], &word, 8);
    }
    for (; i < size; ++i) bytes[i] = char(random());
    return bytes;
}

bool PutFile(const std::string& path, const std::string& content) {
    // Starts at 1 so that the leading slash of an absolute path does not yield an empty name:
    // "/t/a/b.txt" makes "/t" and then "/t/a". The results of mkdir are ignored because the
    // folders usually exist already; a folder that is really absent shows up when the file is
    // written.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    return testsupport::WriteFile(path, content);
}

// The folder of path must exist already, and staging must lie on the same file system, since
// rename does not move a file across file systems and the result would be false.
bool PutLargeRandomFile(const std::string& staging, const std::string& path, uint64_t size) {
    constexpr uint64_t kChunk = uint64_t{1} << 20;
    {
        std::ofstream out(staging, std::ios::binary);
        for (uint64_t done = 0; done < size; done += kChunk) {
            const size_t length = static_cast<size_t>(std::min(kChunk, size - done));
            // Each chunk has its own seed, so the file does not repeat itself every MiB. A size of
            // 2.5 MiB gives chunks of 1, 1 and 0.5 MiB with seeds 11, 12 and 13, and the same size
            // always gives the same bytes.
            const std::string chunk = RandomBytes(length, static_cast<uint32_t>(done / kChunk) + 11u);
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
        if (!out.good()) return false;
    }
    // The stream's scope has ended by now, so its buffer is written out and the file closed before
    // it appears under its final name.
    return std::rename(staging.c_str(), path.c_str()) == 0;
}

namespace {

bool PollEvery(const std::function<bool()>& done, std::chrono::seconds limit, std::chrono::microseconds pause) {
    // The steady clock keeps the limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // limit, and once more after the last pause. A slow condition can make the wait exceed limit,
    // as it is not interrupted.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

}  // namespace

bool PollUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    return PollEvery(done, limit, std::chrono::milliseconds(50));
}

bool PollSoon(const std::function<bool()>& done, std::chrono::seconds limit) {
    return PollEvery(done, limit, std::chrono::microseconds(200));
}

::testing::AssertionResult NextSecond() {
    const time_t now = ::time(nullptr);
    if (PollUntil([&] { return ::time(nullptr) > now; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the clock stood still";
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        // A last line without a newline still counts; begin then lands past the end and finishes
        // the loop.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(begin, end - begin);
        if (line.find(needle) != std::string::npos) lines.push_back(line);
        begin = end + 1;
    }
    return lines;
}

// ---- Agent

Agent::Agent(std::string name, std::string home) : name_(std::move(name)), home_(std::move(home)) {
    ::mkdir(home_.c_str(), 0700);
    ::mkdir(Storage().c_str(), 0700);
}

std::string Agent::Log() const { return testsupport::ReadAgentLog(Storage()); }

std::string Agent::LogSinceStart() const {
    const std::string log = Log();
    // An offset beyond the end means the log is shorter than it was at launch, so what it holds
    // now is returned whole.
    return logOffsetAtStart_ <= log.size() ? log.substr(logOffsetAtStart_) : log;
}

void Agent::Configure(uint16_t port, uint16_t otherPort, const std::vector<FolderConfig>& folders,
                      const std::string& extra) {
    // Port 0 turns into an empty list, so known_hosts is written as [] and not with an entry for
    // port 0.
    Configure(port, otherPort != 0 ? std::vector<uint16_t>{otherPort} : std::vector<uint16_t>{}, folders, extra);
}

void Agent::Configure(uint16_t port, const std::vector<uint16_t>& otherPorts, const std::vector<FolderConfig>& folders,
                      const std::string& extra) {
    port_ = port;
    std::string knownHosts;
    for (const uint16_t other : otherPorts)
        knownHosts += (knownHosts.empty() ? "\"" : ", \"") + otherAddress + ":" + std::to_string(other) + "\"";
    std::string shared;
    for (const FolderConfig& folder : folders) {
        ::mkdir(folder.dir.c_str(), 0755);
        if (!shared.empty()) shared += ",\n";
        // folderMembers is pasted in as raw JSON between two commas, so it must hold at least one
        // member and no trailing comma. An empty string would leave two commas in a row and break
        // the file.
        shared += "    {\"secret\": " + JsonText(folder.secret) + ", \"dir\": " + JsonText(folder.dir) + ", " +
                  folderMembers + ", \"known_hosts\": [" + knownHosts + "]}";
    }
    // The agent listens on loopback only and takes no other interface; no
    // port mapping, relay or tracker, and the management server is the
    // test's (by default a loopback port where nothing listens). Without a console there are no
    // console tokens: the tunnels use the key exchange of the folder secret,
    // unless the test wants the default.
    const std::string deviceName = configuredDeviceName ? "\"device_name\": " + JsonText(name_) + ",\n  " : "";
    const std::string tokens = tokensOptional ? "  \"net.tls.require_mc_tokens\": false,\n" : "";
    testsupport::WriteFile(ConfigPath(),
                           "{\n  " + extra + deviceName + "\"use_gui\": false,\n  \"storage_path\": " +
                               JsonText(Storage()) +
                               ",\n  \"listening_port\": " + std::to_string(port) +
                               ",\n  \"use_upnp\": false,\n  \"bind_interface\": \"" + address + "\",\n"
                               "  \"use_only_bind_interface\": true,\n" +
                               tokens + "  \"management_server\": " + management + ",\n  \"shared_folders\": [\n" +
                               shared + "\n  ]\n}\n");
}

::testing::AssertionResult Agent::Start() {
    Launch();
    return WaitStarted();
}

void Agent::Launch() {
    // Has to be read before the process exists; otherwise lines the new run writes early would be
    // taken for those of an earlier run.
    logOffsetAtStart_ = Log().size();
    std::vector<std::string> args = programArgs;
    args.push_back("--config");
    args.push_back(ConfigPath());
    process_ = std::make_unique<testsupport::AgentProcess>(program, home_, args);
}

::testing::AssertionResult Agent::WaitStarted() {
    if (!process_) return ::testing::AssertionFailure() << name_ << " was not launched";
    if (testsupport::WaitAgentStarted(*process_, Storage(), kStepDeadline)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name_ << " did not start: " << process_->Ending() << "\n"
                                         << process_->Output() << Tail(Log(), 30);
}

::testing::AssertionResult Agent::Stop(int signal) {
    if (!process_) return ::testing::AssertionFailure() << name_ << " is not running";
    const std::optional<int> code = testsupport::StopAgent(*process_, signal, kTwoAgentsStopDeadline);
    // Ending and output are copied now because the reset below destroys the process object they
    // come from. The reset happens on failure too, so Process() is null after Stop either way.
    const std::string ending = process_->Ending();
    const std::string output = process_->Output();
    process_.reset();
    if (signal == SIGKILL) return ::testing::AssertionSuccess();
    // An absent exit code does not compare equal to 0, so an agent without one fails here like one
    // with a bad code.
    if (code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name_ << " did not stop cleanly after signal " << signal << ": " << ending
                                         << "\n"
                                         << output << Tail(Log(), 30);
}

std::vector<int64_t> Agent::StoredFolderIds() {
    // Uses the agent binary itself and not program, which a test may have pointed at something
    // else.
    testsupport::AgentProcess tool(QUORBEL_AGENT_BINARY, home_, {"--benc2js", Storage() + "/sync.dat"});
    tool.WaitExit(kStepDeadline);
    const std::string json = tool.Output();
    std::vector<int64_t> ids;
    const std::string key = "\"folder_id\":";
    // A plain text search, not a JSON parse: it relies on the key being followed directly by a
    // colon. strtoll stops at the first character that is no digit, so "folder_id":42, yields 42.
    for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1))
        ids.push_back(std::strtoll(json.c_str() + at + key.size(), nullptr, 10));
    return ids;
}

std::string Agent::ApiAnswer(uint16_t apiPort, const std::string& user, const std::string& password,
                             const std::string& workDir, const std::string& method,
                             const std::vector<std::string>& parameters) const {
    // With -G the url-encoded pairs become the query of a GET request, and -i puts the reply's
    // headers into the output, which ParseCurlReply then separates from the body. The token is
    // read from storage on each call.
    std::vector<std::string> args{
        "-s", "-i", "--max-time", "30", "-G", "--data-urlencode", "method=" + method, "-u", user + ":" + password,
        "--data-urlencode", "token=" + testsupport::ReadFile(Storage() + "/client_api.token")};
    for (const std::string& parameter : parameters) args.insert(args.end(), {"--data-urlencode", parameter});
    args.push_back("http://127.0.0.1:" + std::to_string(apiPort) + "/api");
    return testsupport::ParseCurlReply(testsupport::RunTool("/usr/bin/curl", workDir, args).output).body;
}

std::string Agent::FoldersListing(uint16_t apiPort, const std::string& user, const std::string& password,
                                  const std::string& workDir) const {
    return ApiAnswer(apiPort, user, password, workDir, "get_folders");
}

std::vector<int64_t> Agent::FolderErrorCodes(uint16_t apiPort, const std::string& user, const std::string& password,
                                             const std::string& workDir) const {
    std::vector<int64_t> codes;
    const BencEntity folders = BencJson::FromJson(FoldersListing(apiPort, user, password, workDir));
    // An answer that is not a list, such as an error object, gives no codes. An empty result alone
    // therefore does not prove that the folders were listed.
    if (folders.GetType() != BENC_LIST) return codes;
    const BencodedList& list = static_cast<const BencodedList&>(folders);
    for (size_t i = 0; i < list.GetCount(); ++i) {
        // Follows folder, "errors", entry, "data", "error", and skips a folder or entry where a
        // step is absent or of another type; the casts are valid only after these type checks.
        // [{"errors":[{"data":{"error":7}}]},{"errors":[]}] gives just 7. Codes are not tied to
        // their folder, and repeated ones stay.
        const BencEntity* errors = list.GetDict(i) != nullptr ? list.GetDict(i)->Get("errors") : nullptr;
        if (errors == nullptr || errors->GetType() != BENC_LIST) continue;
        const BencodedList& each = static_cast<const BencodedList&>(*errors);
        for (size_t j = 0; j < each.GetCount(); ++j) {
            const BencEntity* data = each.GetDict(j) != nullptr ? each.GetDict(j)->Get("data") : nullptr;
            if (data != nullptr && data->GetType() == BENC_DICT)
                codes.push_back(static_cast<const BencodedDict&>(*data).GetInt64("error", 0));
        }
    }
    return codes;
}

// ---- The pair

void TwoAgentsTest::SetUp() {
    ASSERT_FALSE(root_.path().empty());
    // Both holders live until SetUp returns, so the second port is chosen while the first is still
    // taken. They are gone before a test body launches an agent that has to listen there.
    testsupport::HeldLoopbackPort heldA;
    testsupport::HeldLoopbackPort heldB;
    ASSERT_NE(heldA.port(), 0);
    ASSERT_NE(heldB.port(), 0);
    portA_ = heldA.port();
    portB_ = heldB.port();
    // Only paths so far: Configure creates the folders it is given, so the private ones do not
    // exist unless ConfigureBoth is asked for them.
    folderA_ = root_ / "A";
    folderB_ = root_ / "B";
    privateA_ = root_ / "A-private";
    privateB_ = root_ / "B-private";
    a_ = std::make_unique<Agent>("two-agents-A", root_ / "home-A");
    b_ = std::make_unique<Agent>("two-agents-B", root_ / "home-B");
}

void TwoAgentsTest::ConfigureBoth(bool withPrivateFolders, const std::string& extraA, const std::string& extraB) {
    std::mt19937 random(std::random_device{}());
    // Drawn anew on each call, so configuring the pair a second time gives both agents a different
    // shared secret. To change a setting and keep the folder, call Configure on the agents with
    // the old secret.
    const std::string shared = RandomSecret(random);
    std::vector<FolderConfig> foldersA{{folderA_, shared}};
    std::vector<FolderConfig> foldersB{{folderB_, shared}};
    if (withPrivateFolders) {
        foldersA.push_back({privateA_, RandomSecret(random)});
        foldersB.push_back({privateB_, RandomSecret(random)});
    }
    a_->Configure(portA_, portB_, foldersA, extraA);
    b_->Configure(portB_, portA_, foldersB, extraB);
}

void TwoAgentsTest::StartBoth() {
    // A failed ASSERT returns from this helper only: B is then not started, and the calling test
    // runs on unless it checks for a fatal failure itself.
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());
}

void TwoAgentsTest::StartBothAtOnce() {
    a_->Launch();
    b_->Launch();
    ASSERT_TRUE(a_->WaitStarted());
    ASSERT_TRUE(b_->WaitStarted());
}

void TwoAgentsTest::StopBoth(int signal) {
    ASSERT_TRUE(a_->Stop(signal));
    ASSERT_TRUE(b_->Stop(signal));
}

::testing::AssertionResult TwoAgentsTest::WaitTreesEqual(bool compareTimes, std::chrono::seconds limit) {
    // Lives outside the condition so that the last round's finding is still there for the failure
    // message.
    std::string difference;
    const bool equal = PollUntil(
        [&] {
            // Names and sizes first: the bytes are read only when those agree.
            difference = CompareTrees(ReadTree(folderA_, false), ReadTree(folderB_, false), false);
            // Times are compared only in this second pass, once names, kinds and sizes agree.
            if (difference.empty()) difference = CompareTrees(ReadTree(folderA_, true), ReadTree(folderB_, true), compareTimes);
            // Needed besides the comparison: a partial file present on both sides with the same
            // bytes would make the trees equal.
            if (difference.empty() && !PartialFiles(folderB_).empty()) difference = "partial file left in B";
            if (difference.empty() && !PartialFiles(folderA_).empty()) difference = "partial file left in A";
            return difference.empty();
        },
        limit);
    if (equal) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "A and B differ: " << difference << "\n" << LogTails();
}

std::string TwoAgentsTest::LogTails() const {
    return "---- last lines of A's log\n" + Tail(a_->Log(), 25) + "---- last lines of B's log\n" + Tail(b_->Log(), 25);
}

}  // namespace e2e
