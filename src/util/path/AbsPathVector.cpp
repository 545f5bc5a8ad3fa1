#include "util/path/AbsPathVector.h"

#include "util/path/PathVector.h"
#include "util/path/Paths.h"

AbsPathVector MakeAbsolutePathVector(const std::string& path, char delimiter) {
    return AbsPathVector(NormalizePath(path), delimiter);
}

bool IsStrictAncestor(const AbsPathVector& a, const AbsPathVector& b) {
    const size_t n = a.Size();
    if (n >= b.Size()) return false;
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}
