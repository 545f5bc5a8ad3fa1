#pragma once
// Names for temporary files in the system's temporary folder.

#include <cstddef>
#include <string>

// TMPDIR, or "/tmp" when it is not set, without one trailing "/", copied
// into the buffer of size bytes with a NUL. Returns its length; 0 with an
// empty buffer (errno ENAMETOOLONG) when it does not fit, since a cut folder
// name would name another folder.
size_t GetTempPath(size_t size, char* buffer);

// A name "<folder>/<pid>-<counter><random>.<extension>" (hexadecimal) in the
// temporary folder that names nothing yet; an empty extension becomes "qvm",
// in the caller's variable too. Nothing is created: open the name with
// O_EXCL (open mode 6). Empty when no free name is found.
void GetTempFileName(std::string* path, std::string* extension);
