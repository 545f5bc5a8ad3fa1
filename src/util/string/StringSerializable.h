#pragma once
// Base of every object that prints itself through the %O conversion.

#include <string>

class StringSerializable {
public:
    virtual ~StringSerializable() = default;
    // The object's text; what %O prints.
    virtual std::string ToString() const = 0;
    // The same text in the system's string type.
    virtual std::string Format() const { return ToString(); }
};
