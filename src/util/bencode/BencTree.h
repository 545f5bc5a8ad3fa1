#pragma once
// Operations on whole value trees: change deltas against a stored tree,
// detaching a tree decoded in place from its input, dotted-path lookup and
// URL queries as dictionaries. None reports failure.

#include <cstddef>
#include <string>

class BencEntity;
class BencodedDict;

namespace BencTree {

// Fills `out` with what in `changes` differs from `stored` and brings `stored`
// up to date: changed and new values are moved from `changes` into `stored`
// and `out` holds references to them (nested dictionaries as nested
// dictionaries of references). Keys named in `skip` are ignored at the top
// level; nothing is ever removed from `stored`. Values compare with
// BencEntity::Equals. `out` points into `stored`: use it before `stored`
// changes again.
void MergeChanges(BencodedDict& out, BencodedDict& stored, BencodedDict& changes, const std::string* skip,
                  size_t skipCount);

// Every borrowed byte range in the tree becomes an owned string, so the tree
// outlives the buffer it was decoded from. References and spans are left as
// they are.
void MakeOwned(BencEntity& value);

// The value at a '.'-separated path (empty components are keys too); null for
// a null start, a missing key or a step through a value that is not a
// dictionary.
BencEntity* GetPath(BencodedDict* dict, const char* path);
const BencEntity* GetPath(const BencodedDict* dict, const char* path);

// "path?name=value&..." as {path: {name: value, ...}} with form-decoded values
// (names are kept as they are). Without `multiValue` a repeated name keeps
// its last value; with it the values are collected into a list. Pieces
// without a name or '=' are skipped.
void FromUrlQuery(BencEntity& out, const char* text, size_t length, bool multiValue);

}  // namespace BencTree
