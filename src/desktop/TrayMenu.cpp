#include "desktop/TrayMenu.h"

#include "desktop/CoreController.h"
#include "util/i18n/Localizer.h"

// ---------------------------------------------------------------- the table

std::vector<TrayProperty> TrayPropertiesOf(const TrayMenuItem& item, bool withSubmenu) {
    std::vector<TrayProperty> out;
    if (item.separator) {
        out.push_back({"type", std::string("separator")});
        out.push_back({"visible", item.visible});
        return out;
    }
    out.push_back({"type", std::string("standard")});
    out.push_back({"label", item.label});
    out.push_back({"enabled", item.enabled});
    out.push_back({"visible", item.visible});
    if (item.checkmark) {
        out.push_back({"toggle-type", std::string("checkmark")});
        out.push_back({"toggle-state", int32_t{item.checked ? 1 : 0}});
    }
    if (!item.shortcutKey.empty()) out.push_back({"shortcut", TrayShortcut{item.shortcutKey}});
    if (!item.iconName.empty()) out.push_back({"icon-name", item.iconName});
    if (withSubmenu) out.push_back({"children-display", std::string("submenu")});
    return out;
}

const TrayMenuItem* TrayMenu::Find(int32_t id) const {
    if (id < 1 || static_cast<size_t>(id) > items_.size()) return nullptr;
    return &items_[static_cast<size_t>(id) - 1];
}

TrayMenuItem& TrayMenu::Add(TrayMenuItem item) {
    item.id = static_cast<int32_t>(items_.size()) + 1;
    items_.push_back(std::move(item));
    return items_.back();
}

TrayMenuItem& TrayMenu::AddSeparator(int32_t tag) {
    TrayMenuItem item;
    item.tag = tag;
    item.separator = true;
    item.needsCore = false;
    return Add(std::move(item));
}

TrayMenuItem* TrayMenu::ByTag(int32_t tag) {
    for (TrayMenuItem& item : items_)
        if (item.tag == tag) return &item;
    return nullptr;
}

std::vector<int32_t> TrayMenu::Changed(const std::vector<TrayMenuItem>& before) const {
    std::vector<int32_t> ids;
    for (size_t i = 0; i < items_.size(); ++i)
        if (!(items_[i] == before[i])) ids.push_back(items_[i].id);
    return ids;
}

void TrayMenu::HideEmptyItems() {
    // Separators keep their place: an empty first line leaves its separator.
    for (TrayMenuItem& item : items_)
        if (!item.separator && item.label.empty()) item.visible = false;
}

std::vector<int32_t> TrayMenu::Prepare(const TrayMenuInputs& in) {
    const std::vector<TrayMenuItem> before = items_;
    Refresh(in);
    coreStarted_ = in.coreStarted;
    ApplyEnabled();
    return Changed(before);
}

std::vector<int32_t> TrayMenu::UpdateOpen(const CoreStatus& status) {
    const std::vector<TrayMenuItem> before = items_;
    RefreshOpen(status);
    return Changed(before);
}

std::vector<int32_t> TrayMenu::Validate(bool coreStarted, bool trayEnabled) {
    const std::vector<TrayMenuItem> before = items_;
    coreStarted_ = coreStarted;
    trayEnabled_ = trayEnabled;
    ApplyEnabled();
    return Changed(before);
}

void TrayMenu::ApplyEnabled() {
    for (TrayMenuItem& item : items_)
        item.enabled = !item.separator && trayEnabled_ && (!item.needsCore || coreStarted_);
}

namespace {

TrayMenuItem TrayLine(int32_t tag, std::string label, TrayAction action) {
    TrayMenuItem item;
    item.tag = tag;
    item.label = std::move(label);
    item.action = action;
    return item;
}

TrayMenuItem TrayQuitItem() {
    TrayMenuItem item = TrayLine(0, LocalizeString("Quit %APPNAME%"), TrayAction::kQuit);
    item.shortcutKey = "q";
    item.needsCore = false;
    return item;
}

}  // namespace

// ---------------------------------------------------------------- this program's menu

QuorbelTrayMenu::QuorbelTrayMenu(const CoreStatus& status) {
    Add(TrayLine(kErrorLine, status.errorString, TrayAction::kOpenUI));
    AddSeparator(kErrorSeparator);
    Add(TrayLine(kUpLine, status.activityUp, TrayAction::kOpenUI));
    Add(TrayLine(kDownLine, status.activityDown, TrayAction::kOpenUI));
    Add(TrayLine(kStateLine, status.activityState, TrayAction::kOpenUI));
    AddSeparator();
    Add(TrayLine(0, LocalizeString("Open %APPNAME%"), TrayAction::kOpenUI));
    Add(TrayLine(kPause, LocalizeString("Pause"), TrayAction::kPause)).checkmark = true;
    AddSeparator(kQuitSeparator);
    Add(TrayQuitItem());
    // Nothing may be chosen before the core has started.
    Validate(false, true);
}

void QuorbelTrayMenu::Refresh(const TrayMenuInputs& in) {
    const CoreStatus& s = in.status;
    const bool active = !s.paused && s.activeTransfer;
    TrayMenuItem* pause = ByTag(kPause);
    pause->checked = s.pausedFromUI;
    pause->visible = in.canPause;
    TrayMenuItem* up = ByTag(kUpLine);
    TrayMenuItem* down = ByTag(kDownLine);
    up->visible = down->visible = active;
    up->label = s.activityUp;
    down->label = s.activityDown;
    TrayMenuItem* state = ByTag(kStateLine);
    state->label = s.activityState;
    state->visible = !active;
    TrayMenuItem* error = ByTag(kErrorLine);
    error->label = s.errorString;
    // Computed afresh: an error line hidden while its text was empty shows
    // again once there is an error.
    error->visible = true;
    HideEmptyItems();
}

void QuorbelTrayMenu::RefreshOpen(const CoreStatus& status) {
    ByTag(kUpLine)->label = status.activityUp;
    ByTag(kDownLine)->label = status.activityDown;
    ByTag(kStateLine)->label = status.activityState;
}
