#include <gtest/gtest.h>

#include <string>

#include "net/DataPipeError.h"

namespace {

struct PipeErrorFormCase {
    const char* what;
    DataPipeError error;
    SYNC_ERROR code;
    const char* location;
    const char* message;
    const char* text;
};

TEST(DataPipeErrorTest, ConstructorsFillTextsAndPrintTheCodeName) {
    const PipeErrorFormCase cases[] = {
        {"none", DataPipeError(), SE_NO_ERROR, "", "", "SE_NO_ERROR  error: "},
        {"code alone keeps empty texts", DataPipeError(SE_NET_TIMEOUT), SE_NET_TIMEOUT, "", "",
         "SE_NET_TIMEOUT  error: "},
        {"empty message comes from the table", DataPipeError(kSyncErrorBase + 36867, "", ""), SE_NET_TIMEOUT, "",
         "SE_NET_TIMEOUT", "SE_NET_TIMEOUT  error: SE_NET_TIMEOUT"},
        {"table message with a location", DataPipeError(SE_CONNECTION_EOF, "tcp", ""), SE_CONNECTION_EOF, "tcp",
         "Connection closed", "SE_CONNECTION_EOF tcp error: Connection closed"},
        {"given message wins", DataPipeError(SE_ENC_TLS_ERROR, "EncryptHandler", "bad record"), SE_ENC_TLS_ERROR,
         "EncryptHandler", "bad record", "SE_ENC_TLS_ERROR EncryptHandler error: bad record"},
        {"system error number", DataPipeError(SE_NET_PROTOCOL_DISABLED, 104), SE_NET_PROTOCOL_DISABLED, "",
         "Protocol disabled: 104", "SE_NET_PROTOCOL_DISABLED  error: Protocol disabled: 104"},
    };
    for (const PipeErrorFormCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.location(), c.location);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.ToString(), c.text);
    }
}

TEST(DataPipeErrorTest, SetIfEmptyKeepsTheFirstErrorAndNeitherTakesTheLocation) {
    const DataPipeError raised(SE_CONNECTION_EOF, "tcp", "reset by peer");

    DataPipeError empty(SE_NO_ERROR, "EncryptHandler", "unused");
    empty.SetIfEmpty(raised);
    EXPECT_EQ(empty.code(), SE_CONNECTION_EOF);
    EXPECT_EQ(empty.message(), "reset by peer");
    EXPECT_EQ(empty.location(), "EncryptHandler");

    DataPipeError first(SE_NET_TIMEOUT, "socket", "idle");
    first.SetIfEmpty(raised);
    EXPECT_EQ(first.code(), SE_NET_TIMEOUT);
    EXPECT_EQ(first.message(), "idle");

    first.Assign(raised);
    EXPECT_EQ(first.code(), SE_CONNECTION_EOF);
    EXPECT_EQ(first.message(), "reset by peer");
    EXPECT_EQ(first.location(), "socket");
}

}  // namespace
