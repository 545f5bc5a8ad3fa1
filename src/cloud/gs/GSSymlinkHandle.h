#pragma once
// A symbolic link in a Google Storage bucket: the object store's link handle
// (CloudSymlinkHandle.h) over the Google Storage file handle.

#include "cloud/CloudSymlinkHandle.h"
#include "cloud/gs/GSFileHandle.h"

using GSSymlinkHandle = CloudSymlinkHandle<GSFileHandle>;
