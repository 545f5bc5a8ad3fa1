/*
 * Runs postdownload::IsPassingError over a fixed table of errno values, so moving a value between
 * the passing and the lasting group needs a matching change here. Zero, no error at all, counts as
 * not passing. A failed row prints its number and text, and the loop goes on.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core/files/jobs/PostDownloadJob.h"

namespace {

TEST(PostDownloadPassingError, ABusyOrChangedPathOrHandlePassesAFullOrClosedVolumeDoesNot) {
    struct Case {
        int err;
        bool passing;
    };
    const Case cases[] = {
        {EBUSY, true},     {ETXTBSY, true}, {EAGAIN, true},  {EINTR, true},    {ENOENT, true},
        {ENOTDIR, true},   {EEXIST, true},  {ENOTEMPTY, true}, {ESTALE, true},
        {postdownload::kLockBusyErrno, true}, {EBADF, true},
        {0, false},        {ENOSPC, false}, {EDQUOT, false}, {EACCES, false},  {EPERM, false},
        {EROFS, false},    {EFBIG, false},  {EIO, false},    {EINVAL, false},  {ENAMETOOLONG, false},
        {EXDEV, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(postdownload::IsPassingError(c.err), c.passing) << c.err << " " << std::strerror(c.err);
}

}  // namespace
