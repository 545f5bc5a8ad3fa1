#pragma once
// Logs leave the agent with their secrets hidden: the text is masked while
// it is zipped for sending, the files on disk stay as they are.
//
// Threads: any; no shared state.

#include <string>

#include "util/memory/ByteVector.h"

// The text with the value of every sensitive key (util's IsSensitiveKey)
// replaced by "***": "key=value" (up to "&", a space, a quote, ",", ";" or the
// line end) and JSON "key": "value" (the quoted value). Text without such
// keys comes back byte for byte.
std::string MaskSecretsInLogText(const std::string& text);

// A new archive at archivePath with the one entry entryName holding the
// masked text of source (a plain file). False when the source cannot be read
// or the archive not written.
bool ZipMaskedFile(const std::string& sourcePath, const std::string& entryName, const std::string& archivePath);
// The same for the entries of a ZIP archive: each entry masked into the new
// archive's single entry when the source has exactly one; false otherwise.
bool RezipMaskedArchive(const std::string& sourceArchive, const std::string& archivePath);
