/*
 * Builds the popover's menu tree from one PopoverData value and routes clicks on it to the
 * delegate. SetData stores new data and Build makes the whole tree anew, while IdFor matches rows
 * to the previous tree by text keys so that their ids survive. Click looks the id up in the
 * current tree and calls the delegate according to the node's action. Node pointers from Find are
 * valid only until the next SetData, which replaces the tree.
 */
#include "desktop/PopoverMainView.h"

#include "util/codec/TextForms.h"
#include "util/i18n/Localizer.h"

namespace {

// Depth first, with the node itself tested before its children. The result points into the tree
// that was passed in.
const PopoverMenuNode* FindIn(const PopoverMenuNode& node, int32_t id) {
    if (node.item.id == id) return &node;
    for (const PopoverMenuNode& child : node.children)
        if (const PopoverMenuNode* found = FindIn(child, id)) return found;
    return nullptr;
}

// "/opt/Foo.app/" gives "Foo.app". The size test keeps a lone "/" from being trimmed away; nothing
// follows its slash, so it gives an empty name.
std::string LastComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// A negative rate is shown as 0; cast to unsigned as it is, it would turn into a huge number.
std::string RateText(int64_t rate, bool bits) {
    return StringForSize(static_cast<uint64_t>(rate > 0 ? rate : 0), bits) + "/s";
}

}  // namespace

PopoverMainView::PopoverMainView(Delegate* delegate) : delegate_(delegate) { Build(); }

void PopoverMainView::SetData(PopoverData data) {
    data_ = std::move(data);
    Build();
}

const PopoverMenuNode* PopoverMainView::Find(int32_t id) const { return FindIn(root_, id); }

bool PopoverMainView::Click(int32_t id) {
    const PopoverMenuNode* node = Find(id);
    if (node == nullptr) return false;
    // The id is known, so the answer is true even though nothing runs for a disabled item or
    // without a delegate.
    if (delegate_ == nullptr || !node->item.enabled) return true;
    if (node->action == PopoverNodeAction::kCancel && node->file) {
        // A copy: the delegate may replace the data, and with it the node.
        const PopoverBlockingDownloadDataItem item = *node->file;
        delegate_->OnItemCancelClick(item);
    } else if (node->action == PopoverNodeAction::kMore) {
        delegate_->OnMoreClick();
    }
    return true;
}

std::string PopoverMainView::HeaderTitle(const PopoverBlockingDownloadAppItem& app) {
    return StringWithSpecialFormat(LocalizeUtf8("%s is waiting for:"), LastComponent(app.appPath).c_str());
}

std::string PopoverMainView::FooterTitle(int64_t itemsCount) {
    // Compares with the cap that Group applies: 5 files leave 2 for the footer, while 3 or fewer
    // give no footer.
    const int64_t more = itemsCount - static_cast<int64_t>(PopoverBlockingDownloadItem::kMaxItems);
    if (more <= 0) return std::string();
    return StringWithSpecialFormat(LocalizeUtf8("And %lu more files..."), static_cast<unsigned long>(more));
}

std::string PopoverMainView::Description(const PopoverBlockingDownloadDataItem& item, bool bits) {
    // Split into hundreds and remainder so that size times percent cannot overflow for huge files.
    // For 250 bytes at 50 percent: 2 * 50 + 50 * 50 / 100 = 125.
    const uint64_t done = item.fileSize / 100 * static_cast<uint64_t>(item.progress) +
                          item.fileSize % 100 * static_cast<uint64_t>(item.progress) / 100;
    return StringWithSpecialFormat(LocalizeUtf8("%s of %s"), StringForSize(done, bits).c_str(),
                                   StringForSize(item.fileSize, bits).c_str());
}

std::vector<TrayProperty> PopoverMainView::Properties(const PopoverMenuNode& node) {
    // The root counts as a submenu even without children; other nodes do so only when they have
    // some.
    return TrayPropertiesOf(node.item, node.item.id == 0 || !node.children.empty());
}

// ---------------------------------------------------------------- the layout

int32_t PopoverMainView::IdFor(const std::string& key) {
    // A key from the last build keeps its id; only a new key uses up nextId_. Counting starts at
    // 1, which leaves 0 to the root.
    auto [it, added] = ids_.try_emplace(key, nextId_);
    if (added) ++nextId_;
    shownIds_.emplace(key, it->second);
    return it->second;
}

PopoverMenuNode PopoverMainView::Line(const std::string& key, std::string label, bool enabled) {
    PopoverMenuNode node;
    node.item.id = IdFor(key);
    node.item.label = std::move(label);
    node.item.enabled = enabled;
    return node;
}

PopoverMenuNode PopoverMainView::Separator(const std::string& key) {
    PopoverMenuNode node;
    node.item.id = IdFor(key);
    node.item.separator = true;
    node.item.enabled = false;
    return node;
}

void PopoverMainView::Build() {
    // Collects only this build's keys. ids_ still holds the previous build's, which IdFor needs
    // until the tree is finished.
    shownIds_.clear();
    PopoverMenuNode root;
    root.item.id = 0;
    const bool bits = data_.useBits;
    for (const PopoverBlockingDownloadItem& section : data_.appBlockingDownloads) {
        // Keys are made of process id, folder key and path, not of positions, so a row keeps its
        // id when the sections or files around it change order.
        const std::string app = std::to_string(section.app.pid);
        // Only between sections: the first one has nothing above it. The separator before the
        // rates is added after the loop in every case.
        if (!root.children.empty()) root.children.push_back(Separator("sep:" + app));
        root.children.push_back(Line("app:" + app, HeaderTitle(section.app)));
        for (const PopoverBlockingDownloadDataItem& item : section.items) {
            // The same file may be waited for by two applications.
            const std::string file = app + ":" + std::to_string(item.transferId) + ":" + item.path;
            PopoverMenuNode row = Line("file:" + file, item.fileName, true);
            row.children.push_back(Line("progress:" + file, std::to_string(item.progress) + "%"));
            row.children.push_back(Line("size:" + file, Description(item, bits)));
            PopoverMenuNode cancel = Line("cancel:" + file, LocalizeString("Cancel"), true);
            cancel.item.iconName = kCancelIcon;
            cancel.action = PopoverNodeAction::kCancel;
            cancel.file = item;
            row.children.push_back(std::move(cancel));
            root.children.push_back(std::move(row));
        }
        if (const std::string footer = FooterTitle(section.itemsCount); !footer.empty())
            root.children.push_back(Line("more:" + app, footer));
    }
    if (data_.appBlockingDownloads.empty()) {
        PopoverMenuNode empty = Line("empty", LocalizeString("No active downloads"));
        empty.item.iconName = kNoDownloadsIcon;
        root.children.push_back(std::move(empty));
    }
    root.children.push_back(Separator("sep:status"));
    // A rate of 0 is drawn greyed.
    PopoverMenuNode down = Line("down", RateText(data_.statusData.downSpeed, bits), data_.statusData.downSpeed > 0);
    down.item.iconName = kDownIcon;
    root.children.push_back(std::move(down));
    PopoverMenuNode up = Line("up", RateText(data_.statusData.upSpeed, bits), data_.statusData.upSpeed > 0);
    up.item.iconName = kUpIcon;
    root.children.push_back(std::move(up));
    PopoverMenuNode more = Line("tray", LocalizeString("More..."), true);
    more.item.iconName = kMoreIcon;
    more.action = PopoverNodeAction::kMore;
    root.children.push_back(std::move(more));
    root_ = std::move(root);
    // What is no longer shown keeps no id: it gets a new one should it return.
    ids_ = shownIds_;
    ++revision_;
}
