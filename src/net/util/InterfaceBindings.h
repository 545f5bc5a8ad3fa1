#pragma once
// Binding expressions: which local addresses the agent may use
// ("bind_interface") and which remote addresses are LAN addresses
// ("net.lan_mask"), as small Boolean expressions over addresses and
// interface names, with the process-wide bindings built from them.
//
// Threads: the core thread builds and replaces the process-wide bindings
// (Init, Reset); network threads and the core thread read them at any time.
// The current instance is published by swapping a shared pointer under a
// small lock that only guards the pointer; an instance is immutable once
// built, so a reader keeps a live copy however long it evaluates. The parser and the validator run on any thread on their own
// resolver.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/util/NetworkInterfaces.h"

// One node of a parsed expression. A match node holds its address already
// masked; "or", "and" use both children, "not" the left one.
struct BindingNode {
    enum Kind : uint8_t { kOr = 0, kAnd = 1, kNot = 2, kMatch = 3, kEmpty = 6 };

    uint8_t kind = kEmpty;
    SockAddr address = SockAddr::MakeAny(true);
    SockAddr mask = SockAddr::MakeAny(true);
    std::unique_ptr<BindingNode> left;
    std::unique_ptr<BindingNode> right;

    BindingNode() = default;
    // Frees a long chain without recursing down it.
    ~BindingNode();
    BindingNode(const BindingNode&) = delete;
    BindingNode& operator=(const BindingNode&) = delete;

    bool IsEmpty() const { return kind == kEmpty; }
    // Must not be called on an empty expression. Needs no stack in
    // proportion to the expression: a setting may chain thousands of operands.
    bool Matches(const SockAddr& a) const;
};

// Turns an interface name (or hardware address text) into its addresses.
class InterfaceResolver {
public:
    // Reads the machine's interfaces on first use and keeps them.
    InterfaceResolver();
    // Works on the given list instead.
    explicit InterfaceResolver(NetworkInterfaceList interfaces);
    virtual ~InterfaceResolver();
    InterfaceResolver(const InterfaceResolver&) = delete;
    InterfaceResolver& operator=(const InterfaceResolver&) = delete;

    // The addresses of the first interface whose name or hardware address is
    // the text; an unknown name is logged and gives the no-match set; null
    // when the name cannot be resolved at all.
    virtual const InterfaceAddressMap* Resolve(std::string_view name) const;
    const NetworkInterfaceList& GetInterfaces() const;
    // One pair of family-0 values that no address satisfies.
    static const InterfaceAddressMap& NoMatch();

private:
    mutable std::once_flag loaded_;
    mutable NetworkInterfaceList interfaces_;
};

// Resolves every name to none: only addresses survive.
class NoValueResolver final : public InterfaceResolver {
public:
    NoValueResolver() : InterfaceResolver(NetworkInterfaceList{}) {}
    const InterfaceAddressMap* Resolve(std::string_view name) const override;
};

// The parsed expression; an empty node when the text does not parse (the
// reason is logged as "Failed parsing ...").
std::unique_ptr<BindingNode> ParseBindingExpression(std::string_view text, const InterfaceResolver& resolver);
// The older list form ("192.168.1.10, 10.0.0.0/8") as an expression
// ("192.168.1.10 | 10.0.0.0/8"); names and bad items are dropped.
std::string UpgradeBindingStr(std::string_view text);
// Accepts the empty text, a text that parses, and one that parses once
// upgraded. The checker of "bind_interface" in the global settings table.
bool IsAcceptableBindInterface(const char* text);
// The first address of the family (interface name order, then address
// order) that the expression matches; the wildcard "::" when none does.
SockAddr FindMatchingAddress(const BindingNode& root, uint8_t family, const NetworkInterfaceList& interfaces);

class InterfaceBindings {
public:
    // Reads the machine's interfaces now.
    InterfaceBindings(std::string_view bindingText, std::string_view lanText);
    // Works on the given interfaces.
    InterfaceBindings(std::string_view bindingText, std::string_view lanText, NetworkInterfaceList interfaces);
    InterfaceBindings(const InterfaceBindings&) = delete;
    InterfaceBindings& operator=(const InterfaceBindings&) = delete;

    // Publishes new bindings. A binding text that does not parse keeps the
    // last one that did (logged), never the wildcard in its place.
    static void Init(const std::string& bindingText, const std::string& lanText);
    static void Reset();
    // The published bindings; null while absent.
    static std::shared_ptr<const InterfaceBindings> Current();
    // A bind-address text of the facade: a numeric address of the family,
    // else the first matching interface address; family 0 when none.
    // Fatal without published bindings.
    static SockAddr ResolveBindAddress(uint8_t family, std::string_view text);

    // Computed when built: interface changes take effect at the next Init.
    SockAddr GetBindAddress(uint8_t family) const;
    // The one address the listening port is bound for: the IPv4 bind
    // address when it is specified, else the IPv6 one (the wildcard "::"
    // without a binding).
    SockAddr GetListenAddress() const;
    // Computed anew from the kept interface list.
    SockAddr FindBindAddress(uint8_t family) const;
    SockAddr ResolveAddressText(uint8_t family, std::string_view text) const;
    const NetworkInterfaceList& GetInterfaces() const { return resolver_.GetInterfaces(); }
    // The LAN expression, else the private ranges; in-process addresses
    // have no rule of their own here.
    bool IsLanAddress(const SockAddr& a) const;
    // Whether the binding text (or its upgraded form) parsed.
    bool HasBinding() const { return !binding_->IsEmpty(); }
    const std::string& GetBindingText() const { return bindingText_; }

    // Where GetBindAddress reads "bind_interface" while no bindings are
    // published (the settings lock lives above this library). Core start-up.
    using BindingTextSource = std::string (*)();
    static void SetBindingTextSource(BindingTextSource source);

private:
    void Build(std::string_view lanText);
    static void Publish(std::shared_ptr<const InterfaceBindings> bindings);

    InterfaceResolver resolver_;
    std::string bindingText_;
    std::unique_ptr<BindingNode> binding_;
    std::unique_ptr<BindingNode> lan_;
    SockAddr bindIPv4_;
    SockAddr bindIPv6_;
};

// With published bindings their address; else one computed from the current
// "bind_interface" value.
SockAddr GetBindAddress(uint8_t family);

namespace Net {
// In-process endpoints always; else the LAN expression when one is set,
// else the private ranges.
bool IsLanAddress(const SockAddr& a);
}  // namespace Net
