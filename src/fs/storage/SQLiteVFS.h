#pragma once
// Two SQLite file systems for reading a whole database fast, registered
// beside the default one (never as the default):
//   "orvanti-vfs"        reads the whole file into memory at open and serves
//                        every read from that copy;
//   "orvanti-readAhead"  reads the file ahead in 4 MiB chunks on a reader
//                        thread while SQLite reads forward, with a 32 KiB
//                        cache for reads that fall elsewhere.
// A main database or log file opened through them is held: its content
// comes from this layer, writes and truncations answer SQLITE_FULL, locks
// and syncs do nothing. Everything else (other files, shared memory of a
// write-ahead log, the file system's own operations) goes to the default
// file system. Meant for one read-only pass over a database nobody writes.
//
// Threads: a file is used by one connection at a time; a read-ahead file
// also has at most one reader thread of its own, which touches only the
// chunk it was handed and its own handle of the file, and is joined before
// the next one starts, at the release code and at close.

#include <cstdint>

namespace SQLiteVFS {

constexpr char kWholeFileName[] = "orvanti-vfs";
constexpr char kReadAheadName[] = "orvanti-readAhead";

// File-control code that ends holding a file: its memory is freed and from
// then on everything goes to the default file system.
constexpr int kReleaseFileControl = 0x125667F8;

constexpr int64_t kReadAheadChunk = 4 * 1024 * 1024;
constexpr int64_t kReadAheadCache = 32 * 1024;
// A whole-file copy is read in pieces of this size.
constexpr int64_t kCopyPiece = 2 * 1024 * 1024;

// Registers both file systems once per process; later calls answer the
// first call's result. SQLITE_OK, or the code of the first failing
// registration.
int Init();

}  // namespace SQLiteVFS
