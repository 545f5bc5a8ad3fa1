#include "fs/util/osfile/Command.h"

#include <fcntl.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "logging/Log.h"
#include "util/string/strfmt.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace {

constexpr size_t kMaxCommandLength = 10000;

bool IsQuote(char c) { return c == '"' || c == '\''; }

}  // namespace

ParsedCommand::~ParsedCommand() { Reset(); }

void ParsedCommand::Reset() {
    if (arguments) {
        for (char** p = arguments; *p; ++p) std::free(*p);
        std::free(arguments);
        arguments = nullptr;
    }
    std::free(program);
    program = nullptr;
    count = -1;
    error.clear();
}

void ParsedCommand::SetError(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    error = StrFormatV(format, ap);
    va_end(ap);
}

int32_t ParsedCommand::Parse(const char* text) {
    Reset();
    if (!text) text = "";
    const size_t len = std::strlen(text);
    if (len > kMaxCommandLength) {
        SetError("can't support command with length %d (more than %d)", static_cast<int32_t>(len),
                 static_cast<int32_t>(kMaxCommandLength));
        return -1;
    }
    const auto fail = [&](const char* reason) {
        SetError("Can't parse command '%s' - %s", text, reason);
        return -1;
    };

    // Tokens go into the buffer one after another, each ended by a NUL; no
    // token is longer than the text.
    char* buffer = static_cast<char*>(std::malloc(len + 1));
    if (!buffer) return fail("can't allocate command buffer");
    size_t out = 0;
    size_t tokens = 0;
    bool inToken = false;
    char quote = 0;
    const auto endToken = [&] {
        buffer[out++] = '\0';
        ++tokens;
        inToken = false;
        quote = 0;
    };

    for (size_t i = 0; i < len; ++i) {
        const char c = text[i];
        const char next = i + 1 < len ? text[i + 1] : '\0';
        if (c == ' ') {
            if (quote) buffer[out++] = c;
            else if (inToken) endToken();
        } else if (IsQuote(c)) {
            if (!inToken) {
                inToken = true;
                quote = c;
            } else if (quote != c) {
                buffer[out++] = c;
            } else if (next == '\0' || next == ' ') {
                endToken();
            } else {
                std::free(buffer);
                return fail("can't handle an ending quote not preceding end of command or a space");
            }
        } else if (c == '\\') {
            if (quote) {
                if (next == quote) ++i;
                buffer[out++] = next == quote ? quote : c;
            } else {
                if (next == ' ' || IsQuote(next) || next == '\\') {
                    buffer[out++] = next;
                    ++i;
                } else {
                    buffer[out++] = c;
                }
                inToken = true;
            }
        } else {
            buffer[out++] = c;
            inToken = true;
        }
    }
    if (quote) {
        std::free(buffer);
        return fail("mismatched quotes");
    }
    if (inToken) endToken();
    if (tokens == 0) {
        std::free(buffer);
        return -1;
    }

    char** list = static_cast<char**>(std::calloc(tokens + 1, sizeof(char*)));
    bool ok = list != nullptr;
    const char* token = buffer;
    for (size_t t = 0; ok && t < tokens; ++t) {
        list[t] = strdup(token);
        ok = list[t] != nullptr;
        token += std::strlen(token) + 1;
    }
    char* first = ok ? strdup(buffer) : nullptr;
    std::free(buffer);
    if (!first) {
        if (list)
            for (size_t t = 0; t < tokens; ++t) std::free(list[t]);
        std::free(list);
        return fail("can't allocate command pointer array");
    }
    program = first;
    arguments = list;
    count = static_cast<int32_t>(tokens - 1);
    return count;
}

void ExecuteCommand(const char* text) {
    ParsedCommand command;
    if (command.Parse(text) < 0) {
        if (!command.error.empty()) LogPrintAlways("%s", command.error.c_str());
        return;
    }
    char* const emptyEnvironment[] = {nullptr};
    // Twice forked: the middle child exits at once and is reaped here, so
    // the program is adopted by init and never lingers as our zombie. Only
    // async-signal-safe calls run after fork.
    // The program's start is reported through a close-on-exec pipe: end of
    // file means the exec succeeded, an int is the errno of a failed one.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) report[0] = report[1] = -1;
    const pid_t middle = ::fork();
    if (middle < 0) {
        const int err = errno;
        if (report[0] >= 0) {
            ::close(report[0]);
            ::close(report[1]);
        }
        LogPrintAlways("Can't execute command %S - %d %s", text, err, std::strerror(err));
        return;
    }
    if (middle == 0) {
        if (::setsid() >= 0 && ::fork() == 0) {
            // Nothing of the agent's state reaches the program: default signal
            // handling, no blocked signals, no inherited descriptors.
            struct sigaction dfl;
            std::memset(&dfl, 0, sizeof(dfl));
            dfl.sa_handler = SIG_DFL;
            for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execve(command.program, command.arguments, emptyEnvironment);
            const int err = errno;
            if (report[1] >= 0) (void)!::write(report[1], &err, sizeof err);
        }
        ::_exit(0);
    }
    if (report[1] >= 0) ::close(report[1]);
    int status;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (report[0] >= 0) {
        int err = 0;
        ssize_t n;
        do n = ::read(report[0], &err, sizeof err);
        while (n < 0 && errno == EINTR);
        ::close(report[0]);
        if (n == static_cast<ssize_t>(sizeof err))
            LogPrintAlways("Can't execute command %S - %d %s", text, err, std::strerror(err));
    }
}
