#pragma once
// A dispatch object seen by the page host as a script object: the page API
// object "trovel" as the page calls it. Member names are looked up with
// GetDispID; arguments and results go through the conversions of
// ScriptValues.h. Every failure is logged with its code and answered with
// nothing (a method) or undefined (a read); nothing is thrown to the page.
//
// The log lines (category 0x400) name the wrapper and the member only: a
// member's arguments and results carry passwords and folder secrets.
//
// Threads: the page's thread; the object holds one reference to the
// dispatch object for its whole life.

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/bencode/bencoding.h"
#include "util/process/ScriptVariant.h"

class PageScriptObject {
public:
    // Takes a reference of its own.
    PageScriptObject(IDispatchEx* object, std::string pathName);
    ~PageScriptObject();
    PageScriptObject(const PageScriptObject&) = delete;
    PageScriptObject& operator=(const PageScriptObject&) = delete;

    // Calls the member with the arguments; nothing when the call failed. Their
    // script objects are read in place for the call, not copied: a member
    // that keeps one gets a copy of its own when the call returns.
    std::optional<BencEntity> InvokeMethod(const std::string& name, std::span<const BencEntity> arguments);
    std::optional<BencEntity> InvokeMethod(const std::string& name, std::initializer_list<BencEntity> arguments) {
        return InvokeMethod(name, std::span<const BencEntity>(arguments.begin(), arguments.size()));
    }
    // Sets the member to the value.
    void SetValue(const std::string& name, const BencEntity& value);
    // The member's value; undefined (empty) on failure. "obj" is undefined
    // without asking the object.
    BencEntity GetValue(const std::string& name);
    // The readable members in table order, then "obj".
    std::vector<std::string> AttributeKeys();

    IDispatchEx* GetDispatch() const { return object_; }
    const std::string& PathName() const { return pathName_; }

private:
    // Flags 12 as scripts ask; an unknown name leaves -1, which fails later.
    DISPID LookUp(const std::string& name);

    IDispatchEx* object_;
    std::string pathName_;
    // The last name found: the page calls the same member over and over, and
    // an id stays the member's for the object's whole life.
    std::string lastName_;
    DISPID lastId_ = DISPID_UNKNOWN;
};
