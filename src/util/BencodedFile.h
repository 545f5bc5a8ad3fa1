#pragma once
// Guarded, atomic save and load of bencoded state files (settings, state,
// history). A saved dictionary carries a ".fileguard" entry first, holding the
// SHA-1 of the dictionary; saves go through "<path>.new" and keep the previous
// file as "<path>.old", and loads fall back to these companions.

#include <cstddef>
#include <string>

class BencodedDict;

// Writes the bytes (guarded when they are a dictionary) to "<path>.new",
// syncs, checks that it reads back as a dictionary, then moves the current
// file to "<path>.old" and the new one into place. False when the new file
// cannot be written or checked, else the result of the final rename.
bool SaveBencodedFile(const std::string& path, const void* data, size_t len);

// Loads "<path>.new", the path or "<path>.old", first usable wins.
// Status: 0 the file itself, 1 a companion, 2 none of them exists, 4 not a
// (guarded) bencoded dictionary, other values are read errors (errno, or 5).
// On failure the dictionary is left empty.
int LoadBencodedFile(const std::string& path, BencodedDict& dict);
