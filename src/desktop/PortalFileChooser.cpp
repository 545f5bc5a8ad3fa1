/*
 * Shows the desktop portal's file chooser over D-Bus and lets another thread wait for the chosen
 * paths. Begin returns a Choice at once and posts Start to the bus's loop; Start listens for the
 * Response signal, then calls OpenFile, and OnResponse passes the decoded paths to End. open_
 * holds the running choosers by id, and End and EndAll take them out and finish their choices.
 * Refusals, errors, a lost bus or portal and destruction finish a choice with no paths, so that
 * Wait returns on those ways too.
 */
#include "desktop/PortalFileChooser.h"

#include <cstring>
#include <utility>

#include "util/print/LogPrint.h"

namespace portal_file_chooser {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kRequestFolder = "/org/freedesktop/portal/desktop/request/";
constexpr const char* kTokenPrefix = "quorbel";
// The portal's answer: 0 chosen, 1 cancelled by the user, 2 ended otherwise.
constexpr uint32_t kResponseChosen = 0;

// The request object's path the portal makes from our name and the token:
// the unique name without its ':' and with '_' for '.'.
std::string RequestPath(const char* uniqueName, const std::string& token) {
    // For ":1.42" and the token "quorbel7" the path ends in "request/1_42/quorbel7". It must match
    // the portal's own rule exactly, or the match set up in Start listens on a path that gets no
    // signal.
    std::string sender = uniqueName ? uniqueName : "";
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    return kRequestFolder + sender + "/" + token;
}

int AppendBool(sd_bus_message* m, const char* key, bool value) {
    // sd-bus reads a "b" argument as an int from the variable arguments, hence the cast.
    return sd_bus_message_append(m, "{sv}", key, "b", static_cast<int>(value));
}

// a{sv} of OpenFile.
int AppendOptions(sd_bus_message* m, const PortalFileChooser::Request& request, const std::string& token) {
    // r carries the first error through the whole function: after a failure the remaining steps
    // are skipped, and the caller gets that error instead of a half-built message being sent.
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "handle_token", "s", token.c_str());
    if (r >= 0) r = AppendBool(m, "modal", true);
    if (r >= 0) r = AppendBool(m, "multiple", request.multiple);
    if (r >= 0 && request.directory) r = AppendBool(m, "directory", true);
    if (r >= 0 && !request.startFolder.empty()) {
        // A byte string with its closing NUL.
        r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", "current_folder");
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', "ay");
        if (r >= 0)
            r = sd_bus_message_append_array(m, 'y', request.startFolder.c_str(), request.startFolder.size() + 1);
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    std::vector<std::string> globs;
    // "*" alone means no filter. Otherwise the list is cut at its commas: "jpg, png" gives "*.jpg"
    // and "*.png", and empty parts, such as the one after a trailing comma, are dropped because
    // GlobOf returns nothing for them.
    if (request.allowedTypes != "*") {
        size_t start = 0;
        // The bound includes size() so that the part after the last comma is handled too; then
        // start becomes size() + 1 and the loop ends.
        while (start <= request.allowedTypes.size()) {
            size_t end = request.allowedTypes.find(',', start);
            if (end == std::string::npos) end = request.allowedTypes.size();
            const std::string glob = PortalFileChooser::GlobOf(request.allowedTypes.substr(start, end - start));
            if (!glob.empty()) globs.push_back(glob);
            start = end + 1;
        }
    }
    if (r >= 0 && !globs.empty()) {
        r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", "filters");
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a(sa(us))");
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sa(us))");
        if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sa(us)");
        if (r >= 0) r = sd_bus_message_append(m, "s", "Allowed files");
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(us)");
        // All endings go into one filter, so files of every allowed kind show together. The 0
        // marks each pattern as a glob in the portal's filter format.
        for (const std::string& glob : globs)
            if (r >= 0) r = sd_bus_message_append(m, "(us)", 0u, glob.c_str());
        // The four levels are the pattern array, the filter's struct, the filter array and the
        // variant; the dictionary entry opened first is closed last.
        for (int level = 0; level < 4 && r >= 0; ++level) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// The "uris" of a Response's results; empty when it has none.
std::vector<std::string> ReadUris(sd_bus_message* m) {
    std::vector<std::string> uris;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return uris;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0) break;
        // When "uris" does not hold an array of strings, entering the variant fails and the value
        // is skipped in the branch below like that of another key.
        if (key && strcmp(key, "uris") == 0 && sd_bus_message_enter_container(m, 'v', "as") > 0) {
            if (sd_bus_message_enter_container(m, 'a', "s") > 0) {
                const char* uri = nullptr;
                while (sd_bus_message_read(m, "s", &uri) > 0) uris.emplace_back(uri ? uri : "");
                sd_bus_message_exit_container(m);
            }
            sd_bus_message_exit_container(m);
        } else if (sd_bus_message_skip(m, "v") < 0) {
            break;
        }
        // Leaving an entry works only once its value has been read or skipped, which is why both
        // branches consume it first.
        if (sd_bus_message_exit_container(m) < 0) break;
    }
    return uris;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Ends the choice of a Begin whose posted start never ran (the loop ended
// first), so no caller waits for it.
struct PostedStart {
    explicit PostedStart(std::shared_ptr<PortalFileChooser::Choice> c) : choice(std::move(c)) {}
    // The posted function and its copies share this object, so it goes with the last of them. If
    // Start was never reached, whether the loop ended or the chooser was gone, the waiting caller
    // is released here.
    ~PostedStart() {
        if (!started) choice->Finish({});
    }
    std::shared_ptr<PortalFileChooser::Choice> choice;
    bool started = false;
};

}  // namespace portal_file_chooser


// ---- Any thread: the waiting side

std::vector<std::string> PortalFileChooser::Choice::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is checked before sleeping, so a Finish that came before Wait is not missed.
    // The paths are copied out, which lets several callers wait for one choice.
    ended_.wait(lock, [&] { return done_; });
    return paths_;
}

void PortalFileChooser::Choice::Finish(std::vector<std::string> paths) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first result wins; later calls change nothing, so the ways a choice can end need not
        // know of each other.
        if (done_) return;
        done_ = true;
        paths_ = std::move(paths);
    }
    ended_.notify_all();
}

std::shared_ptr<PortalFileChooser::Choice> PortalFileChooser::Begin(const Request& request) {
    auto choice = std::make_shared<Choice>();
    // The answer arrives on the loop's thread, so a Wait there would block the very thread that
    // has to deliver it. The caller gets a choice already finished with no paths. Until the loop
    // has stored its id, loopThread_ matches no running thread.
    if (std::this_thread::get_id() == loopThread_.load()) {
        LogPrint(LOG_UI, "[UI] A chooser cannot be waited for on the bus's loop");
        choice->Finish({});
        return choice;
    }
    const uint64_t id = ++nextId_;
    auto start = std::make_shared<portal_file_chooser::PostedStart>(choice);
    // The posted function may outlive the chooser, so it holds only a weak reference and does
    // nothing when that has expired.
    std::weak_ptr<PortalFileChooser*> alive = alive_;
    bus_.Post([alive, start, request, id] {
        const auto self = alive.lock();
        if (!self) return;
        start->started = true;
        (*self)->Start(id, request, start->choice);
    });
    return choice;
}

// ---- Helpers

std::vector<std::string> PortalFileChooser::PathsOfUris(const std::vector<std::string>& uris) {
    std::vector<std::string> paths;
    for (const std::string& uri : uris) {
        std::string rest;
        if (uri.starts_with("file:///")) rest = uri.substr(7);
        else if (uri.starts_with("file://localhost/")) rest = uri.substr(16);
        else continue;
        std::string path;
        bool valid = true;
        for (size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] != '%') {
                path += rest[i];
                continue;
            }
            // Two digits must follow the '%': "%41" gives 4 * 16 + 1 = 65, the letter A, while a
            // cut-off "%4" or a digit that is not hexadecimal discards the whole URI.
            const int high = i + 2 < rest.size() ? portal_file_chooser::HexValue(rest[i + 1]) : -1;
            const int low = high >= 0 ? portal_file_chooser::HexValue(rest[i + 2]) : -1;
            if (low < 0) {
                valid = false;
                break;
            }
            path += static_cast<char>(high * 16 + low);
            i += 2;
        }
        // A NUL cannot be in a path; such a URI names nothing here.
        if (valid && path.find('\0') == std::string::npos) paths.push_back(std::move(path));
    }
    return paths;
}

std::string PortalFileChooser::GlobOf(const std::string& ending) {
    size_t begin = ending.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    const size_t end = ending.find_last_not_of(" \t");
    std::string name = ending.substr(begin, end - begin + 1);
    // The star goes before the dot, so "jpg", ".jpg" and "*.jpg" all become "*.jpg". A bare "*" or
    // "." leaves nothing and yields an empty string.
    if (name.starts_with("*")) name.erase(0, 1);
    if (name.starts_with(".")) name.erase(0, 1);
    return name.empty() ? std::string() : "*." + name;
}

// ---- Loop

PortalFileChooser::PortalFileChooser(DesktopBus& bus) : bus_(bus), alive_(std::make_shared<PortalFileChooser*>(this)) {
    // Made before the loop runs, or on it: the loop's first work says which
    // thread it is.
    std::weak_ptr<PortalFileChooser*> alive = alive_;
    bus_.Post([alive] {
        if (const auto self = alive.lock()) (*self)->loopThread_.store(std::this_thread::get_id());
    });
    // sd-bus raises this signal locally when the connection ends. No Response can arrive after it,
    // so the open choices have to be finished here.
    disconnected_ = bus_.MatchSignal("/org/freedesktop/DBus/Local", "org.freedesktop.DBus.Local", "Disconnected",
                                     [this](sd_bus_message*) { EndAll("the bus connection closed"); });
    portalOwner_ = bus_.MatchRule(
        std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
            portal_file_chooser::kPortal + "'",
        [this](sd_bus_message* signal) {
            const char* name = nullptr;
            const char* before = nullptr;
            const char* after = nullptr;
            if (sd_bus_message_read(signal, "sss", &name, &before, &after) < 0) return;
            // The signal carries the name, its old owner and its new one. An empty new owner means
            // that nobody holds the portal's name any more, so no open request will be answered.
            if (after == nullptr || *after == '\0') EndAll("the portal left the bus");
        });
}

// Null means no log line and no post to the loop: the slots are released before EndAll returns,
// while the object their callbacks point to still exists.
PortalFileChooser::~PortalFileChooser() { EndAll(nullptr); }

// The match lasts as long as the returned slot, so whoever drops or replaces the slot stops
// listening. The id is bound into the callback because the signal itself does not carry it.
BusSlot PortalFileChooser::MatchResponse(uint64_t id, const std::string& path) {
    return bus_.MatchSignal(path.c_str(), portal_file_chooser::kRequest, "Response",
                            [this, id](sd_bus_message* signal) { OnResponse(id, signal); });
}

void PortalFileChooser::Start(uint64_t id, const Request& request, const std::shared_ptr<Choice>& choice) {
    sd_bus* bus = bus_.Bus();
    const char* unique = nullptr;
    if (bus == nullptr || sd_bus_get_unique_name(bus, &unique) < 0) {
        choice->Finish({});
        return;
    }
    const std::string token = portal_file_chooser::kTokenPrefix + std::to_string(id);
    // Listening before asking: the answer may come right behind the reply.
    Open& open = open_[id];
    open.choice = choice;
    open.response = MatchResponse(id, portal_file_chooser::RequestPath(unique, token));
    std::weak_ptr<PortalFileChooser*> alive = alive_;
    const bool sent = bus_.Call(
        portal_file_chooser::kPortal, portal_file_chooser::kPortalPath, portal_file_chooser::kFileChooser, "OpenFile",
        [&request, &token](sd_bus_message* call) {
            const char* title = request.directory ? "Choose a folder" : "Choose files";
            int r = sd_bus_message_append(call, "ss", "", title);
            if (r >= 0) r = portal_file_chooser::AppendOptions(call, request, token);
            return r;
        },
        [alive, id](sd_bus_message* reply, const sd_bus_error* error) {
            if (const auto self = alive.lock()) (*self)->OnHandle(id, reply, error);
        });
    // The entry was already made above, so End is needed to remove it along with its match as well
    // as to finish the choice.
    if (!sent) End(id, {});
}

void PortalFileChooser::OnHandle(uint64_t id, sd_bus_message* reply, const sd_bus_error* error) {
    if (reply == nullptr) {
        LogPrint(LOG_UI, "[UI] No file chooser portal (%s)", error && error->name ? error->name : "");
        End(id, {});
        return;
    }
    const char* handle = nullptr;
    if (sd_bus_message_read(reply, "o", &handle) < 0 || handle == nullptr) return End(id, {});
    // The Response may have been handled before this reply, or EndAll may have run; then the entry
    // is gone and there is nothing left to listen for.
    auto it = open_.find(id);
    if (it == open_.end()) return;
    // Portals older than the handle token choose their own path.
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus_.Bus(), &unique);
    if (portal_file_chooser::RequestPath(unique, portal_file_chooser::kTokenPrefix + std::to_string(id)) != handle)
        it->second.response = MatchResponse(id, handle);
}

void PortalFileChooser::OnResponse(uint64_t id, sd_bus_message* signal) {
    // A signal whose code cannot be read counts as ended otherwise. The code stands before the
    // results in the message, so it has to be read first for ReadUris to find the dictionary.
    uint32_t response = 2;
    if (sd_bus_message_read(signal, "u", &response) < 0) response = 2;
    std::vector<std::string> paths;
    if (response == portal_file_chooser::kResponseChosen) paths = PathsOfUris(portal_file_chooser::ReadUris(signal));
    End(id, std::move(paths));
}

void PortalFileChooser::End(uint64_t id, std::vector<std::string> paths) {
    auto it = open_.find(id);
    // An id that has already ended is ignored, so a late reply or a second signal does no harm.
    if (it == open_.end()) return;
    std::shared_ptr<Choice> choice = std::move(it->second.choice);
    // The slot may be the one whose callback runs now: it goes on the next
    // turn of the loop.
    auto slot = std::make_shared<BusSlot>(std::move(it->second.response));
    open_.erase(it);
    // The empty function exists only to own the slot: it is released when the loop has run and
    // dropped the function.
    bus_.Post([slot] {});
    choice->Finish(std::move(paths));
}

void PortalFileChooser::EndAll(const char* why) {
    if (why != nullptr && !open_.empty()) LogPrint(LOG_UI, "[UI] Open choosers end: %s", why);
    std::map<uint64_t, Open> open;
    // open_ is emptied before the first choice finishes, so a later End for one of these ids finds
    // nothing.
    open.swap(open_);
    std::vector<BusSlot> slots;
    for (auto& [id, o] : open) {
        o.choice->Finish({});
        slots.push_back(std::move(o.response));
    }
    // With a reason given, this runs inside a bus callback, so the slots are handed to the loop as
    // in End.
    if (why != nullptr) {
        auto kept = std::make_shared<std::vector<BusSlot>>(std::move(slots));
        bus_.Post([kept] {});
    }
}
