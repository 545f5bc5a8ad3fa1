#pragma once
// A symbolic link in an Azure Blob container: the object store's link handle
// (CloudSymlinkHandle.h) over the Azure Blob file handle.

#include "cloud/CloudSymlinkHandle.h"
#include "cloud/azure/AzFileHandle.h"

using AzSymlinkHandle = CloudSymlinkHandle<AzFileHandle>;
