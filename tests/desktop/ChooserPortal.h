/*
 * Plays the portal's side of an OpenFile call. The constructor claims the name and starts a thread
 * in Serve, where sd-bus hands incoming messages to OnMessage; that parses the options with
 * ReadOptions, replies, may send a Response signal and records the call. The test's thread follows
 * along through WaitForCalls and Calls, with mutex_ guarding the shared list. Once the thread
 * runs, the connection belongs to it until Leave has joined it.
 */
#pragma once
// The desktop portal's file chooser on a private session bus, written for
// the tests: the name org.freedesktop.portal.Desktop on a connection of its
// own, served on a thread of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "desktop/SessionBus.h"

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";

// What OpenFile was asked.
struct ChooserCall {
    std::string title;
    // Last element of the request path; empty when handle_token was not given.
    std::string token;
    bool directory = false;
    bool multiple = false;
    // Empty optional when the option was absent; otherwise the path without its closing NUL.
    std::optional<std::string> currentFolder;
    // Patterns of all filters in one flat list; the filter names are dropped.
    std::vector<std::string> globs;
};

// The desktop portal's file chooser as the tests need it: records each
// OpenFile, answers with the request object's path and then, unless told to
// keep the user thinking, with the Response the test chose. Served on a
// thread of its own; Leave takes it off the bus.
class FakeChooserPortal {
public:
    struct Answer {
        // When false the method reply with the handle still goes out, but no Response follows.
        bool respond = true;
        uint32_t response = 0;
        std::vector<std::string> uris;
    };

    // The answer is fixed for the object's lifetime, which lets the serving thread read it without
    // the lock. Without a connection no thread starts and bus_ stays null, which Leave copes with.
    explicit FakeChooserPortal(const PrivateSessionBus& session, Answer answer) : answer_(std::move(answer)) {
        bus_ = session.Connect();
        if (!bus_) {
            ADD_FAILURE() << "no connection for the portal";
            return;
        }
        EXPECT_GE(sd_bus_add_object(bus_, nullptr, "/org/freedesktop/portal/desktop", &OnMessage, this), 0);
        EXPECT_GE(sd_bus_request_name(bus_, kPortalName, 0), 0);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeChooserPortal() { Leave(); }
    FakeChooserPortal(const FakeChooserPortal&) = delete;
    FakeChooserPortal& operator=(const FakeChooserPortal&) = delete;

    // Joins before closing, because Serve uses bus_ until it returns. A second call, such as the
    // destructor's after an explicit Leave, finds nothing to join and a null bus_.
    void Leave() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (bus_) sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }
    // Counts calls since construction, not since the last wait; false after 30 seconds.
    bool WaitForCalls(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_.size() >= count; });
    }
    std::vector<ChooserCall> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    // Reads the a{sv} dictionary at the message's cursor. On false, call may be partly filled.
    static bool ReadOptions(sd_bus_message* m, ChooserCall& call) {
        if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return false;
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            if (sd_bus_message_read(m, "s", &key) < 0) return false;
            const std::string name = key ? key : "";
            // sd-bus stores a D-Bus boolean in an int, so a bool here would be overrun.
            int b = 0;
            if (name == "handle_token") {
                const char* token = nullptr;
                if (sd_bus_message_read(m, "v", "s", &token) < 0) return false;
                call.token = token ? token : "";
            } else if (name == "directory" || name == "multiple") {
                if (sd_bus_message_read(m, "v", "b", &b) < 0) return false;
                (name == "directory" ? call.directory : call.multiple) = b != 0;
            } else if (name == "current_folder") {
                const void* bytes = nullptr;
                size_t size = 0;
                if (sd_bus_message_enter_container(m, 'v', "ay") <= 0) return false;
                if (sd_bus_message_read_array(m, 'y', &bytes, &size) < 0) return false;
                // "/tmp" arrives as five bytes, NUL included, and is kept as four characters.
                std::string text(static_cast<const char*>(bytes), size);
                // The closing NUL belongs to the byte string.
                EXPECT_TRUE(!text.empty() && text.back() == '\0') << "current_folder without its NUL";
                if (!text.empty() && text.back() == '\0') text.pop_back();
                call.currentFolder = text;
                sd_bus_message_exit_container(m);
            } else if (name == "filters") {
                if (sd_bus_message_enter_container(m, 'v', "a(sa(us))") <= 0) return false;
                if (sd_bus_message_enter_container(m, 'a', "(sa(us))") <= 0) return false;
                while (sd_bus_message_enter_container(m, 'r', "sa(us)") > 0) {
                    const char* filterName = nullptr;
                    // Read only to move the cursor on to the filter's array of patterns.
                    sd_bus_message_read(m, "s", &filterName);
                    sd_bus_message_enter_container(m, 'a', "(us)");
                    uint32_t kind = 0;
                    const char* glob = nullptr;
                    while (sd_bus_message_read(m, "(us)", &kind, &glob) > 0) {
                        EXPECT_EQ(kind, 0u) << "a glob, not a content type";
                        call.globs.emplace_back(glob ? glob : "");
                    }
                    // Leaves the pattern array, then the filter's struct; the pair after the loop
                    // leaves the filter array and the variant.
                    sd_bus_message_exit_container(m);
                    sd_bus_message_exit_container(m);
                }
                sd_bus_message_exit_container(m);
                sd_bus_message_exit_container(m);
            } else if (sd_bus_message_skip(m, "v") < 0) {
                return false;
            }
            // Every branch must have consumed the whole variant by now, or the dictionary entry
            // cannot be left.
            sd_bus_message_exit_container(m);
        }
        return sd_bus_message_exit_container(m) >= 0;
    }

    // Runs on the serving thread, inside sd_bus_process. Returning 0 passes a message on as not
    // handled here; 1 ends its handling.
    static int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
        auto* self = static_cast<FakeChooserPortal*>(userdata);
        if (!sd_bus_message_is_method_call(m, "org.freedesktop.portal.FileChooser", "OpenFile")) return 0;
        ChooserCall call;
        const char* parent = nullptr;
        const char* title = nullptr;
        EXPECT_GE(sd_bus_message_read(m, "ss", &parent, &title), 0);
        call.title = title ? title : "";
        EXPECT_TRUE(ReadOptions(m, call)) << "options of OpenFile";
        // The request object's path as the portal makes it.
        std::string sender = sd_bus_message_get_sender(m) ?: "";
        // Sender ":1.42" with token "t7" gives a path ending in "request/1_42/t7", which a client
        // can work out before it calls.
        if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
        for (char& c : sender)
            if (c == '.') c = '_';
        const std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + call.token;
        // Queued ahead of the signal on the same connection, so the caller learns the handle
        // before the Response arrives.
        sd_bus_reply_method_return(m, "o", handle.c_str());
        if (self->answer_.respond) {
            sd_bus_message* signal = nullptr;
            sd_bus_message_new_signal(self->bus_, &signal, handle.c_str(), "org.freedesktop.portal.Request", "Response");
            sd_bus_message_set_destination(signal, sd_bus_message_get_sender(m));
            sd_bus_message_append(signal, "u", self->answer_.response);
            sd_bus_message_open_container(signal, 'a', "{sv}");
            sd_bus_message_open_container(signal, 'e', "sv");
            sd_bus_message_append(signal, "s", "uris");
            sd_bus_message_open_container(signal, 'v', "as");
            sd_bus_message_open_container(signal, 'a', "s");
            for (const std::string& uri : self->answer_.uris) sd_bus_message_append(signal, "s", uri.c_str());
            // Closes, from the inside out, the string array, the variant, the dictionary entry and
            // the dictionary.
            for (int i = 0; i < 4; ++i) sd_bus_message_close_container(signal);
            EXPECT_GE(sd_bus_send(self->bus_, signal, nullptr), 0);
            sd_bus_message_unref(signal);
        }
        {
            // Recorded after the reply and signal were handed to sd-bus, so a test woken by
            // WaitForCalls knows the answering step is done.
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->calls_.push_back(call);
        }
        self->cv_.notify_all();
        return 1;
    }

    void Serve() {
        while (!stop_) {
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            // Waits at most 20 ms (the argument is in microseconds), so a set stop_ is noticed
            // soon even on a quiet bus.
            sd_bus_wait(bus_, 20 * 1000);
        }
    }

    Answer answer_;
    sd_bus* bus_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<ChooserCall> calls_;
};
