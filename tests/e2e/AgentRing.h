#pragma once
// Several agents on loopback sharing one folder, each told of all the
// others, for the tests that judge every folder byte for byte.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/SyncSecret.h"
#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"
#include "util/codec/TextForms.h"

namespace e2e {

// The first three agents of a ring by their letters.
inline constexpr int kA = 0, kB = 1, kC = 2;

// Path to bytes, a folder as "/".
using FolderContent = std::map<std::string, std::string>;

// With composed, every path in its composed form, as a peer that names it
// so holds it; where two spellings of one path stand side by side, "twice".
inline FolderContent FolderContentOf(const std::string& root, bool composed = false) {
    FolderContent out;
    for (const auto& [path, item] : ReadTree(root, true)) {
        const std::string bytes = item.directory ? "/" : item.content;
        if (!composed) {
            out[path] = bytes;
            continue;
        }
        const auto [at, fresh] = out.emplace(NormalizeNfc(path), bytes);
        if (!fresh) at->second = "twice";
    }
    return out;
}

inline std::string DescribeContent(const FolderContent& content) {
    std::string out;
    for (const auto& [path, bytes] : content)
        out += "  " + path + (bytes == "/" ? "/" : " (" + std::to_string(bytes.size()) + " bytes)") + "\n";
    return out;
}

// A file's modification (and access) time set to seconds, as a copy that
// keeps its times leaves it; a link itself, not its target.
inline bool SetMtime(const std::string& path, int64_t seconds) {
    const timespec times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// The lines of a log that hold any of the needles, needle by needle.
inline std::string LinesWithAny(const std::string& log, const std::vector<std::string>& needles) {
    std::string out;
    for (const std::string& needle : needles)
        for (const std::string& line : LinesWith(log, needle)) out += line + "\n";
    return out;
}

class AgentRing {
public:
    // Agents named name-A, name-B, ... below one temporary folder.
    AgentRing(int count, const std::string& name) : root(name + "-"), count_(count), name_(name) {}
    // An agent left stopped (SIGSTOP) is resumed first, so that it dies.
    ~AgentRing() {
        for (const std::unique_ptr<Agent>& agent : agents)
            if (agent->Process() != nullptr && agent->Process()->Running()) {
                agent->Process()->Signal(SIGCONT);
                agent->Stop(SIGKILL);
            }
    }
    AgentRing(const AgentRing&) = delete;
    AgentRing& operator=(const AgentRing&) = delete;

    // Each agent's folder and home, and its configuration; none started.
    // The agents numbered in readOnly get the folder's read-only secret, and
    // readOnlyMembers (each with a leading comma) after their folder members;
    // extra goes into every agent's configuration (Agent::Configure).
    ::testing::AssertionResult Configure(const std::vector<int>& readOnly = {}, const std::string& readOnlyMembers = "",
                                         const std::string& extra = "") {
        if (root.path().empty()) return ::testing::AssertionFailure() << "no temporary folder";
        std::vector<std::unique_ptr<testsupport::HeldLoopbackPort>> held;
        for (int i = 0; i < count_; ++i) {
            held.push_back(std::make_unique<testsupport::HeldLoopbackPort>());
            if (held.back()->port() == 0) return ::testing::AssertionFailure() << "no free loopback port";
            ports.push_back(held.back()->port());
            const std::string letter(1, char('A' + i));
            folders.push_back(root / letter);
            agents.push_back(std::make_unique<Agent>(name_ + "-" + letter, root / ("home-" + letter)));
        }
        std::mt19937 random(std::random_device{}());
        const std::string secret = RandomSecret(random);
        const std::string readOnlySecret =
            readOnly.empty() ? std::string() : std::string(CreateSyncSecret(secret)->GetReadOnlyFullStringPlain());
        for (int i = 0; i < count_; ++i) {
            std::vector<uint16_t> others;
            for (int j = 0; j < count_; ++j)
                if (j != i) others.push_back(ports[j]);
            const bool readsOnly = std::find(readOnly.begin(), readOnly.end(), i) != readOnly.end();
            if (readsOnly) agents[i]->folderMembers += readOnlyMembers;
            agents[i]->Configure(ports[i], others, {{folders[i], readsOnly ? readOnlySecret : secret}}, extra);
        }
        return ::testing::AssertionSuccess();
    }

    int Count() const { return count_; }
    std::string In(int agent, const std::string& relative) const { return folders[agent] + "/" + relative; }
    // Anything, a link too, stands at relative in the agent's folder.
    bool Has(int agent, const std::string& relative) const {
        struct stat st {};
        return ::lstat(In(agent, relative).c_str(), &st) == 0;
    }

    // A's user holds content (its folders come with their files) before
    // every agent starts.
    ::testing::AssertionResult StartWithContentOnA(const FolderContent& content) {
        for (const auto& [path, bytes] : content)
            if (bytes != "/" && !PutFile(In(0, path), bytes))
                return ::testing::AssertionFailure() << "cannot write " << path;
        for (const std::unique_ptr<Agent>& agent : agents)
            if (!agent->Start()) return ::testing::AssertionFailure() << "an agent did not start";
        return ::testing::AssertionSuccess();
    }

    // While A is stopped, B's user removes folder and, once C holds it no
    // more and a later second has begun, A's user writes content at path;
    // then A starts again.
    ::testing::AssertionResult WriteOnAWhileBRemoves(const std::string& folder, const std::string& path,
                                                     const std::string& content) {
        if (!agents[kA]->Stop(SIGTERM)) return ::testing::AssertionFailure() << "A did not stop";
        std::filesystem::remove_all(In(kB, folder));
        if (!PollUntil([&] { return !Has(kC, folder); })) return ::testing::AssertionFailure() << "C kept " << folder;
        if (::testing::AssertionResult later = NextSecond(); !later) return later;
        if (!PutFile(In(kA, path), content)) return ::testing::AssertionFailure() << "cannot write " << path;
        return agents[kA]->Start();
    }

    // Polls until every folder holds exactly expected and no partial
    // download; the failure says what the first folder that differs holds.
    // With composed, the names are compared composed (FolderContentOf).
    ::testing::AssertionResult AllHold(const FolderContent& expected, std::chrono::seconds limit = kStepDeadline,
                                       bool composed = false) const {
        std::string difference;
        const bool equal = PollUntil(
            [&] {
                for (int i = 0; i < count_; ++i) {
                    const FolderContent found = FolderContentOf(folders[i], composed);
                    if (found != expected || !PartialFiles(folders[i]).empty()) {
                        difference = std::string(1, char('A' + i)) + " holds\n" + DescribeContent(found);
                        return false;
                    }
                }
                return true;
            },
            limit);
        if (equal) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << difference << "expected\n" << DescribeContent(expected);
    }

    // Stops every agent (SIGTERM), then reads each folder: every one holds
    // exactly expected; the failure names each agent that does not.
    ::testing::AssertionResult StopAllHolding(const FolderContent& expected) {
        std::string difference;
        for (int i = 0; i < count_; ++i)
            if (!agents[i]->Stop(SIGTERM)) difference += std::string(1, char('A' + i)) + " did not stop\n";
        for (int i = 0; i < count_; ++i) {
            const FolderContent held = FolderContentOf(folders[i]);
            if (held != expected) difference += std::string(1, char('A' + i)) + " holds\n" + DescribeContent(held);
        }
        if (difference.empty()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << difference << "expected\n" << DescribeContent(expected);
    }

    testsupport::TempDir root;
    std::vector<uint16_t> ports;
    std::vector<std::string> folders;
    std::vector<std::unique_ptr<Agent>> agents;

private:
    int count_;
    std::string name_;
};

}  // namespace e2e
