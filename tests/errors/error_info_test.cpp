#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "errors/ErrorInfo.h"
#include "util/SyncPlatformApi.h"
#include "util/string/strfmt.h"

namespace {

std::string SysText(int err) { return PlatformApi::ErrnoToString(err) + "(" + std::to_string(err) + ")"; }

ErrorInfo Make(std::string message, SYNC_ERROR code, int32_t systemError, int32_t httpStatus) {
    ErrorInfo e;
    e.message = std::move(message);
    e.code = code;
    e.system_error = systemError;
    e.http_status = httpStatus;
    return e;
}

TEST(ErrorInfo, Construction) {
    const ErrorInfo none;
    EXPECT_EQ(none.message, "");
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.system_error, 0);
    EXPECT_EQ(none.http_status, 200);
    EXPECT_FALSE(none.HasError());

    const ErrorInfo sys(EACCES, "open");
    EXPECT_EQ(sys.system_error, EACCES);
    EXPECT_EQ(sys.code, 0);
    EXPECT_EQ(sys.http_status, 200);
    EXPECT_EQ(sys.message, "open");

    const ErrorInfo coded(SE_FS_CLOUD_ERROR, "put");
    EXPECT_EQ(coded.code, SE_FS_CLOUD_ERROR);
    EXPECT_EQ(coded.system_error, 0);
    EXPECT_EQ(coded.http_status, 200);

    ErrorInfo copy = Make("m", SE_NET_TIMEOUT, EIO, 503);
    const ErrorInfo copied(copy);
    ErrorInfo target;
    target = copy;
    const ErrorInfo& assigned = target;
    for (const ErrorInfo* e : {&copied, &assigned}) {
        EXPECT_EQ(e->message, "m");
        EXPECT_EQ(e->code, SE_NET_TIMEOUT);
        EXPECT_EQ(e->system_error, EIO);
        EXPECT_EQ(e->http_status, 503);
    }
    copy.message = "changed";
    EXPECT_EQ(copied.message, "m");  // owns its message
}

TEST(ErrorInfo, HasErrorByHttpStatusRange) {
    const struct {
        int32_t status;
        bool error;
    } cases[] = {{200, false}, {204, false}, {299, false}, {199, true}, {300, true},
                 {404, true},  {0, true},    {-1, true},   {412, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(Make("", 0, 0, c.status).HasError(), c.error);
    }
    EXPECT_TRUE(Make("", SE_INVALID_ERROR, 0, 200).HasError());
    EXPECT_TRUE(Make("", 0, -1, 200).HasError());
}

TEST(ErrorInfo, TextsAndFormats) {
    const std::string eacces = SysText(EACCES);
    const struct {
        ErrorInfo value;
        std::string text, brief, verbose;
    } cases[] = {
        // A message alone is not an error.
        {Make("M", 0, 0, 200), "", "", ""},
        {Make("", SE_NET_TIMEOUT, 0, 200), "SE_NET_TIMEOUT", "SE_NET_TIMEOUT", "SE_NET_TIMEOUT"},
        {Make("", SE_NO_NETWORK, 0, 200), "No network connection", "SE_NO_NETWORK", "SE_NO_NETWORK"},
        {Make("M", SE_FS_CLOUD_ERROR, 0, 503), "M", "M", "M, SE_FS_CLOUD_ERROR, http code: 503"},
        {Make("", SE_FS_CLOUD_ERROR, 0, 503), "Cloud request failed", "SE_FS_CLOUD_ERROR",
         "SE_FS_CLOUD_ERROR, http code: 503"},
        {Make("", 0, EACCES, 200), eacces, eacces, eacces},
        {Make("", 0, 0, 404), "", "", "http code: 404"},
        {Make("M", 0, EACCES, 200), "M", "M, system error: " + eacces, "M, system error: " + eacces},
        {Make("", SE_FS_CANT_READ_FILE, EACCES, 500), "Can't read file", "SE_FS_CANT_READ_FILE, system error: " + eacces,
         "SE_FS_CANT_READ_FILE, system error: " + eacces + ", http code: 500"},
        {Make("M", SE_FS_CANT_READ_FILE, ENOENT, 200), "M", "M, system error: " + SysText(ENOENT),
         "M, SE_FS_CANT_READ_FILE, system error: " + SysText(ENOENT)},
        // A code without a row: fallback message, empty name.
        {Make("", kSyncErrorBase + 21, 0, 200), "Unknown error 1000000000021", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verbose);
        EXPECT_EQ(c.value.GetText(), c.text);
        EXPECT_EQ(c.value.Format(false), c.brief);
        EXPECT_EQ(c.value.Format(true), c.verbose);
        EXPECT_EQ(c.value.ToString(), c.verbose);
    }
}

TEST(ErrorInfo, PrintsThroughObjectConversion) {
    const ErrorInfo e = Make("M", SE_FS_CLOUD_ERROR, 0, 503);
    EXPECT_EQ(StrFormat("[%O]", static_cast<const StringSerializable*>(&e)), "[M, SE_FS_CLOUD_ERROR, http code: 503]");
    const StringSerializable& base = e;
    EXPECT_EQ(base.Format(), "M, SE_FS_CLOUD_ERROR, http code: 503");
}

TEST(ErrorInfo, Queries) {
    EXPECT_EQ(ErrorInfo(SE_NO_NETWORK).GetErrorName(), "SE_NO_NETWORK");
    EXPECT_EQ(ErrorInfo().GetErrorName(), "SE_NO_ERROR");

    EXPECT_TRUE(ErrorInfo(ENOENT).IsNoSuchFile());
    EXPECT_TRUE(ErrorInfo(ENAMETOOLONG).IsNoSuchFile());
    EXPECT_FALSE(ErrorInfo(ENOTDIR).IsNoSuchFile());
    EXPECT_FALSE(ErrorInfo().IsNoSuchFile());

    EXPECT_TRUE(Make("", 0, 0, 412).IsPreconditionFailed());
    EXPECT_TRUE(Make("", SE_NET_TIMEOUT, 0, 412).IsPreconditionFailed());
    EXPECT_TRUE(ErrorInfo(SE_FS_FILE_CHANGED).IsPreconditionFailed());
    EXPECT_FALSE(Make("", 0, 0, 409).IsPreconditionFailed());
    EXPECT_FALSE(ErrorInfo(SE_FS_FILE_UPDATE_COLLISION).IsPreconditionFailed());
}

TEST(ErrorInfo, OrderingIgnoresMessage) {
    const ErrorInfo sys1 = Make("", SE_NET_TIMEOUT, 1, 200);
    const ErrorInfo sys2 = Make("", 0, 2, 200);
    EXPECT_TRUE(ErrorInfo::IsLess(sys1, sys2));
    EXPECT_FALSE(ErrorInfo::IsLess(sys2, sys1));

    const ErrorInfo a = Make("a", SE_NET_TIMEOUT, EIO, 503);
    const ErrorInfo b = Make("b", SE_NET_TIMEOUT, EIO, 503);
    EXPECT_FALSE(ErrorInfo::IsLess(a, b));
    EXPECT_FALSE(ErrorInfo::IsLess(b, a));

    // Codes compare signed: SE_INVALID_ERROR sorts before none.
    EXPECT_TRUE(ErrorInfo::IsLess(ErrorInfo(SE_INVALID_ERROR), ErrorInfo()));
    EXPECT_TRUE(ErrorInfo::IsLess(Make("", 0, 0, 200), Make("", 0, 0, 404)));
    EXPECT_TRUE(ErrorInfo::IsLess(Make("", 0, -1, 200), Make("", 0, 0, 200)));

    std::set<ErrorInfo, decltype(&ErrorInfo::IsLess)> keys(&ErrorInfo::IsLess);
    for (const ErrorInfo& e : {a, b, sys2, sys1, ErrorInfo()}) keys.insert(e);
    ASSERT_EQ(keys.size(), 4u);
    std::vector<int32_t> order;
    for (const ErrorInfo& e : keys) order.push_back(e.system_error);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(keys.find(b)->message, "a");  // equivalent: first one kept
}

}  // namespace
