#pragma once
// A client of the agent's file-manager link socket, as a file manager's
// extension would be, written from the frame layout alone: a 32-bit id in
// host order, then the JSON bytes.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "util/bencode/JsonSerializer.h"

namespace testsupport {

// The text as a JSON string, quotes included.
inline std::string Quoted(const std::string& text) {
    std::string out = "\"";
    JsonSerializer::AppendEscaped(out, text.data(), text.size());
    return out + "\"";
}

class FileManagerLinkClient {
public:
    explicit FileManagerLinkClient(std::string path) : path_(std::move(path)) {}
    ~FileManagerLinkClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileManagerLinkClient(const FileManagerLinkClient&) = delete;
    FileManagerLinkClient& operator=(const FileManagerLinkClient&) = delete;

    bool Connect() {
        if (fd_ >= 0) return true;
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return false;
    }
    // The reply's JSON (empty for none); nullopt when nothing answered.
    std::optional<std::string> Request(int32_t id, const std::string& json) {
        if (!Connect()) return std::nullopt;
        std::string frame(sizeof id, '\0');
        std::memcpy(frame.data(), &id, sizeof id);
        frame += json;
        if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
            return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string buffer((1 << 20) + 8, '\0');
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (got < static_cast<ssize_t>(sizeof id)) return std::nullopt;
            int32_t kind = -1;
            std::memcpy(&kind, buffer.data(), sizeof kind);
            // Notifications come between; the polls below need none.
            if (kind == kReplyFrame) return buffer.substr(sizeof kind, static_cast<size_t>(got) - sizeof kind);
        }
        return std::nullopt;
    }

private:
    static constexpr int32_t kReplyFrame = 0;
    std::string path_;
    int fd_ = -1;
};

}  // namespace testsupport
