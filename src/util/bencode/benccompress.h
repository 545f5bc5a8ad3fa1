#pragma once
// zlib-compressed bencoding for agent-to-agent messages, and the by-value
// referencing decoders. The entry points are members of Bencoding (declared
// in util/bencserial.h): SerializeCompressed, DecodeCompressed, DecodeDict
// and DecodeViewValue.
//
// The compressed forms never hold the whole uncompressed message: the writer
// stages at most 1 KiB before compressing, the reader decodes from a 1 KiB
// window of inflated text.

#include <cstdint>

#include "util/bencode/bencserial.h"

// The most text a compressed message may inflate to. A peer's small stream
// that expands beyond it fails to decode instead of exhausting memory.
constexpr uint64_t kBencMaxInflatedSize = uint64_t{64} << 20;
