// The TLS-PSK handler against Debian's openssl command, on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OpenSslInterop.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "net/SyncDiscoveryRegistration.h"
#include "net/TlsPskHandler.h"
#include "support/TestFolderKey.h"
#include "util/codec/Base64.h"

namespace {

// Gives two lowercase digits per byte, high half first: 0x0b becomes "0b", so leading zeros are
// kept and the text is twice as long as the input. The openssl command takes its -psk value in
// this form.
std::string PskInteropHex(const uint8_t* data, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

using PskInteropTool = NetOpenSslTool;
using PskInteropSide = NetHandlerSide;

// Holds the folder key and its PSK in hex, the form handed to the tool. The tool is a member so
// that it outlives ServeOne and a test can drop it between rounds.
class TlsPskInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access(kNetOpenSslTool, X_OK), 0) << "the openssl command is not installed (Debian's openssl)";
        settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        key = testsupport::TestFolderKey(11, testsupport::CountingPeer(3));
        ASSERT_NE(key, nullptr);
        // The tests here set no token on the key, so the handshake depends on the older exchange
        // being allowed.
        key->allowOlderKex = true;
        const FolderPsk psk = key->GetFolderPsk();
        legacyHex = PskInteropHex(psk.key, psk.keyLen);
    }
    // The agent as server: accepts one s_client connection.
    void ServeOne(PskInteropSide& side, const std::string& identity, const std::string& hexKey) {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        // The zeroed address asks for port 0, so the kernel picks a free port and getsockname
        // reads it back for the target. Listening has to start before the tool does: its
        // connection then waits in the backlog until accept.
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
        const std::string target = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        tool = std::make_unique<PskInteropTool>(
            std::vector<std::string>{"s_client", "-connect", target, "-tls1_2", "-cipher", "DHE-PSK-AES128-GCM-SHA256",
                                     "-psk_identity", identity, "-psk", hexKey},
            true);
        ASSERT_TRUE(tool->started());
        // Five bytes with the newline, which is the count the RunUntil below waits for. s_client
        // sends its input as application data, so these bytes reach the handler after the
        // handshake.
        tool->Send("ping\n");
        // Bounds the wait to 20 seconds; accept alone would block for good if the tool never
        // connected.
        pollfd p{listener, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1);
        side.fd = accept(listener, nullptr, nullptr);
        close(listener);
        ASSERT_GE(side.fd, 0);
        // The server's handler is given no folder key. It has to find one through the identity the
        // client sends, which is why the callers register the key before they call this.
        auto handler = std::make_unique<PSKEncryptHandler>(settings);
        handler->SetRole(EncryptHandler::kServer);
        side.Install(std::move(handler));
        // After a failed handshake the plain text stays empty and this condition is never met, so
        // the callers look at done and errors afterwards.
        side.RunUntil([&] { return side.plain.size() >= 5; });
    }

    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<FolderKey> key;
    std::string legacyHex;
    std::unique_ptr<PskInteropTool> tool;
};

TEST_F(TlsPskInteropTest, LegacyExchangeWithTheRightKeyOnly) {
    SyncDiscoveryRegistration share(key);
    // As long as the right key, so that just the value differs: for 64 digits this is 62 zeros and
    // "01".
    const std::string wrong = std::string(legacyHex.size() - 2, '0') + "01";
    for (const auto& [hexKey, works] : {std::pair{legacyHex, true}, std::pair{wrong, false}}) {
        SCOPED_TRACE(works ? "right key" : "wrong key");
        PskInteropSide side;
        ServeOne(side, key->idText, hexKey);
        EXPECT_EQ(side.done, works);
        EXPECT_EQ(side.plain, works ? "ping\n" : "");
        EXPECT_EQ(side.errors, works ? 0 : 1);
        tool.reset();
    }
}

// An identity of another length never completes, whatever key the client uses
// (no zero-filled stand-in key).
TEST_F(TlsPskInteropTest, IdentityOfAnotherLengthNeverCompletes) {
    SyncDiscoveryRegistration share(key);
    const uint8_t zeros[16] = {};
    const std::string identity = Base32Encode(ByteVector(zeros, sizeof(zeros)));
    // The PSK's length goes into the TLS premaster secret along with its bytes, so a zero-filled
    // key would match a client at its own length alone; hence several lengths. For 16 bytes the
    // tool gets 32 zero digits.
    for (const size_t keyBytes : {size_t{1}, size_t{16}, size_t{32}, size_t{256}, size_t{512}}) {
        SCOPED_TRACE(keyBytes);
        PskInteropSide side;
        ServeOne(side, identity, std::string(keyBytes * 2, '0'));
        EXPECT_FALSE(side.done);
        EXPECT_EQ(side.errors, 1);
        EXPECT_EQ(side.handler->GetError().code(), SE_ENC_NEGOTIATION_ERROR);
        tool.reset();
    }
}

// As client: s_server takes the legacy key, and the proof extension it shows
// is 8 bytes of salt and SHA-256(salt, share id).
TEST_F(TlsPskInteropTest, ClientLegacyExchangeAndProofExtension) {
    // Port 0 lets s_server choose a port, which it prints. -nocert works because the PSK suite
    // needs no certificate, and -msg dumps the handshake messages that are parsed below.
    tool = std::make_unique<PskInteropTool>(
        std::vector<std::string>{"s_server", "-accept", "127.0.0.1:0", "-tls1_2", "-nocert", "-cipher",
                                 "DHE-PSK-AES128-GCM-SHA256", "-psk_identity", key->idText, "-psk", legacyHex, "-msg",
                                 "-naccept", "1"},
        true);  // s_server stops at the end of its input
    ASSERT_TRUE(tool->WaitForOutput("ACCEPT 127.0.0.1:"));
    const std::string banner = tool->Output();
    // The marker is 17 characters long, so the substring starts at the port, and stoi stops at the
    // first character that is not a digit.
    const int port = std::stoi(banner.substr(banner.find("ACCEPT 127.0.0.1:") + 17));
    PskInteropSide side;
    side.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(side.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Unlike the server's handler, the client's is handed the key directly, so this test registers
    // no share.
    auto handler = std::make_unique<PSKEncryptHandler>(settings, key, testsupport::CountingPeer(60));
    handler->SetRole(EncryptHandler::kClient);
    side.Install(std::move(handler));
    side.RunUntil([&] { return side.done; });
    ASSERT_TRUE(side.done) << side.errors << " " << side.handler->GetError().ToString() << tool->Output();
    EXPECT_EQ(side.errors, 0);
    const std::string text = "hello from the agent\n";
    EXPECT_TRUE(side.handler->Encrypt(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &side));
    // s_server prints the plain text it receives, so finding the line there shows that it could
    // decrypt it.
    ASSERT_TRUE(tool->WaitForOutput(text));

    // The ClientHello as s_server dumps it, and its extension 224.
    const std::string output = tool->Output();
    const size_t at = output.find("ClientHello\n");
    ASSERT_NE(at, std::string::npos) << output;
    std::vector<uint8_t> hello;
    std::istringstream lines(output.substr(at));
    std::string line;
    std::getline(lines, line);
    // The hex lines of the dump are indented by four spaces; the first line that is not ends the
    // message.
    while (std::getline(lines, line) && line.rfind("    ", 0) == 0) {
        std::istringstream bytes(line);
        std::string hex;
        while (bytes >> hex) hello.push_back(static_cast<uint8_t>(std::stoul(hex, nullptr, 16)));
    }
    std::vector<uint8_t> proof;
    // Big-endian: bytes 00 e0 give 224. Past the end it gives 0, so a short dump ends in the size
    // check below and not in a read outside the vector.
    auto u16 = [&](size_t i) { return i + 1 < hello.size() ? size_t{hello[i]} << 8 | hello[i + 1] : size_t{0}; };
    size_t i = 4 + 2 + 32;                                  // header, version, random
    if (i < hello.size()) i += 1 + hello[i];                // session id
    i += 2 + u16(i);                                        // cipher suites
    if (i < hello.size()) i += 1 + hello[i];                // compression
    // Here i stands at the two-byte length of the extension block. The end is cut to the bytes
    // present.
    const size_t end = std::min(hello.size(), i + 2 + u16(i));
    // An extension is a two-byte type, a two-byte length and its body, so a body of 40 bytes moves
    // i on by 44.
    for (i += 2; i + 4 <= end; i += 4 + u16(i + 2)) {
        if (u16(i) != 224) continue;
        proof.assign(hello.begin() + static_cast<std::ptrdiff_t>(i + 4),
                     hello.begin() + static_cast<std::ptrdiff_t>(std::min(end, i + 4 + u16(i + 2))));
    }
    ASSERT_EQ(proof.size(), 40u);
    const ByteVector& shareId = key->secret->GetShareID();
    // The salt comes before the share id in the hashed bytes; the other order would give another
    // digest.
    std::vector<uint8_t> salted(proof.begin(), proof.begin() + 8);
    salted.insert(salted.end(), shareId.begin(), shareId.end());
    uint8_t digest[32];
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(salted.data(), salted.size(), digest, &size, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(std::memcmp(digest, proof.data() + 8, 32), 0);
}

}  // namespace
