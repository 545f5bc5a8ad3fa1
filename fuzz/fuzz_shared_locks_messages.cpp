// Any "sl" dictionary against a shared-locks server on a small tree: the
// server answers or refuses it without a crash, and no path it looks up or
// reports leaves the folder (empty, ".", ".." components, a leading '/',
// NUL). The first input byte picks the sender (low two bits) and whether it
// is read-only (bit 2); the rest is the bencoded message. Each input also
// runs the periodic check with the clock moved on by the byte's high bits.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "shared-locks/SharedLocksTestHost.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/time/CoreClock.h"

namespace {

bool ConfinedPath(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return false;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        const std::string_view name = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
        if (name.empty() || name == "." || name == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// The tree every input starts from: two files under a folder, one locked.
struct Fixture {
    std::shared_ptr<sltest::TestHost> host = std::make_shared<sltest::TestHost>();
    std::shared_ptr<SharedLocksServer> server = sltest::MakeServer(host);
    Fixture() {
        host->files["dir/a.txt"] = SLFileVersion{5, 0, 7};
        SharedLocksServer::Sender sender;
        sender.id = sltest::Peer(1);
        server->OnPeerMessage(sender, sltest::LocksMessage(3, sltest::Handle("dir/a.txt", 3, 1)));
        server->SetLockTimeout(10);
        host->RunPosted();
        host->lookedUp.clear();
    }
};

void CheckPaths(const std::vector<std::string>& paths) {
    for (const std::string& path : paths)
        if (!ConfinedPath(path)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    CoreNow.store(100000);
    Fixture f;
    BencEntity message;
    if (!Bencoding::DecodeAll(data + 1, size - 1, message) || message.GetType() != BENC_DICT) return 0;
    SharedLocksServer::Sender sender;
    sender.id = sltest::Peer(static_cast<uint8_t>(1 + (data[0] & 3)));
    sender.readOnly = (data[0] & 4) != 0;
    f.server->OnPeerMessage(sender, static_cast<const BencodedDict&>(message));
    CheckPaths(f.host->lookedUp);
    CoreNow.store(100000 + (data[0] >> 3));
    f.server->OnPeriodicCheck();
    for (const std::string& line : f.host->RunPosted()) {
        // "kind:path[:modes...]": the path runs to the next ':' (none in the
        // fixture's names).
        const size_t colon = line.find(':');
        const size_t end = line.find(':', colon + 1);
        CheckPaths({line.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1)});
    }
    CheckPaths(f.host->lookedUp);
    return 0;
}
