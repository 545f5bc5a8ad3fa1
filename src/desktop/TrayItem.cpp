/*
 * Carries the core's state out to the desktop's panel and the panel's menu clicks back in. A
 * status change updates the icon flags, the stored status and the menu, then signals go out for
 * what differs, and a panel reads the new values through static handlers that find the item
 * through userdata. Set-up runs as a chain: the objects are exported, the name's reply starts the
 * look for a watcher, and that reply starts the registration. A click is checked, posted to the
 * loop and run later. Replies and posted actions reach the item through a weak pointer, so its
 * destruction cuts them off.
 */
#include "desktop/TrayItem.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <variant>

#include "desktop/CoreController.h"
#include "util/SyncPlatformApi.h"
#include "util/i18n/Localizer.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kTrayBusService = "org.freedesktop.DBus";
constexpr const char* kTrayBusPath = "/org/freedesktop/DBus";
constexpr const char* kTrayWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kTrayItemId = "quorbel-agent";
constexpr uint32_t kTrayNameDoNotQueue = 4;  // RequestName: fail rather than wait for the name
// RequestName answers with a number even when the name is refused, so a reply alone proves
// nothing; only this value means the name is ours.
constexpr uint32_t kTrayNamePrimaryOwner = 1;
constexpr uint32_t kTrayMenuVersion = 3;
// The id of the menu itself rather than of an entry, so it is tested for before Find is asked.
constexpr int32_t kTrayMenuRoot = 0;

// The root's one property, or an item's.
std::vector<TrayProperty> TrayPropertiesOf(const TrayMenu& menu, int32_t id) {
    // Marks the root as having children, so a panel asks for them; the root has no entry in the
    // menu's list to take properties from.
    if (id == kTrayMenuRoot) return {{"children-display", std::string("submenu")}};
    // The leading :: picks the overload that takes an item, not this one. Find must succeed here,
    // so callers pass ids that passed KnownId or that came from the menu itself.
    return ::TrayPropertiesOf(*menu.Find(id));
}

// Writes one value as a variant whose signature follows the type held: text as s, a flag as b, a
// number as i. What is left must be a shortcut, since std::get throws for anything else.
int AppendTrayValue(sd_bus_message* m, const TrayProperty& p) {
    if (const auto* s = std::get_if<std::string>(&p.value)) return sd_bus_message_append(m, "v", "s", s->c_str());
    // sd-bus reads a "b" argument as an int, hence the cast.
    if (const auto* b = std::get_if<bool>(&p.value)) return sd_bus_message_append(m, "v", "b", static_cast<int>(*b));
    if (const auto* i = std::get_if<int32_t>(&p.value)) return sd_bus_message_append(m, "v", "i", *i);
    const std::string& key = std::get<TrayShortcut>(p.value).key;
    // A shortcut is a list of key combinations, each a list of key names. The 1 counts the
    // combinations and the 2 the names in it, so the key "q" is sent as [["Control", "q"]]. Both
    // counts must match the arguments that follow.
    return sd_bus_message_append(m, "v", "aas", 1, 2, "Control", key.c_str());
}

// An empty list is the protocol's way to ask for all properties. Otherwise the name must match one
// in the list exactly; the comparison is by text, as the list holds std::string.
bool TrayPropertyWanted(const std::vector<std::string>& names, const char* name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// Reads an "as" argument; false when it could not be read.
bool ReadTrayNames(sd_bus_message* m, std::vector<std::string>& names) {
    // sd-bus allocates the array and each string in it, and the caller owns both. The loop copies
    // a string and frees it, and the array goes last, since it holds the pointers. The test for a
    // null strv covers an empty list.
    char** strv = nullptr;
    if (sd_bus_message_read_strv(m, &strv) < 0) return false;
    for (char** s = strv; s && *s; ++s) {
        names.emplace_back(*s);
        free(*s);
    }
    free(strv);
    return true;
}

// Fills in the error and returns a negative number, which a handler passes on as its own result so
// that sd-bus sends the error as the reply.
int UnknownTrayId(sd_bus_error* error, int32_t id) {
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "No menu item %d", static_cast<int>(id));
}

// The pointer is the one given with the vtable at export, so the cast holds only for handlers
// exported with a TrayItem as userdata.
TrayItem* TraySelf(void* userdata) { return static_cast<TrayItem*>(userdata); }

// Every method may be called by any program of the user's session.
constexpr uint64_t kTrayOpen = SD_BUS_VTABLE_UNPRIVILEGED;

}  // namespace

// ---------------------------------------------------------------- the loop: set-up

const sd_bus_vtable* TrayItem::ItemVtable() {
    // Static because sd-bus keeps using the table as long as the object is exported. The const
    // flag promises that a value stays the same for the object's life; Status and IconName go
    // without it because they change, and they are announced by NewStatus and NewIcon instead.
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Category", "s", &TrayItem::ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Id", "s", &TrayItem::ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Title", "s", &TrayItem::ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Status", "s", &TrayItem::ItemProperty, 0, 0),
        SD_BUS_PROPERTY("WindowId", "i", &TrayItem::ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconThemePath", "s", &TrayItem::ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Menu", "o", &TrayItem::ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("ItemIsMenu", "b", &TrayItem::ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconName", "s", &TrayItem::ItemProperty, 0, 0),
        SD_BUS_PROPERTY("IconPixmap", "a(iiay)", &TrayItem::ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("OverlayIconName", "s", &TrayItem::ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", &TrayItem::ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("AttentionIconName", "s", &TrayItem::ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", &TrayItem::ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("AttentionMovieName", "s", &TrayItem::ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", &TrayItem::ItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        // The item is its menu: a click opens it, so these do nothing.
        SD_BUS_METHOD("ContextMenu", "ii", "", &TrayItem::NoAction, kTrayOpen),
        SD_BUS_METHOD("Activate", "ii", "", &TrayItem::NoAction, kTrayOpen),
        SD_BUS_METHOD("SecondaryActivate", "ii", "", &TrayItem::NoAction, kTrayOpen),
        SD_BUS_METHOD("Scroll", "is", "", &TrayItem::NoAction, kTrayOpen),
        SD_BUS_SIGNAL("NewTitle", "", 0),
        SD_BUS_SIGNAL("NewIcon", "", 0),
        SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
        SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
        SD_BUS_SIGNAL("NewToolTip", "", 0),
        SD_BUS_SIGNAL("NewStatus", "s", 0),
        SD_BUS_VTABLE_END,
    };
    return table;
}

const sd_bus_vtable* TrayItem::MenuVtable() {
    // The signatures here must agree with what the handlers read and append. For example,
    // GetLayout takes "iias" (parent, depth, names) and answers "u(ia{sv}av)", a revision followed
    // by one node that nests its children as variants.
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Version", "u", &TrayItem::MenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("TextDirection", "s", &TrayItem::MenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Status", "s", &TrayItem::MenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconThemePath", "as", &TrayItem::MenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", &TrayItem::GetLayout, kTrayOpen),
        SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", &TrayItem::GetGroupProperties, kTrayOpen),
        SD_BUS_METHOD("GetProperty", "is", "v", &TrayItem::GetProperty, kTrayOpen),
        SD_BUS_METHOD("Event", "isvu", "", &TrayItem::Event, kTrayOpen),
        SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", &TrayItem::EventGroup, kTrayOpen),
        SD_BUS_METHOD("AboutToShow", "i", "b", &TrayItem::AboutToShow, kTrayOpen),
        SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", &TrayItem::AboutToShowGroup, kTrayOpen),
        SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
        SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
        SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
        SD_BUS_VTABLE_END,
    };
    return table;
}

// Members are set up in the order the class declares them, and status_ has to come before menu_,
// which is built from it. The process id in the bus name keeps two running agents apart.
TrayItem::TrayItem(DesktopBus& bus, CoreController& controller, TrayCommands commands, TrayOptions options)
    : bus_(bus),
      controller_(controller),
      commands_(std::move(commands)),
      busName_("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1"),
      themePath_(options.iconThemePath.empty() ? PlatformApi::GetSyncBundle() + "/icons" : options.iconThemePath),
      status_(std::make_unique<CoreStatus>(controller.Status())),
      menu_(std::make_unique<QuorbelTrayMenu>(*status_)),
      alive_(std::make_shared<TrayItem*>(this)) {
    // The icon starts as the default picture and takes each state from its
    // first change.
    statusConnection_ = controller_.ObserveStatus([this](const CoreStatus& s) { OnStatus(s); });
    // Both observers are connected before the test for a connection, so the icon and the stored
    // status follow the core even without a bus; the code that emits on a change tests Connected
    // itself.
    countConnection_ = controller_.ObserveNotificationsCount([this] { OnNotificationsCountChanged(); });
    if (!bus_.Connected()) return;

    sd_bus_slot* slot = nullptr;
    // The slot keeps the object exported, and dropping it takes the object away again, which is
    // why it moves into a member. Passing this as userdata is what TraySelf relies on.
    int r = sd_bus_add_object_vtable(bus_.Bus(), &slot, kItemPath, kItemInterface, ItemVtable(), this);
    if (r >= 0) itemObject_.reset(slot);
    slot = nullptr;
    // Tried only when the first export worked; otherwise r keeps the first error for the log line
    // below.
    if (r >= 0) r = sd_bus_add_object_vtable(bus_.Bus(), &slot, kMenuPath, kMenuInterface, MenuVtable(), this);
    if (r >= 0) menuObject_.reset(slot);
    // A failure of either export ends set-up here: the name is not requested and no watcher is
    // told about the item.
    if (r < 0) {
        LogPrintAlways("[UI] The tray item cannot be exported: %s", strerror(-r));
        return;
    }
    // Watched before the first look, so a watcher that comes meanwhile is seen.
    watcherMatch_ =
        bus_.MatchRule(std::string("type='signal',sender='") + kTrayBusService + "',path='" + kTrayBusPath +
                           "',interface='" + kTrayBusService + "',member='NameOwnerChanged',arg0='" + kWatcher + "'",
                       [this](sd_bus_message* signal) { OnWatcherOwnerChanged(signal); });
    // The reply arrives in a later turn of the loop, when the item may be gone. The handler
    // therefore holds a weak pointer and not this.
    std::weak_ptr<TrayItem*> alive = alive_;
    bus_.Call(
        kTrayBusService, kTrayBusPath, kTrayBusService, "RequestName",
        [this](sd_bus_message* call) {
            return sd_bus_message_append(call, "su", busName_.c_str(), kTrayNameDoNotQueue);
        },
        [alive](sd_bus_message* reply, const sd_bus_error* error) {
            if (const auto self = alive.lock()) (*self)->OnNameReply(reply, error);
        });
}

// The objects and the match go first, because their callbacks work on this item and must not be
// entered once its members are being destroyed.
TrayItem::~TrayItem() {
    itemObject_.reset();
    menuObject_.reset();
    watcherMatch_.reset();
    // There is a name to release only after the bus granted it; a refused request leaves the flag
    // false. Nobody waits for the answer, so no reply handler is given.
    if (nameOwned_) {
        bus_.Call(
            kTrayBusService, kTrayBusPath, kTrayBusService, "ReleaseName",
            [this](sd_bus_message* call) { return sd_bus_message_append(call, "s", busName_.c_str()); }, nullptr);
    }
}

// ---------------------------------------------------------------- the loop: the watcher

void TrayItem::OnNameReply(sd_bus_message* reply, const sd_bus_error* error) {
    uint32_t answer = 0;
    // Three cases end here: an error instead of a reply, a reply that cannot be read, and a
    // refusal. A refusal is an ordinary reply, such as 3 when another connection holds the name,
    // so there is no error text and the log says "taken".
    if (!reply || sd_bus_message_read(reply, "u", &answer) < 0 || answer != kTrayNamePrimaryOwner) {
        LogPrintAlways("[UI] The tray item's name %s cannot be had: %s", busName_.c_str(),
                       error && error->message ? error->message : "taken");
        return;
    }
    // Set before the look-up, so that a watcher appearing while GetNameOwner is under way is
    // registered with by OnWatcherOwnerChanged.
    nameOwned_ = true;
    CheckWatcher();
}

void TrayItem::CheckWatcher() {
    std::weak_ptr<TrayItem*> alive = alive_;
    // GetNameOwner fails when nobody owns the name, so a null reply is read as "no watcher yet".
    // That is not final: the match set up in the constructor still reports one that comes later.
    bus_.Call(
        kTrayBusService, kTrayBusPath, kTrayBusService, "GetNameOwner",
        [](sd_bus_message* call) { return sd_bus_message_append(call, "s", kWatcher); },
        [alive](sd_bus_message* reply, const sd_bus_error*) {
            const auto self = alive.lock();
            if (!self) return;
            if (reply)
                (*self)->Register();
            else
                LogPrintAlways("[UI] No status notifier watcher on the session bus: no tray item until one comes");
        });
}

void TrayItem::OnWatcherOwnerChanged(sd_bus_message* signal) {
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    // The signal carries the name, its old owner and its new owner, with an empty string for no
    // owner.
    if (sd_bus_message_read(signal, "sss", &name, &before, &after) < 0 || strcmp(name, kWatcher) != 0) return;
    // A watcher that restarts shows up as two signals: the owner changes from ":1.5" to "", which
    // is only logged, and then from "" to ":1.9", which registers the item again with the new
    // process.
    if (after[0] == '\0') {
        LogPrint(LOG_UI, "[UI] The status notifier watcher left");
        return;
    }
    // Until the name is ours the name's reply looks for the watcher itself.
    if (nameOwned_) Register();
}

void TrayItem::Register() {
    std::weak_ptr<TrayItem*> alive = alive_;
    // The watcher is given the bus name, not a path, so it looks for the item on the path the
    // protocol fixes, which kItemPath has to match.
    bus_.Call(
        kWatcher, kTrayWatcherPath, kWatcher, "RegisterStatusNotifierItem",
        [this](sd_bus_message* call) { return sd_bus_message_append(call, "s", busName_.c_str()); },
        [alive](sd_bus_message* reply, const sd_bus_error* error) {
            const auto self = alive.lock();
            if (!self) return;
            if (reply)
                LogPrint(LOG_UI, "[UI] Tray item registered as %s", (*self)->busName_.c_str());
            else
                LogPrintAlways("[UI] The status notifier watcher refused the tray item: %s",
                               error && error->message ? error->message : "no reason");
        });
}

// ---------------------------------------------------------------- the loop: status input

void TrayItem::OnStatus(const CoreStatus& status) {
    // Taken before the setters run, because Publish compares the name before with the name after.
    const std::string icon = icon_.IconName();
    icon_.SetPaused(status.paused);
    icon_.SetError(!status.errors.empty());
    icon_.SetWarning(!status.warnings.empty());
    icon_.SetSyncing(status.activeTransfer);
    *status_ = status;

    const bool enabled = !status.shuttingDown;
    // NewStatus goes out only on a real change of shuttingDown, not on each status. The text is
    // read after enabled_ is set, so it is already "Passive" when the shutdown starts.
    if (enabled != enabled_) {
        enabled_ = enabled;
        if (bus_.Connected()) {
            const std::string text = StatusText();
            sd_bus_emit_signal(bus_.Bus(), kItemPath, kItemInterface, "NewStatus", "s", text.c_str());
        }
    }
    // Validate returns the ids of the items it changed, and these are what the panel has to hear
    // about.
    std::vector<int32_t> changed = menu_->Validate(controller_.IsCoreStarted(), enabled_);
    if (menuOpen_) {
        // An item can be changed by both steps, and its id must go out once. With 1 and 2 from
        // Validate and 2 and 3 from UpdateOpen, the signal lists 1, 2 and 3.
        for (int32_t id : menu_->UpdateOpen(status))
            if (std::find(changed.begin(), changed.end(), id) == changed.end()) changed.push_back(id);
    }
    // Sent last, since the signal carries the properties themselves, read from the menu at this
    // moment.
    EmitPropertiesUpdated(changed);
    Publish(icon);
}

void TrayItem::OnNotificationsCountChanged() {
    // The same before-and-after comparison as in OnStatus: a count going from 3 to 5 leaves the
    // name as it was and sends nothing.
    const std::string icon = icon_.IconName();
    icon_.SetNotificationsCount(controller_.NotificationsCount());
    Publish(icon);
}

void TrayItem::Emit(const char* member) {
    // For signals without arguments, hence the null signature; NewStatus carries a text and is
    // emitted on its own.
    if (bus_.Connected()) sd_bus_emit_signal(bus_.Bus(), kItemPath, kItemInterface, member, nullptr);
}

// Panels read the name again on this signal; an unchanged name sends none.
void TrayItem::Publish(const std::string& iconBefore) {
    // The comparison is of names, not flags. A warning that arrives while an error holds leaves
    // "tray_error" in place, so the panel is not made to load the same picture again.
    if (icon_.IconName() != iconBefore) Emit("NewIcon");
}

// ---------------------------------------------------------------- the loop: the item's properties

int TrayItem::ItemProperty(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/, const char* property,
                           sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
    // One getter serves the whole item table and tells the properties apart by name. What it
    // appends must have the signature the table gives for that name, so a new property needs a
    // line in both places.
    const TrayItem* self = TraySelf(userdata);
    const std::string_view p(property);
    if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (p == "Id") return sd_bus_message_append(reply, "s", kTrayItemId);
    if (p == "Title") return sd_bus_message_append(reply, "s", LocalizeString("%APPNAME%").c_str());
    if (p == "Status") return sd_bus_message_append(reply, "s", self->StatusText().c_str());
    if (p == "WindowId") return sd_bus_message_append(reply, "i", 0);
    if (p == "IconThemePath") return sd_bus_message_append(reply, "s", self->themePath_.c_str());
    if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
    // Tells the panel to open the menu on a click instead of calling Activate.
    if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 1);
    if (p == "IconName") return sd_bus_message_append(reply, "s", self->icon_.IconName().c_str());
    // The picture has no overlay and asks for no attention.
    if (p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName")
        return sd_bus_message_append(reply, "s", "");
    // The fields are an icon name, a list of pixmaps, a title and a text. The 0 is the length of
    // the pixmap list, so no pixmap arguments follow it and the next one is already the title.
    if (p == "ToolTip")
        return sd_bus_message_append(reply, "(sa(iiay)ss)", "", 0, LocalizeString("%APPNAME%").c_str(), "");
    // The pixmaps: the names say it all.
    return sd_bus_message_append(reply, "a(iiay)", 0);
}

int TrayItem::NoAction(sd_bus_message* call, void* /*userdata*/, sd_bus_error* /*error*/) {
    // An empty reply is still sent, so the caller does not wait for its timeout.
    return sd_bus_reply_method_return(call, nullptr);
}

// ---------------------------------------------------------------- the loop: the menu

int TrayItem::MenuProperty(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/, const char* property,
                           sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
    const TrayItem* self = TraySelf(userdata);
    const std::string_view p(property);
    // As in ItemProperty, the name picks the value, and the last line serves IconThemePath, the
    // one property of the table not tested for.
    if (p == "Version") return sd_bus_message_append(reply, "u", kTrayMenuVersion);
    if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
    if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
    return sd_bus_message_append(reply, "as", 1, self->themePath_.c_str());
}

// Appends the "a{sv}" part shared by layouts, group replies and update signals, limited to the
// wanted names. The id must be known. An item with no matching property gives an empty dictionary,
// which is valid.
int TrayItem::AppendProperties(sd_bus_message* m, int32_t id, const std::vector<std::string>& names) const {
    const std::vector<TrayProperty> props = TrayPropertiesOf(*menu_, id);
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const TrayProperty& p : props) {
        // The first failure stops the loop and skips the closing calls, so the caller gets that
        // error and does not send the half-built message.
        if (r < 0) break;
        if (!TrayPropertyWanted(names, p.name)) continue;
        r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", p.name);
        if (r >= 0) r = AppendTrayValue(m, p);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// Appends one node as id, properties and children. The children array is opened and closed even
// when it stays empty, because the signature demands it.
int TrayItem::AppendNode(sd_bus_message* m, int32_t id, int32_t depth, const std::vector<std::string>& names) const {
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", id);
    if (r >= 0) r = AppendProperties(m, id, names);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    // Only the root has children; a depth of -1 is unlimited.
    if (id == kTrayMenuRoot && depth != 0) {
        for (const TrayMenuItem& item : menu_->Items()) {
            if (r < 0) break;
            r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
            // A positive depth shrinks by one per level while a negative one is passed on
            // unchanged. With depth 1 the root's items are listed and get depth 0. As items have
            // no children, 1 and -1 give the same layout.
            if (r >= 0) r = AppendNode(m, item.id, depth < 0 ? depth : depth - 1, names);
            if (r >= 0) r = sd_bus_message_close_container(m);
        }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

int TrayItem::GetLayout(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    const TrayItem* self = TraySelf(userdata);
    int32_t parent = 0;
    int32_t depth = 0;
    std::vector<std::string> names;
    int r = sd_bus_message_read(call, "ii", &parent, &depth);
    // The arguments must be read in the order of the signature, so the names come after the two
    // numbers. The second part of the test is reached only when the numbers were read.
    if (r < 0 || !ReadTrayNames(call, names)) return r < 0 ? r : -EINVAL;
    if (!self->KnownId(parent)) return UnknownTrayId(error, parent);
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(call, &reply);
    // The revision lets a panel match this layout with the number sent in LayoutUpdated.
    if (r >= 0) r = sd_bus_message_append(reply, "u", self->revision_);
    if (r >= 0) r = self->AppendNode(reply, parent, depth, names);
    // With a null bus, sd-bus sends on the connection the message belongs to.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    // Runs on success and failure alike: sending does not take over our reference, and unref
    // accepts the null left when the reply could not be created.
    sd_bus_message_unref(reply);
    // A positive result tells sd-bus that the call has been handled and answered; a negative one
    // makes it send an error.
    return r < 0 ? r : 1;
}

int TrayItem::GetGroupProperties(sd_bus_message* call, void* userdata, sd_bus_error* /*error*/) {
    const TrayItem* self = TraySelf(userdata);
    const void* data = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(call, 'i', &data, &size);
    // The size is in bytes, so 12 bytes are 3 ids. The ids are copied out of the message's own
    // memory, which lets the list grow below. If the read fails, data stays null and size 0, and
    // the list is empty until r is tested.
    std::vector<int32_t> ids(static_cast<const int32_t*>(data), static_cast<const int32_t*>(data) + size / 4);
    std::vector<std::string> names;
    if (r < 0 || !ReadTrayNames(call, names)) return r < 0 ? r : -EINVAL;
    // No ids: every item.
    if (ids.empty())
        for (const TrayMenuItem& item : self->menu_->Items()) ids.push_back(item.id);
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (int32_t id : ids) {
        if (r < 0) break;
        // An id the menu does not have is left out of the answer rather than failing the whole
        // call, so the other ids still get theirs.
        if (!self->KnownId(id)) continue;
        r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
        if (r >= 0) r = sd_bus_message_append(reply, "i", id);
        if (r >= 0) r = self->AppendProperties(reply, id, names);
        if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

int TrayItem::GetProperty(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    const TrayItem* self = TraySelf(userdata);
    int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(call, "is", &id, &name);
    if (r < 0) return r;
    // Tested before the properties are collected, because TrayPropertiesOf dereferences what Find
    // returns.
    if (!self->KnownId(id)) return UnknownTrayId(error, id);
    const std::vector<TrayProperty> props = TrayPropertiesOf(*self->menu_, id);
    const auto it =
        std::find_if(props.begin(), props.end(), [&](const TrayProperty& p) { return strcmp(p.name, name) == 0; });
    // Only properties the item currently lists can be fetched; asking for another is answered with
    // an error naming the item and the property.
    if (it == props.end())
        return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "Menu item %d has no %s", static_cast<int>(id),
                                 name);
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) r = AppendTrayValue(reply, *it);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

// Shared by Event and EventGroup. The result says only whether the id exists: an event that is
// ignored, such as a hover or a click on a disabled item, still counts as accepted.
bool TrayItem::HandleEvent(int32_t id, const char* eventId) {
    if (!KnownId(id)) return false;
    // The root has no entry for Find to return, so it has to be dealt with before the line that
    // dereferences it.
    if (id == kTrayMenuRoot) {
        // The live lines follow the status only while the menu is open.
        if (strcmp(eventId, "opened") == 0) menuOpen_ = true;
        if (strcmp(eventId, "closed") == 0) menuOpen_ = false;
        return true;
    }
    const TrayMenuItem& item = *menu_->Find(id);
    // A panel never sends these for an item it cannot show; any other
    // program of the session can.
    if (strcmp(eventId, "clicked") != 0 || item.separator || !item.enabled || !item.visible) return true;
    std::weak_ptr<TrayItem*> alive = alive_;
    // Copied out so that the posted function depends neither on the menu's item nor on this still
    // being there when it runs.
    const TrayAction action = item.action;
    // Posted rather than run here, so the call is answered first. Running it at once could destroy
    // the item while Event or EventGroup is still using it.
    bus_.Post([alive, action] {
        if (const auto self = alive.lock()) (*self)->Run(action);
    });
    return true;
}

int TrayItem::Event(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    TrayItem* self = TraySelf(userdata);
    int32_t id = 0;
    const char* eventId = nullptr;
    uint32_t timestamp = 0;
    int r = sd_bus_message_read(call, "is", &id, &eventId);
    // The variant holds event data that is not used, but it has to be skipped, or the next read
    // would start at the wrong place.
    if (r >= 0) r = sd_bus_message_skip(call, "v");
    if (r >= 0) r = sd_bus_message_read(call, "u", &timestamp);
    if (r < 0) return r;
    // eventId points into the message, so it is valid only while the call is being handled;
    // HandleEvent compares it and keeps no pointer to it.
    if (!self->HandleEvent(id, eventId)) return UnknownTrayId(error, id);
    return sd_bus_reply_method_return(call, nullptr);
}

int TrayItem::EventGroup(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    TrayItem* self = TraySelf(userdata);
    std::vector<int32_t> unknown;
    size_t events = 0;
    int r = sd_bus_message_enter_container(call, 'a', "(isvu)");
    // Entering a struct returns a positive number, 0 at the end of the array and a negative number
    // on an error. The loop ends on the last two, and r then tells them apart.
    while (r >= 0 && (r = sd_bus_message_enter_container(call, 'r', "isvu")) > 0) {
        int32_t id = 0;
        const char* eventId = nullptr;
        uint32_t timestamp = 0;
        r = sd_bus_message_read(call, "is", &id, &eventId);
        if (r >= 0) r = sd_bus_message_skip(call, "v");
        if (r >= 0) r = sd_bus_message_read(call, "u", &timestamp);
        // Each struct must be left before the next can be entered.
        if (r >= 0) r = sd_bus_message_exit_container(call);
        if (r < 0) break;
        ++events;
        if (!self->HandleEvent(id, eventId)) unknown.push_back(id);
    }
    if (r >= 0) r = sd_bus_message_exit_container(call);
    if (r < 0) return r;
    // The call fails only if it held events and none of the ids was known. With 3 events and 2
    // unknown ids it succeeds and returns those 2; with 3 of 3 it is an error naming the first. An
    // empty group gets an empty list.
    if (events != 0 && unknown.size() == events) return UnknownTrayId(error, unknown.front());
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(call, &reply);
    // The size is given in bytes, as in sd_bus_message_read_array.
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

// Brings the menu up to date just before it is shown and returns true if the panel has to fetch it
// again. Both AboutToShow handlers use it, for the root only.
bool TrayItem::PrepareMenu() {
    const TrayMenuInputs in{*status_, controller_.IsCoreStarted(), controller_.CanPause()};
    // An empty result means the panel's copy still holds, so the revision stays and no signal is
    // sent.
    if (menu_->Prepare(in).empty()) return false;
    // Visibility changed: the panel fetches the layout again.
    ++revision_;
    // The revision was raised first, so the signal and a GetLayout that follows carry the same
    // number, 2 after the first change. The root as parent says that the whole layout is to be
    // read again.
    sd_bus_emit_signal(bus_.Bus(), kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision_, kTrayMenuRoot);
    return true;
}

int TrayItem::AboutToShow(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    TrayItem* self = TraySelf(userdata);
    int32_t id = 0;
    const int r = sd_bus_message_read(call, "i", &id);
    if (r < 0) return r;
    if (!self->KnownId(id)) return UnknownTrayId(error, id);
    // Items have no submenu to prepare, so for them the answer is false and the menu is left
    // alone.
    const bool update = id == kTrayMenuRoot && self->PrepareMenu();
    // The signal from PrepareMenu goes out before this reply, so a panel may learn of the new
    // layout from either.
    return sd_bus_reply_method_return(call, "b", static_cast<int>(update));
}

int TrayItem::AboutToShowGroup(sd_bus_message* call, void* userdata, sd_bus_error* /*error*/) {
    TrayItem* self = TraySelf(userdata);
    const void* data = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(call, 'i', &data, &size);
    if (r < 0) return r;
    const std::vector<int32_t> ids(static_cast<const int32_t*>(data), static_cast<const int32_t*>(data) + size / 4);
    std::vector<int32_t> updates;
    std::vector<int32_t> unknown;
    // Sorts the ids into two lists: those whose menu needs fetching again and those that do not
    // exist. A known item that needs nothing appears in neither. Unlike AboutToShow, unknown ids
    // are reported in the reply and cause no error.
    for (int32_t id : ids) {
        if (!self->KnownId(id))
            unknown.push_back(id);
        else if (id == kTrayMenuRoot && self->PrepareMenu())
            updates.push_back(id);
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(call, &reply);
    // The two arrays have the same type, so only their order tells them apart: updates first, then
    // unknown ids.
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', updates.data(), updates.size() * sizeof(int32_t));
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

void TrayItem::EmitPropertiesUpdated(const std::vector<int32_t>& ids) {
    // An empty list would make a signal that says nothing, and without a connection there is no
    // bus to build the message on.
    if (ids.empty() || !bus_.Connected()) return;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus_.Bus(), &m, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(ia{sv})");
    for (int32_t id : ids) {
        if (r < 0) break;
        r = sd_bus_message_open_container(m, 'r', "ia{sv}");
        if (r >= 0) r = sd_bus_message_append(m, "i", id);
        // The empty name list asks for all properties, so the panel gets the item's full current
        // set and not just the value that changed.
        if (r >= 0) r = AppendProperties(m, id, {});
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    // The signal's second list names removed properties. It is always sent empty, but the
    // signature requires it.
    if (r >= 0) r = sd_bus_message_append(m, "a(ias)", 0);
    if (r >= 0) r = sd_bus_send(nullptr, m, nullptr);
    // A failure is only logged: the menu itself is already up to date, and a panel can still read
    // it with GetLayout.
    if (r < 0) LogPrint(LOG_UI, "[UI] The tray menu's update was not sent: %s", strerror(-r));
    sd_bus_message_unref(m);
}

// ---------------------------------------------------------------- the loop: commands

void TrayItem::Run(TrayAction action) {
    // Calling an empty std::function would throw, so a command the shell left unset is passed
    // over.
    const auto call = [](const std::function<void()>& fn) {
        if (fn) fn();
    };
    switch (action) {
        case TrayAction::kNone:
            return;
        case TrayAction::kOpenUI:
            return call(commands_.openUI);
        case TrayAction::kPause:
            // One menu item serves for both directions. The choice is made from the controller's
            // status at the time the action runs, not when it was clicked, and from pausedFromUI,
            // a separate field from the paused flag that drives the icon.
            if (controller_.Status().pausedFromUI)
                controller_.ResumeSyncing();
            else
                controller_.PauseSyncing();
            return;
        case TrayAction::kQuit:
            return call(commands_.quit);
    }
}
