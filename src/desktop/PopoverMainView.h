#pragma once
// The download popover's view as a dbusmenu submenu: a tree of items the
// panel would draw under the popover's root (id 0). Per waiting application
// a header line "<app> is waiting for:", then one submenu per file (its
// progress, "<done> of <size>", "Cancel"), and "And N more files..." when
// the application waits for more than three; "No active downloads" when
// nobody waits. Below them the two rates, each greyed while it is 0, and
// "More..." for the tray menu.
//
// An item keeps its id for as long as it is shown, across refreshes: a
// click that arrives after a refresh reaches the row the user saw, or
// nothing when that row is gone. Ids are never given out twice.
//
// Nothing installs this view; the controller builds and drives it.
//
// Threads: the shell's loop only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/PopoverData.h"
#include "desktop/TrayMenu.h"

enum class PopoverNodeAction {
    kNone,
    kCancel,  // stop downloading the node's file
    kMore,    // the tray menu
};

// One item of the layout: the tray menu's item (its id, label, icon and
// whether it may be chosen), what choosing it does, and its submenu.
struct PopoverMenuNode {
    TrayMenuItem item;
    PopoverNodeAction action = PopoverNodeAction::kNone;
    // The cancel item's file.
    std::optional<PopoverBlockingDownloadDataItem> file;
    // Shown as a submenu when not empty.
    std::vector<PopoverMenuNode> children;
};

class PopoverMainView {
public:
    // The main view's delegate (the controller).
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void OnItemCancelClick(const PopoverBlockingDownloadDataItem& item) = 0;
        virtual void OnMoreClick() = 0;
    };

    // Icon theme names standing for the popover's images.
    static constexpr const char* kCancelIcon = "process-stop";
    static constexpr const char* kMoreIcon = "open-menu";
    static constexpr const char* kNoDownloadsIcon = "emblem-default";
    static constexpr const char* kUpIcon = "go-up";
    static constexpr const char* kDownIcon = "go-down";

    // Starts with empty data: "No active downloads" and two rates of 0.
    explicit PopoverMainView(Delegate* delegate = nullptr);

    // Replaces the whole picture; the revision grows.
    void SetData(PopoverData data);
    const PopoverData& Data() const { return data_; }
    const PopoverMenuNode& Root() const { return root_; }
    uint32_t Revision() const { return revision_; }
    // Null for an id the layout does not hold.
    const PopoverMenuNode* Find(int32_t id) const;
    // A "clicked" event: runs the item's action. False for an unknown id.
    bool Click(int32_t id);

    // The node's dbusmenu properties, as the tray menu's items have them;
    // the root and every node with children open a submenu.
    static std::vector<TrayProperty> Properties(const PopoverMenuNode& node);

    // "%s is waiting for:" with the application's last path component.
    static std::string HeaderTitle(const PopoverBlockingDownloadAppItem& app);
    // "And %lu more files..."; empty when no file is left out.
    static std::string FooterTitle(int64_t itemsCount);
    // "<downloaded> of <size>".
    static std::string Description(const PopoverBlockingDownloadDataItem& item, bool bits);

private:
    void Build();
    int32_t IdFor(const std::string& key);
    PopoverMenuNode Line(const std::string& key, std::string label, bool enabled = false);
    PopoverMenuNode Separator(const std::string& key);

    Delegate* delegate_;
    PopoverData data_;
    PopoverMenuNode root_;
    uint32_t revision_ = 0;
    // The ids of what is shown, by what it shows.
    std::map<std::string, int32_t> ids_;
    std::map<std::string, int32_t> shownIds_;
    int32_t nextId_ = 1;
};
