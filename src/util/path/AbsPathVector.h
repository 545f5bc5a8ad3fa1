#pragma once
// Component-wise ancestry of paths: /a/./b, /a//b and /a/b are the same
// path, and /a/bc is not inside /a/b. Components compare as bytes (case
// matters, no Unicode normalisation).

#include <string>

template <class T>
class PathVectorT;
using AbsPathVector = PathVectorT<std::string>;

// The path vector of NormalizePath(path), split on the delimiter.
AbsPathVector MakeAbsolutePathVector(const std::string& path, char delimiter);
// a has fewer components than b and they equal b's first ones. An empty
// vector is a strict ancestor of every non-empty one.
bool IsStrictAncestor(const AbsPathVector& a, const AbsPathVector& b);
