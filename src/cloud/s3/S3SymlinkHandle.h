#pragma once
// A symbolic link in an S3 bucket: the object store's link handle
// (CloudSymlinkHandle.h) over the S3 file handle.

#include "cloud/CloudSymlinkHandle.h"
#include "cloud/s3/S3FileHandle.h"

using S3SymlinkHandle = CloudSymlinkHandle<S3FileHandle>;
