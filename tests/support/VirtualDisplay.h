#pragma once
// An X display for window tests: Xvfb (Debian package xvfb) on the first
// free display number (-displayfd), its screen kept as an XWD file in a
// folder of the test's, for as long as the fixture lives. Screenshot turns
// that file into a PNG picture.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testsupport {

class VirtualDisplay {
public:
    static constexpr const char* kServer = "/usr/bin/Xvfb";

    // screenFolder receives the screen's file; fails the test when no
    // server starts.
    explicit VirtualDisplay(const std::string& screenFolder) : screenFile_(screenFolder + "/Xvfb_screen0") {
        if (::access(kServer, X_OK) != 0) {
            ADD_FAILURE() << kServer << " is not installed (Debian package xvfb)";
            return;
        }
        int fds[2];
        if (pipe(fds) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        const std::string fdText = std::to_string(fds[1]);
        const char* argv[] = {kServer, "-displayfd", fdText.c_str(), "-screen", "0", "1024x768x24", "-fbdir",
                              screenFolder.c_str(), "-nolisten", "tcp", "-noreset", nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, STDIN_FILENO);
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
            }
            close(fds[0]);
            execv(kServer, const_cast<char**>(argv));
            _exit(127);
        }
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            ADD_FAILURE() << "fork for Xvfb failed";
            return;
        }
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) ADD_FAILURE() << "Xvfb named no display";
        else display_ = ":" + number;
    }
    ~VirtualDisplay() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":<number>", empty when the server did not start.
    const std::string& Name() const { return display_; }

    // The screen as it is now, as an RGB PNG at path; false (with the
    // reason) when it cannot be read or written.
    bool Screenshot(const std::string& path, std::string* why) const {
        std::ifstream in(screenFile_, std::ios::binary);
        const std::vector<uint8_t> xwd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        constexpr size_t kHeaderWords = 25;
        if (xwd.size() < kHeaderWords * 4) return Fail(why, "no screen file " + screenFile_);
        auto word = [&](size_t i) {
            return uint32_t{xwd[4 * i]} << 24 | uint32_t{xwd[4 * i + 1]} << 16 | uint32_t{xwd[4 * i + 2]} << 8 |
                   uint32_t{xwd[4 * i + 3]};
        };
        // XWD: header size, ..., width 4, height 5, ..., bits per pixel 11,
        // bytes per line 12, ..., colour count 19.
        const uint32_t headerSize = word(0), width = word(4), height = word(5), bitsPerPixel = word(11),
                       lineBytes = word(12), colours = word(19);
        const size_t pixels = size_t{headerSize} + size_t{colours} * 12;
        if (bitsPerPixel != 32 || pixels + size_t{lineBytes} * height > xwd.size())
            return Fail(why, "screen file not 32 bits per pixel");
        std::vector<uint8_t> raw;
        raw.reserve(size_t{height} * (width * 3 + 1));
        for (uint32_t y = 0; y < height; ++y) {
            raw.push_back(0);  // no filter
            const uint8_t* row = xwd.data() + pixels + size_t{y} * lineBytes;
            for (uint32_t x = 0; x < width; ++x) {
                // Little-endian 0x00RRGGBB pixels: blue first.
                raw.push_back(row[4 * x + 2]);
                raw.push_back(row[4 * x + 1]);
                raw.push_back(row[4 * x]);
            }
        }
        uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
        std::vector<uint8_t> packed(packedSize);
        if (compress(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size())) != Z_OK)
            return Fail(why, "compression failed");
        packed.resize(packedSize);
        std::vector<uint8_t> head;
        Put32(head, width);
        Put32(head, height);
        head.insert(head.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
        std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        Chunk(png, "IHDR", head);
        Chunk(png, "IDAT", packed);
        Chunk(png, "IEND", {});
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        return out.good() || Fail(why, "cannot write " + path);
    }

private:
    static bool Fail(std::string* why, const std::string& text) {
        if (why != nullptr) *why = text;
        return false;
    }
    static void Put32(std::vector<uint8_t>& out, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
    }
    static void Chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
        Put32(png, static_cast<uint32_t>(data.size()));
        const size_t typeAt = png.size();
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), data.begin(), data.end());
        Put32(png, static_cast<uint32_t>(crc32(0, png.data() + typeAt, static_cast<uInt>(png.size() - typeAt))));
    }

    const std::string screenFile_;
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace testsupport
