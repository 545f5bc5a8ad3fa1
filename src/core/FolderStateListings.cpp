/*
 * Gives these FolderState calls bodies without effect: output lists and dictionaries come back
 * exactly as the caller passed them, nothing is stored or written, and GetStatus returns the very
 * dictionary it was given.
 */
#include "core/FolderState.h"

#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"

void FolderState::GetWarnings(BencodedList& /*out*/, bool /*includeIgnored*/, bool /*withData*/, uint64_t /*maxItems*/) {}

void FolderState::GetWarningInfo(BencodedDict& /*out*/, uint64_t /*id*/, bool /*withData*/, uint64_t /*maxItems*/) {}

void FolderState::GetErrors(BencodedList& /*out*/) const {}

void FolderState::IgnoreWarning(uint64_t /*id*/) {}

void FolderState::Load(const BencodedDict& /*stored*/) {}

void FolderState::Save(BencodeWriter& /*out*/) const {}

BencodedDict& FolderState::GetStatus(BencodedDict& out) const { return out; }

void FolderState::ConsolidateIgnoredWarnings() {}
