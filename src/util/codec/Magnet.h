#pragma once
// Magnet links for a 20-byte info-hash: read and written in the text form
// "magnet:?xt=urn:btih:<hash>&dn=<name>&tr=<tracker>&ws=<web seed>".
// Heap C strings come from the C allocator; release them with free().

#include <cstddef>
#include <cstdint>

#include "util/memory/GrowArray.h"

// Info-hash bytes a magnet link carries.
constexpr size_t kMagnetHashSize = 20;

// Reads a magnet link. Keys are matched by prefix ignoring case ("xt.1" is
// "xt"); "xt" takes 40 hex digits or 32 Base32 characters, "pt" an even number
// of hex digits (at most 40; *hashLength gets the byte count, 20 for "xt").
// "dn" and "fl" give heap copies in *name and *fl, "tr" and "ws" append heap
// copies to the lists. Any output may be null to ignore its key. The result is
// that of the last hash parameter (false when there was none); a hash that
// fails to decode leaves `hash` untouched. A key or value that decodes to a
// NUL byte rejects the whole link, as does a link whose text after "magnet:"
// needs 250,000 bytes or more (reported as a non-fatal assertion). *name and
// *fl are set to null first; on false *name is freed again, while *fl and the
// list entries stay the caller's to free.
bool ParseMagnetLink(const char* link, uint8_t* hash, char** name, char** fl, GrowArrayOf<char*>* trackers,
                     GrowArrayOf<char*>* webSeeds, size_t* hashLength);

// Writes the link into out (size characters with the NUL), cut to fit and
// always terminated; a size of 20 or less gives an empty text. Trackers and
// web seeds follow in list order while at least two characters of room are
// left. A null name or list counts as empty.
void BuildMagnetLink(char* out, size_t size, const uint8_t* hash, const char* name,
                     const GrowArrayOf<char*>* trackers, const GrowArrayOf<char*>* webSeeds);
