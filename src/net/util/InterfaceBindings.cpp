/*
 * Parses bind expressions, made of addresses, subnets and interface names joined by |, &, ! and
 * parentheses, into a tree of BindingNode and uses it to pick the local addresses to bind to and
 * to tell LAN addresses from others. An InterfaceBindings object parses its texts, lists the
 * interfaces and computes both bind addresses while it is constructed, and is read-only
 * afterwards. Init publishes such an object through one shared pointer, and readers work on their
 * own copy of that pointer. Until something is published, the free GetBindAddress builds a
 * temporary object from the registered text source, while ResolveBindAddress asserts.
 */
#include "net/util/InterfaceBindings.h"

#include <atomic>
#include <cctype>
#include <stdexcept>
#include <utility>
#include <vector>

#include "util/print/LogPrint.h"

namespace {

const char* const kBindingsSource = QS_ASSERT_SOURCE("net/util/InterfaceBindings");
constexpr int kLineNoBindings = 1;
constexpr int kLineBadNode = 2;

// Scanner classes; every byte not listed is an operand byte.
enum TokenClass : int { kClassOr = 0, kClassAnd = 1, kClassNot = 2, kClassOpen = 4, kClassClose = 5, kClassOperand = 6 };

// The class values of the operators double as their binding strength: | is 0, & is 1 and ! is 2.
// The parser compares them as numbers, so their order must stay, and the parentheses must stay
// above kClassNot.
int ClassOf(char c) {
    switch (c) {
        case '|': return kClassOr;
        case '&': return kClassAnd;
        case '!': return kClassNot;
        case '(': return kClassOpen;
        case ')': return kClassClose;
        default: return kClassOperand;
    }
}

// The cast is needed because isspace is undefined for negative values, which a plain char holds
// for bytes above 127 where char is signed.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Carries a parse failure out of the nested calls. ParseBindingExpression and UpgradeBindingStr
// catch it, so it stays inside this code.
struct BindingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(std::string text) { throw BindingError(std::move(text)); }

std::unique_ptr<BindingNode> MatchNode(const SockAddr& address, const SockAddr& mask) {
    auto node = std::make_unique<BindingNode>();
    node->kind = BindingNode::kMatch;
    node->mask = mask;
    node->address = SockAddr::ApplyMask(mask, address);
    return node;
}

std::unique_ptr<BindingNode> JoinNode(uint8_t kind, std::unique_ptr<BindingNode> left,
                                      std::unique_ptr<BindingNode> right) {
    auto node = std::make_unique<BindingNode>();
    node->kind = kind;
    node->left = std::move(left);
    node->right = std::move(right);
    return node;
}

SockAddr ParseBindingMask(std::string_view text, const SockAddr& address) {
    if (text.find_first_not_of("0123456789") == std::string_view::npos) {
        uint64_t prefix = 0;
        for (const char c : text) {
            prefix = prefix * 10 + static_cast<uint64_t>(c - '0');
            // Checked after each digit, so prefix is at most 4294967295 before the next
            // multiplication and the 64-bit value cannot wrap, however long the digit string is.
            if (prefix > UINT32_MAX) Fail("unrecognized token: " + std::string(text));
        }
        const SockAddr mask = SockAddr::MaskFromPrefix(address, static_cast<uint32_t>(prefix));
        if (mask.family == 0) Fail("unrecognized token: " + std::string(text));
        return mask;
    }
    bool ok = false;
    const SockAddr mask = SockAddr::Parse(text, &ok);
    if (!ok) Fail("unrecognized token: " + std::string(text));
    return mask;
}

// Turns one operand into a tree. A numeric address is tried first and gets a full mask when none
// is given; other text is looked up as a name, which becomes an "or" over the addresses the
// resolver returns.
std::unique_ptr<BindingNode> ParseBindingOperand(std::string_view text, const InterfaceResolver& resolver) {
    std::vector<std::string_view> parts;
    for (size_t start = 0; start <= text.size();) {
        const size_t slash = std::min(text.find('/', start), text.size());
        if (slash > start) parts.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    if (parts.empty() || parts.size() > 2) Fail("unrecognized token: " + std::string(text));

    bool ok = false;
    const SockAddr address = SockAddr::Parse(parts[0], &ok);
    if (ok) {
        const SockAddr mask = parts.size() == 2 ? ParseBindingMask(parts[1], address) : SockAddr::FullMask(address);
        return MatchNode(address, mask);
    }
    const InterfaceAddressMap* set = resolver.Resolve(parts[0]);
    // A null set means the resolver does not accept names at all. InterfaceResolver answers an
    // unknown name with a no-match set instead, so this failure comes with NoValueResolver.
    if (set == nullptr) Fail("unrecognized token: " + std::string(parts[0]));
    std::unique_ptr<BindingNode> root;
    for (const auto& [held, netmask] : *set) {
        std::unique_ptr<BindingNode> match = MatchNode(held, netmask);
        // The chain grows to the left, one level deeper per address. Matches and the destructor of
        // BindingNode therefore walk the tree in loops and not by recursion.
        root = root ? JoinNode(BindingNode::kOr, std::move(root), std::move(match)) : std::move(match);
    }
    // An interface without addresses matches nothing.
    if (!root) root = MatchNode(SockAddr::MakeNone(), SockAddr::MakeNone());
    return root;
}

// An operator-precedence parser with two stacks: operators wait in operators_ until a weaker or
// equal one, a closing parenthesis or the end of the text applies them to the finished subtrees in
// operands_. One object parses one text.
class ExpressionParser {
public:
    ExpressionParser(std::string_view text, const InterfaceResolver& resolver) : text_(text), resolver_(resolver) {}

    std::unique_ptr<BindingNode> Run() {
        size_t pos = SkipBlanks(0);
        if (pos == text_.size()) Fail("expected operand: <end>");
        // The class of the last operand or operator, -1 before the first. Parentheses leave it
        // unchanged, so "a (b)" is refused at b just like "a b".
        int previous = -1;
        while (pos < text_.size()) {
            const char c = text_[pos];
            const int cls = ClassOf(c);
            if (cls == kClassOperand) {
                size_t end = pos;
                while (end < text_.size() && ClassOf(text_[end]) == kClassOperand && !IsBlank(text_[end])) ++end;
                const std::string_view operand = text_.substr(pos, end - pos);
                if (previous == kClassOperand) Fail("expected operator before: " + std::string(operand));
                operands_.push_back(ParseBindingOperand(operand, resolver_));
                previous = kClassOperand;
                pos = end;
            } else if (cls == kClassOr || cls == kClassAnd) {
                if (previous == kClassOr || previous == kClassAnd || previous == kClassNot)
                    Fail("expected operand: " + std::string(text_.substr(pos)));
                // Applies the waiting operators that bind at least as strongly, which makes equal
                // ones group from the left. In "a | b & c" the | stays waiting at the &, giving a
                // | (b & c); in "a & b | c" the & is applied first. An open parenthesis has class
                // 4, above kClassNot, and stops the loop.
                while (!operators_.empty() && ClassOf(operators_.back()) >= cls && ClassOf(operators_.back()) <= kClassNot)
                    ApplyTop();
                operators_.push_back(c);
                previous = cls;
                ++pos;
            } else if (cls == kClassNot) {
                while (!operators_.empty() && operators_.back() == '!') ApplyTop();
                operators_.push_back(c);
                previous = cls;
                ++pos;
            } else if (cls == kClassOpen) {
                operators_.push_back(c);
                ++pos;
            } else {
                // Applies everything back to the matching open parenthesis and drops that
                // parenthesis. The group is then a single subtree on top of operands_.
                for (;;) {
                    if (operators_.empty()) Fail("syntax error, unmatched paren");
                    if (operators_.back() == '(') {
                        operators_.pop_back();
                        break;
                    }
                    ApplyTop();
                }
                ++pos;
            }
            pos = SkipBlanks(pos);
        }
        if (previous != kClassOperand) Fail("expected operand: <end>");
        while (!operators_.empty()) {
            // A parenthesis still waiting at the end of the text was not closed.
            if (operators_.back() == '(') Fail("syntax error");
            ApplyTop();
        }
        // Catches operands that no operator joined: "a !b" passes the earlier checks, because the
        // ! stands between the two, but leaves both a and !b here.
        if (operands_.size() != 1) Fail("syntax error");
        return std::move(operands_.back());
    }

private:
    size_t SkipBlanks(size_t pos) const {
        while (pos < text_.size() && IsBlank(text_[pos])) ++pos;
        return pos;
    }

    void ApplyTop() {
        const char op = operators_.back();
        operators_.pop_back();
        if (op == '!') {
            if (operands_.empty()) Fail("syntax error, no enough operands");
            std::unique_ptr<BindingNode> inner = std::move(operands_.back());
            operands_.pop_back();
            // The operand of a "not" goes into the left child and the right one stays null;
            // Matches relies on this.
            operands_.push_back(JoinNode(BindingNode::kNot, std::move(inner), nullptr));
            return;
        }
        // Reached by text such as "| a", where the operator had no left operand when it was read.
        if (operands_.size() < 2) Fail("syntax error, no enough operands");
        // The right operand was pushed last, so it comes off first.
        std::unique_ptr<BindingNode> right = std::move(operands_.back());
        operands_.pop_back();
        std::unique_ptr<BindingNode> left = std::move(operands_.back());
        operands_.pop_back();
        operands_.push_back(JoinNode(op == '|' ? BindingNode::kOr : BindingNode::kAnd, std::move(left), std::move(right)));
    }

    std::string_view text_;
    const InterfaceResolver& resolver_;
    std::vector<char> operators_;
    std::vector<std::unique_ptr<BindingNode>> operands_;
};

// The characters that numeric IPv4 and IPv6 addresses and their masks are written in.
// UpgradeBindingStr treats every other character as a separator.
bool IsUpgradeChar(char c) {
    return c == '.' || c == '/' || c == ':' || c == '[' || c == ']' || (c >= '0' && c <= '9') ||
           (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The published bindings. Held only to copy or swap the pointer: a reader
// evaluates its own copy outside the lock, and the old instance is freed by
// whoever drops the last copy.
std::mutex g_bindingsLock;
// Null before the first Init and after Reset.
std::shared_ptr<const InterfaceBindings> g_bindings;
// Asked by the free GetBindAddress only while no bindings are published.
std::atomic<InterfaceBindings::BindingTextSource> g_bindingTextSource{nullptr};
// The last binding text that parsed (core thread, under the mutex).
std::mutex g_lastGoodMutex;
std::string g_lastGoodBindingText;

}  // namespace

// ---- Evaluation

BindingNode::~BindingNode() {
    // Children are moved to a list before their parent is destroyed, so each node dies without
    // children and its own destructor has nothing to descend into. A long "or" chain thus cannot
    // exhaust the stack.
    std::vector<std::unique_ptr<BindingNode>> rest;
    if (left) rest.push_back(std::move(left));
    if (right) rest.push_back(std::move(right));
    while (!rest.empty()) {
        std::unique_ptr<BindingNode> node = std::move(rest.back());
        rest.pop_back();
        if (node->left) rest.push_back(std::move(node->left));
        if (node->right) rest.push_back(std::move(node->right));
    }
}

// Evaluates the tree without recursion. A "not" only flips negate, and an "or" or "and" waits in
// pending while its left child is evaluated with a fresh negation. The right child is skipped when
// the left one decides.
bool BindingNode::Matches(const SockAddr& a) const {
    // The "or"/"and" nodes whose left child is being evaluated on its own,
    // each with the negation in force at it.
    struct Pending {
        const BindingNode* node;
        bool negate;
    };
    std::vector<Pending> pending;
    const BindingNode* node = this;
    bool negate = false;
    for (;;) {
        bool result = false;
        switch (node->kind) {
            case kOr:
            case kAnd:
                pending.push_back({node, negate});
                node = node->left.get();
                negate = false;
                continue;
            case kNot:
                negate = !negate;
                node = node->left.get();
                continue;
            case kMatch:
                result = SockAddr::MatchesMasked(a, node->address, node->mask) != negate;
                break;
            // Other kinds have no truth value, so the callers here check IsEmpty before they
            // evaluate a parsed tree.
            default:
                AssertFailed(kBindingsSource, kLineBadNode, kAssertCode);
        }
        // `result` is the value of the subtree just finished; settle the
        // nodes waiting on it until one needs its right child.
        for (;;) {
            if (pending.empty()) return result;
            const Pending up = pending.back();
            pending.pop_back();
            // A true left child decides an "or", a false one an "and". Otherwise the node's value
            // is that of its right child, which takes over the node's negation: for !(a | b) with
            // a false, the result is b evaluated with negate set.
            const bool decided = up.node->kind == kOr ? result : !result;
            if (decided) {
                result = (up.node->kind == kOr) != up.negate;
                continue;
            }
            node = up.node->right.get();
            negate = up.negate;
            break;
        }
    }
}

// ---- Resolvers

InterfaceResolver::InterfaceResolver() = default;

InterfaceResolver::InterfaceResolver(NetworkInterfaceList interfaces) : interfaces_(std::move(interfaces)) {
    // Spends the once-flag, so that GetInterfaces keeps the given list and does not replace it
    // with the system's.
    std::call_once(loaded_, [] {});
}

InterfaceResolver::~InterfaceResolver() = default;

const NetworkInterfaceList& InterfaceResolver::GetInterfaces() const {
    // The interfaces are listed at most once per resolver, on first need. Later changes on the
    // machine show up only in a new resolver.
    std::call_once(loaded_, [this] { interfaces_ = ListNetworkInterfaces(0); });
    return interfaces_;
}

const InterfaceAddressMap& InterfaceResolver::NoMatch() {
    static const InterfaceAddressMap set{{SockAddr::MakeNone(), SockAddr::MakeNone()}};
    return set;
}

const InterfaceAddressMap* InterfaceResolver::Resolve(std::string_view name) const {
    for (const auto& [interfaceName, record] : GetInterfaces()) {
        if (interfaceName == name || record.hardwareAddress == name) return &record.addresses;
    }
    const std::string text(name);
    LogPrintMasked(LOG_NET, "unknown entity %S, replaced with no-match", text.c_str());
    return &NoMatch();
}

const InterfaceAddressMap* NoValueResolver::Resolve(std::string_view) const { return nullptr; }

// ---- Parsing

std::unique_ptr<BindingNode> ParseBindingExpression(std::string_view text, const InterfaceResolver& resolver) {
    try {
        return ExpressionParser(text, resolver).Run();
    } catch (const BindingError& error) {
        const std::string whole(text);
        LogPrintMasked(LOG_NET, "Failed parsing %S: %S", whole.c_str(), error.what());
        // A failure is reported as an empty node, not as null, so callers can test IsEmpty
        // directly.
        return std::make_unique<BindingNode>();
    }
}

std::string UpgradeBindingStr(std::string_view text) {
    const NoValueResolver resolver;
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        if (!IsUpgradeChar(text[pos])) {
            ++pos;
            continue;
        }
        size_t end = pos;
        while (end < text.size() && IsUpgradeChar(text[end])) ++end;
        const std::string_view token = text.substr(pos, end - pos);
        pos = end;
        try {
            ParseBindingOperand(token, resolver);
        } catch (const BindingError&) {
            continue;
        }
        if (!out.empty()) out += " | ";
        out += token;
    }
    return out;
}

// Accepts what Build can read, by the same two attempts; null or empty text means no binding and
// is accepted too.
bool IsAcceptableBindInterface(const char* text) {
    if (text == nullptr || *text == '\0') return true;
    const InterfaceResolver resolver;
    if (!ParseBindingExpression(text, resolver)->IsEmpty()) return true;
    return !ParseBindingExpression(UpgradeBindingStr(text), resolver)->IsEmpty();
}

// The first match in list order wins. Without one the result is the value FindBindAddress gives
// for IPv6 when there is no binding, whatever family was asked for.
SockAddr FindMatchingAddress(const BindingNode& root, uint8_t family, const NetworkInterfaceList& interfaces) {
    for (const auto& [name, record] : interfaces)
        for (const auto& [held, netmask] : record.addresses)
            if (held.family == family && root.Matches(held)) return held;
    return SockAddr::MakeAny(true);
}

// ---- Bindings

InterfaceBindings::InterfaceBindings(std::string_view bindingText, std::string_view lanText)
    : bindingText_(bindingText) {
    Build(lanText);
}

InterfaceBindings::InterfaceBindings(std::string_view bindingText, std::string_view lanText,
                                     NetworkInterfaceList interfaces)
    : resolver_(std::move(interfaces)), bindingText_(bindingText) {
    Build(lanText);
}

void InterfaceBindings::Build(std::string_view lanText) {
    // Both trees start as empty nodes, so the IsEmpty tests work when a text is empty.
    binding_ = std::make_unique<BindingNode>();
    lan_ = std::make_unique<BindingNode>();
    if (!bindingText_.empty()) {
        binding_ = ParseBindingExpression(bindingText_, resolver_);
        if (binding_->IsEmpty()) binding_ = ParseBindingExpression(UpgradeBindingStr(bindingText_), resolver_);
    }
    // The LAN text gets no second attempt: if it fails to parse, lan_ is empty and IsLanAddress
    // falls back to the private ranges.
    if (!lanText.empty()) lan_ = ParseBindingExpression(lanText, resolver_);
    // Readers on other threads see a finished object: nothing is filled later.
    resolver_.GetInterfaces();
    bindIPv4_ = FindBindAddress(SockAddr::kFamilyIPv4);
    bindIPv6_ = FindBindAddress(SockAddr::kFamilyIPv6);
}

SockAddr InterfaceBindings::FindBindAddress(uint8_t family) const {
    if (binding_->IsEmpty()) {
        return family == SockAddr::kFamilyIPv6 ? SockAddr::MakeAny(true) : SockAddr::FromIPv4(0, 0);
    }
    return FindMatchingAddress(*binding_, family, resolver_.GetInterfaces());
}

SockAddr InterfaceBindings::GetBindAddress(uint8_t family) const {
    return family == SockAddr::kFamilyIPv4 ? bindIPv4_ : bindIPv6_;
}

SockAddr InterfaceBindings::GetListenAddress() const {
    return bindIPv4_.IsSpecified() ? bindIPv4_ : bindIPv6_;
}

SockAddr InterfaceBindings::ResolveAddressText(uint8_t family, std::string_view text) const {
    bool ok = false;
    const SockAddr numeric = SockAddr::Parse(text, &ok);
    // Numeric text is returned without checking that an interface holds it, but it must be of the
    // requested family.
    if (ok) return numeric.family == family ? numeric : SockAddr::MakeNone();
    const std::unique_ptr<BindingNode> root = ParseBindingExpression(text, resolver_);
    if (root->IsEmpty()) return SockAddr::MakeNone();
    for (const auto& [name, record] : resolver_.GetInterfaces())
        for (const auto& [held, netmask] : record.addresses)
            if (held.family == family && root->Matches(held)) return held;
    return SockAddr::MakeNone();
}

bool InterfaceBindings::IsLanAddress(const SockAddr& a) const {
    return lan_->IsEmpty() ? (a).IsPrivate() : lan_->Matches(a);
}

void InterfaceBindings::Init(const std::string& bindingText, const std::string& lanText) {
    auto built = std::make_shared<const InterfaceBindings>(bindingText, lanText);
    {
        std::lock_guard<std::mutex> hold(g_lastGoodMutex);
        if (bindingText.empty() || built->HasBinding()) {
            g_lastGoodBindingText = bindingText;
        } else if (!g_lastGoodBindingText.empty()) {
            // A typo must not open every interface: the agent keeps what it had.
            LogPrint(LOG_ERROR, "Bindings: bind_interface %S cannot be read, keeping %S", bindingText.c_str(),
                     g_lastGoodBindingText.c_str());
            built = std::make_shared<const InterfaceBindings>(g_lastGoodBindingText, lanText);
        } else {
            LogPrint(LOG_ERROR, "Bindings: bind_interface %S cannot be read, no binding", bindingText.c_str());
        }
    }
    Publish(std::move(built));
}

void InterfaceBindings::Reset() { Publish(nullptr); }

void InterfaceBindings::Publish(std::shared_ptr<const InterfaceBindings> bindings) {
    {
        std::lock_guard<std::mutex> hold(g_bindingsLock);
        g_bindings.swap(bindings);
    }
    // The previous instance, when this was its last copy, is freed here, outside the lock.
}

// The returned copy keeps its instance alive even if Init or Reset replaces it meanwhile. It is
// null when nothing is published.
std::shared_ptr<const InterfaceBindings> InterfaceBindings::Current() {
    std::lock_guard<std::mutex> hold(g_bindingsLock);
    return g_bindings;
}

SockAddr InterfaceBindings::ResolveBindAddress(uint8_t family, std::string_view text) {
    const std::shared_ptr<const InterfaceBindings> current = Current();
    // Needs an earlier Init, unlike the free GetBindAddress, which can do without.
    if (!current) AssertFailed(kBindingsSource, kLineNoBindings, kAssertCode);
    return current->ResolveAddressText(family, text);
}

void InterfaceBindings::SetBindingTextSource(BindingTextSource source) {
    g_bindingTextSource.store(source, std::memory_order_release);
}

SockAddr GetBindAddress(uint8_t family) {
    if (const std::shared_ptr<const InterfaceBindings> current = InterfaceBindings::Current())
        return current->GetBindAddress(family);
    const InterfaceBindings::BindingTextSource source = g_bindingTextSource.load(std::memory_order_acquire);
    const std::string text = source ? source() : std::string();
    // Without a binding nothing needs the interfaces.
    if (text.empty()) return InterfaceBindings(text, std::string_view(), NetworkInterfaceList{}).FindBindAddress(family);
    // Parses the text and lists the interfaces anew on each call, since this temporary object is
    // not published.
    return InterfaceBindings(text, std::string_view()).FindBindAddress(family);
}

bool Net::IsLanAddress(const SockAddr& a) {
    // In-process addresses count as LAN whatever the configured LAN expression says.
    if (a.family == SockAddr::kFamilyInProc) return true;
    if (const std::shared_ptr<const InterfaceBindings> current = InterfaceBindings::Current())
        return current->IsLanAddress(a);
    return (a).IsPrivate();
}
