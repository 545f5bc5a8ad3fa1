#pragma once
// Folder and file choosers through the desktop portal: a FileChooser
// OpenFile call on the session bus, answered by the Response signal of the
// request object the portal makes for it. The user takes as long as they
// like; a choice ends when they answer, when the portal leaves the bus,
// when the connection drops or when this object goes, never otherwise.
// Without a portal the call fails at once and nothing is chosen.
//
// Threads: made, used on and destroyed on the bus's loop, except Begin,
// which any thread may call, and Choice::Wait, which any thread but the
// loop's may call (the answer arrives on the loop). open_ is the loop's.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/DesktopBus.h"

class PortalFileChooser {
public:
    struct Request {
        bool directory = false;
        bool multiple = false;
        // Empty: where the portal likes.
        std::string startFolder;
        // Endings separated by ","; "*" or empty: every file.
        std::string allowedTypes;
    };

    // One choice on its way; the chosen paths once it ended.
    class Choice {
    public:
        // Blocks until the choice ended; the paths in the portal's order,
        // empty when nothing was chosen.
        std::vector<std::string> Wait();
        void Finish(std::vector<std::string> paths);

    private:
        std::mutex mutex_;
        std::condition_variable ended_;
        bool done_ = false;
        std::vector<std::string> paths_;
    };

    explicit PortalFileChooser(DesktopBus& bus);
    ~PortalFileChooser();
    PortalFileChooser(const PortalFileChooser&) = delete;
    PortalFileChooser& operator=(const PortalFileChooser&) = delete;

    // Hands the request to the loop. Asked on the loop itself, the choice
    // has ended already (empty): the loop cannot wait for its own answer.
    std::shared_ptr<Choice> Begin(const Request& request);

    // The local paths of "file://" URIs, percent-decoding undone; other
    // URIs are left out.
    static std::vector<std::string> PathsOfUris(const std::vector<std::string>& uris);
    // The portal's glob of one ending ("jpg", ".jpg", "*.jpg" → "*.jpg");
    // empty for a blank one.
    static std::string GlobOf(const std::string& ending);

private:
    struct Open {
        std::shared_ptr<Choice> choice;
        BusSlot response;
    };

    void Start(uint64_t id, const Request& request, const std::shared_ptr<Choice>& choice);
    void OnHandle(uint64_t id, sd_bus_message* reply, const sd_bus_error* error);
    void OnResponse(uint64_t id, sd_bus_message* signal);
    void End(uint64_t id, std::vector<std::string> paths);
    void EndAll(const char* why);
    BusSlot MatchResponse(uint64_t id, const std::string& path);

    DesktopBus& bus_;
    std::map<uint64_t, Open> open_;
    std::atomic<uint64_t> nextId_{0};
    std::atomic<std::thread::id> loopThread_{};
    BusSlot disconnected_;
    BusSlot portalOwner_;
    // Posted work and replies that arrive after the object is gone find it no more.
    std::shared_ptr<PortalFileChooser*> alive_;
};
