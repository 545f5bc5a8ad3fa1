#pragma once
// The test's end of the interceptor's two named pipes in a folder: Connect
// opens the process-wide hook on them; the destructor leaves the hook
// inactive again (a failing open does that).

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "util/process/Interceptor.h"

namespace testsupport {

class InterceptorPipes {
public:
    // name: the hook's name and the pipes' prefix.
    InterceptorPipes(const std::string& folder, const std::string& name)
        : folder_(folder), name_(name), toAgent_(folder + "/" + name + "-t2a"), fromAgent_(folder + "/" + name + "-a2t") {
        ::mkfifo(toAgent_.c_str(), 0600);
        ::mkfifo(fromAgent_.c_str(), 0600);
    }
    ~InterceptorPipes() {
        Interceptor::Open("gone", folder_, 200);
        if (reader_ >= 0) ::close(reader_);
        if (writer_ >= 0) ::close(writer_);
    }
    InterceptorPipes(const InterceptorPipes&) = delete;
    InterceptorPipes& operator=(const InterceptorPipes&) = delete;

    bool Connect() {
        reader_ = ::open(fromAgent_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader_ < 0 || !Interceptor::Open(name_, folder_, 30000)) return false;
        writer_ = ::open(toAgent_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer_ >= 0;
    }
    // The agent writes, then waits for this reply.
    bool Reply(const std::string& text = "{}") {
        return ::write(writer_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Everything the agent wrote so far.
    std::string Drain() {
        std::string out;
        char buf[4096];
        pollfd p{reader_, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0) {
            const ssize_t n = ::read(reader_, buf, sizeof(buf));
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    std::string folder_;
    std::string name_;
    std::string toAgent_;
    std::string fromAgent_;
    int reader_ = -1;
    int writer_ = -1;
};

}  // namespace testsupport
