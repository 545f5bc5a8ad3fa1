#pragma once
// The tray item's menu as a table of items, built once, and the rules that refresh it from the core's status: when the menu is about
// to open (visibility, titles, check marks, which items may be chosen) and
// while it is open (the live activity or speed lines in place). The tray
// item serves the table over the bus and runs an item's action.
//
// QuorbelTrayMenu is the menu of this program: the error line, the upload,
// download and state lines, "Open", "Pause", "Quit".
//
// Threads: the shell's loop only.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

struct CoreStatus;

enum class TrayAction {
    kNone,
    kOpenUI,  // the delegate's "open the interface"
    kPause,   // pause, or resume when paused from the user interface
    kQuit,
};

struct TrayMenuItem {
    int32_t id = 0;   // the bus's item id: 1, 2, ... in menu order
    int32_t tag = 0;  // 0 for none
    bool separator = false;
    std::string label;
    // Whether the item may be chosen; separators are never chosen.
    bool enabled = true;
    bool visible = true;
    bool checkmark = false;  // the item can carry a check mark
    bool checked = false;
    std::string shortcutKey;  // with Control; empty for none
    std::string iconName;     // an icon theme name; empty for none
    TrayAction action = TrayAction::kNone;
    // Enabled only while the core has started (every item but the quit item).
    bool needsCore = true;
    bool operator==(const TrayMenuItem&) const = default;
};

// A shortcut key, sent as a dbusmenu shortcut with Control.
struct TrayShortcut {
    std::string key;
};

// One dbusmenu property of an item.
struct TrayProperty {
    const char* name;
    std::variant<std::string, bool, int32_t, TrayShortcut> value;
};

// The item's dbusmenu properties; withSubmenu when it has children.
std::vector<TrayProperty> TrayPropertiesOf(const TrayMenuItem& item, bool withSubmenu = false);

// What the refresh before opening reads.
struct TrayMenuInputs {
    const CoreStatus& status;
    bool coreStarted = false;
    bool canPause = false;
};

class TrayMenu {
public:
    virtual ~TrayMenu() = default;

    const std::vector<TrayMenuItem>& Items() const { return items_; }
    // Null for an id the menu does not have.
    const TrayMenuItem* Find(int32_t id) const;

    // Before the menu is shown: titles, visibility and check marks, then
    // which items may be chosen. Answers the ids of the items that changed.
    std::vector<int32_t> Prepare(const TrayMenuInputs& in);
    // While the menu is open: the live lines' titles from the new status;
    // visibility waits for the next opening. Answers the changed ids.
    std::vector<int32_t> UpdateOpen(const CoreStatus& status);
    // Which items may be chosen: those that need the core while it has
    // started, all of them only while the tray item is enabled. Answers the
    // changed ids.
    std::vector<int32_t> Validate(bool coreStarted, bool trayEnabled);

protected:
    TrayMenuItem& Add(TrayMenuItem item);
    TrayMenuItem& AddSeparator(int32_t tag = 0);
    TrayMenuItem* ByTag(int32_t tag);
    virtual void Refresh(const TrayMenuInputs& in) = 0;
    virtual void RefreshOpen(const CoreStatus& status) = 0;
    // A non-separator item is hidden when its title is empty.
    void HideEmptyItems();

private:
    std::vector<int32_t> Changed(const std::vector<TrayMenuItem>& before) const;
    void ApplyEnabled();

    std::vector<TrayMenuItem> items_;
    bool coreStarted_ = false;
    bool trayEnabled_ = true;
};

class QuorbelTrayMenu final : public TrayMenu {
public:
    static constexpr int32_t kErrorLine = 9101;
    static constexpr int32_t kErrorSeparator = 9111;
    static constexpr int32_t kUpLine = 9102;
    static constexpr int32_t kDownLine = 9103;
    static constexpr int32_t kStateLine = 9104;
    static constexpr int32_t kPause = 9105;
    static constexpr int32_t kQuitSeparator = 9011;

    explicit QuorbelTrayMenu(const CoreStatus& status);

private:
    void Refresh(const TrayMenuInputs& in) override;
    void RefreshOpen(const CoreStatus& status) override;
};
