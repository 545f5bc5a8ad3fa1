#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fs/util/osfile/Command.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "support/TestFiles.h"

namespace {

using namespace testsupport;

std::vector<std::string> Arguments(const ParsedCommand& c) {
    std::vector<std::string> out;
    for (char** p = c.arguments; p && *p; ++p) out.emplace_back(*p);
    return out;
}

TEST(ParsedCommandTest, SplitsTokens) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {R"(/bin/echo "a b" 'c d')", {"/bin/echo", "a b", "c d"}},
        {R"(a\ b)", {"a b"}},
        {"  prog   x  ", {"prog", "x"}},
        {R"("")", {""}},
        {R"(a "" b)", {"a", "", "b"}},
        {R"(a"b c")", {"a\"b", "c\""}},  // quotes inside an unquoted token are plain characters
        {R"("it's")", {"it's"}},
        {R"('say \'hi\'')", {"say 'hi'"}},
        {R"("a\"b")", {"a\"b"}},
        {R"("a\b\\c")", {R"(a\b\\c)"}},  // in quotes only the quote is escaped
        {R"(a\\b \"x \'y)", {R"(a\b)", "\"x", "'y"}},
        {R"(a\nb trailing\)", {R"(a\nb)", R"(trailing\)"}},
        {R"(\ lead)", {" lead"}},
        {"\"a b\" 'c\"d'", {"a b", "c\"d"}},
        {"tab\tinside", {"tab\tinside"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ParsedCommand command;
        EXPECT_EQ(command.Parse(c.text), static_cast<int32_t>(c.tokens.size()) - 1);
        EXPECT_EQ(command.count, static_cast<int32_t>(c.tokens.size()) - 1);
        ASSERT_NE(command.program, nullptr);
        EXPECT_EQ(std::string(command.program), c.tokens[0]);
        EXPECT_EQ(Arguments(command), c.tokens);
        EXPECT_EQ(command.error, "");
    }
}

TEST(ParsedCommandTest, Failures) {
    const std::string quote = "can't handle an ending quote not preceding end of command or a space";
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {R"("ab"c)", "Can't parse command '\"ab\"c' - " + quote},
        {R"(x 'a'b)", "Can't parse command 'x 'a'b' - " + quote},
        {R"("abc)", "Can't parse command '\"abc' - mismatched quotes"},
        {R"(x 'a b\')", "Can't parse command 'x 'a b\\'' - mismatched quotes"},
        {std::string(10001, 'a'), "can't support command with length 10001 (more than 10000)"},
        {"", ""},
        {"    ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        ParsedCommand command;
        ASSERT_EQ(command.Parse("/bin/true"), 0);
        EXPECT_EQ(command.Parse(c.text.c_str()), -1);
        EXPECT_EQ(command.count, -1);
        EXPECT_EQ(command.error, c.error);
        EXPECT_EQ(command.program, nullptr);
        EXPECT_EQ(command.arguments, nullptr);
    }
    ParsedCommand longest;
    EXPECT_EQ(longest.Parse(std::string(10000, 'a').c_str()), 0);
}

TEST(ParsedCommandTest, ResetAndReparse) {
    ParsedCommand command;
    EXPECT_EQ(command.Parse("\"open"), -1);
    EXPECT_FALSE(command.error.empty());
    EXPECT_EQ(command.Parse("a b c"), 2);
    EXPECT_EQ(command.error, "");
    command.Reset();
    EXPECT_EQ(command.count, -1);
    EXPECT_EQ(command.program, nullptr);
    EXPECT_EQ(command.arguments, nullptr);
    command.SetError("code %d", 7);
    EXPECT_EQ(command.error, "code 7");
}

// Our child processes, zombies included, from the parent field of /proc/<pid>/stat.
std::set<long> Children() {
    std::set<long> out;
    const long self = static_cast<long>(::getpid());
    for (const std::string& name : ListDir("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = ReadFile("/proc/" + name + "/stat");
        const size_t close = stat.rfind(')');
        char state = 0;
        long ppid = 0;
        if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 &&
            ppid == self)
            out.insert(std::stol(name));
    }
    return out;
}

// ExecuteCommand leaves no child of ours behind: the program is not our
// child and the intermediate one has been reaped.
class ChildWatch {
public:
    bool NoNewChild() const {
        for (long pid : Children())
            if (!before_.count(pid)) return false;
        return true;
    }

private:
    std::set<long> before_ = Children();
};

TEST(ExecuteCommandTest, StartsProgramWithoutShellOrZombie) {
    TempDir dir("command_test.");
    ASSERT_FALSE(dir.path().empty());
    ChildWatch children;
    const std::string a = dir / "a;touch b";
    const std::string c = dir / "$(id)";
    ExecuteCommand(("/usr/bin/touch '" + a + "' '" + c + "'").c_str());
    EXPECT_TRUE(children.NoNewChild());
    EXPECT_TRUE(WaitUntil([&] { return ::access(a.c_str(), F_OK) == 0 && ::access(c.c_str(), F_OK) == 0; }));
    EXPECT_EQ(ListDir(dir.path()), (std::set<std::string>{"a;touch b", "$(id)"}));
}

TEST(ExecuteCommandTest, ProgramGetsEmptyEnvironmentAndOwnSession) {
    TempDir dir("command_test.");
    ASSERT_FALSE(dir.path().empty());
    ChildWatch children;
    ::setenv("QS_COMMAND_TEST_MARK", "leaked", 1);
    const std::string env = dir / "env";
    const std::string stat = dir / "stat";
    const std::string done = dir / "done";
    // The shell here is only the program under test, started by its path.
    ExecuteCommand(("/bin/sh -c '/usr/bin/env > " + env + "; /bin/cat /proc/self/stat > " + stat +
                    "; /usr/bin/touch " + done + "'")
                       .c_str());
    ::unsetenv("QS_COMMAND_TEST_MARK");
    ASSERT_TRUE(WaitUntil([&] { return ::access(done.c_str(), F_OK) == 0; }));
    const std::string environment = ReadFile(env);
    EXPECT_EQ(environment.find("QS_COMMAND_TEST_MARK"), std::string::npos) << environment;
    EXPECT_EQ(environment.find("HOME="), std::string::npos) << environment;

    // Fields after the command name: state, ppid, pgrp, session.
    const std::string fields = ReadFile(stat);
    const size_t close = fields.rfind(')');
    ASSERT_NE(close, std::string::npos) << fields;
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    ASSERT_EQ(std::sscanf(fields.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session), 4);
    EXPECT_NE(session, static_cast<long>(::getsid(0)));
    EXPECT_NE(pgrp, static_cast<long>(::getpgrp()));
    EXPECT_NE(ppid, static_cast<long>(::getpid()));
    EXPECT_TRUE(children.NoNewChild());
}

// An exec that fails in the grandchild comes back as its errno and is
// logged by the agent, which otherwise would never know.
TEST(ExecuteCommandTest, FailedExecIsLoggedWithItsError) {
    TempDir dir("exec_");
    ASSERT_TRUE(WriteFile(dir / "not-a-program", "data"));
    ASSERT_EQ(::chmod((dir / "not-a-program").c_str(), 0644), 0);
    const struct {
        std::string program;
        int error;
    } cases[] = {{dir / "missing", ENOENT}, {dir / "not-a-program", EACCES}};
    CreateDebugOptions();
    for (const auto& c : cases) {
        TakeNewLogTexts();
        ExecuteCommand((c.program + " arg").c_str());
        const std::vector<std::string> lines = TakeNewLogTexts();
        ASSERT_EQ(lines.size(), 1u) << c.program;
        EXPECT_NE(lines[0].find("Can't execute command"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.program), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(std::to_string(c.error) + " " + std::strerror(c.error)), std::string::npos)
            << lines[0];
    }
    TakeNewLogTexts();
    ExecuteCommand("/bin/true");
    EXPECT_TRUE(TakeNewLogTexts().empty());
}

TEST(ExecuteCommandTest, ParseFailureStartsNothing) {
    ChildWatch children;
    ExecuteCommand("\"/usr/bin/touch x");
    ExecuteCommand("");
    EXPECT_TRUE(children.NoNewChild());
}

}  // namespace
