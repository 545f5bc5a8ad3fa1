#pragma once
// Encrypting a secret value of a value tree with the application key.

class BencEntity;

namespace BencTree {

// Replaces a string or byte-range value by its encrypted form; every plain
// copy on the way, the value's own bytes included, is overwritten with 0xAA
// (a byte range must therefore point to writable memory). Other values are
// left unchanged.
void EncryptInPlace(BencEntity& value);

}  // namespace BencTree
