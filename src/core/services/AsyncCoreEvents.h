/*
 * Gives a notification's arguments a home between the core thread and the listeners. A handler in
 * the hub picks the record type that fits its callback, fills it and hands it to QueueEvent;
 * DispatchEvents later casts the base Event back to that type by its kind alone. The cast is
 * unchecked, so a kind must be made and read with the same record type. Strings, paths and shared
 * pointers arrive by value and are moved in, while entries, addresses and sizes are copied from
 * references. Fields with defaults are filled after construction, before queueing.
 */
#pragma once
// The records AsyncCoreListeners queues: one class per shape of event. Each
// holds copies (texts, entries, paths) and shared descriptions, never a live
// core object, so it stays valid after the notification returns.
//
// Threads: made on the core thread, then owned by the queue and later by one
// delivery job, which reads and destroys it on a worker (or by Stop's caller).

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/files/folder/TransferSize.h"
#include "errors/ErrorInfo.h"
#include "events/AsyncCoreListeners.h"
#include "events/SharedLockRecord.h"
#include "fs/SyncFileEntry.h"

using AsyncTransferRef = std::shared_ptr<const AsyncCoreListeners::TransferInfo>;
using AsyncPeerRef = std::shared_ptr<const AsyncCoreListeners::PeerInfo>;

// Carries the new name only; the hub drops the notification when that name is empty.
struct AsyncCoreListeners::DeviceNameChangedEvent : Event {
    DeviceNameChangedEvent(EventKind k, std::string n) : Event(k), name(std::move(n)) {}
    std::string name;
};

// The message is fetched when the record is made, so the core error itself need not outlive the
// notification.
struct AsyncCoreListeners::CoreErrorEvent : Event {
    CoreErrorEvent(EventKind k, uint64_t c, std::string t) : Event(k), code(c), text(std::move(t)) {}
    uint64_t code;
    std::string text;
};

struct AsyncCoreListeners::SocketTooSmallEvent : Event {
    SocketTooSmallEvent(EventKind k, std::string b, std::string f)
        : Event(k), bufferName(std::move(b)), failure(std::move(f)) {}
    std::string bufferName;
    std::string failure;
};

// For kinds whose callback takes nothing but the transfer. DispatchEvents reads them through its
// held reference, so a new kind of this shape must be added to that condition too.
struct AsyncCoreListeners::TransferEvent : Event {
    TransferEvent(EventKind k, AsyncTransferRef t) : Event(k), transfer(std::move(t)) {}
    AsyncTransferRef transfer;
};

struct AsyncCoreListeners::TransferStateChangedEvent : Event {
    TransferStateChangedEvent(EventKind k, AsyncTransferRef t, int s, uint64_t c)
        : Event(k), transfer(std::move(t)), state(s), code(c) {}
    AsyncTransferRef transfer;
    int state;
    // Error code of the folder state, or 0 when the transfer has no folder state.
    uint64_t code;
};

struct AsyncCoreListeners::TransferGotPeersFromTrackerEvent : Event {
    TransferGotPeersFromTrackerEvent(EventKind k, AsyncTransferRef t, const SockAddr& e, int family, uint64_t count)
        : Event(k), transfer(std::move(t)), tracker(e), addressFamily(family), peerCount(count) {}
    AsyncTransferRef transfer;
    // The one endpoint, of the tracker's IPv4 and IPv6 pair, that matches addressFamily.
    SockAddr tracker;
    // SockAddr family of the tracker: 2 IPv4, 30 IPv6.
    int addressFamily;
    uint64_t peerCount;
};

struct AsyncCoreListeners::TransferErrorEvent : Event {
    TransferErrorEvent(EventKind k, AsyncTransferRef t, const ErrorInfo& e)
        : Event(k), transfer(std::move(t)), error(e) {}
    AsyncTransferRef transfer;
    ErrorInfo error;
};

// Serves each transfer issue that is not a tracker warning; change is 0 for added, 1 for removed
// and 2 for updated.
struct AsyncCoreListeners::TransferWarningEvent : Event {
    TransferWarningEvent(EventKind k, AsyncTransferRef t, int c) : Event(k), transfer(std::move(t)), change(c) {}
    AsyncTransferRef transfer;
    int change;
    // Stays 0 when the notice is not a TransferWarning.
    int warningType = 0;
    // Empty for a removed issue, and for an error whose flags do not allow its text to be shown.
    std::string text;
    // Stays 0 when the notice is not a TransferError.
    uint64_t errorCode = 0;
};

struct AsyncCoreListeners::TrackerErrorEvent : Event {
    TrackerErrorEvent(EventKind k, AsyncTransferRef t, int c) : Event(k), transfer(std::move(t)), change(c) {}
    AsyncTransferRef transfer;
    int change;
    // One item per tracker failure, grouped by connection type within each tracker. It can be
    // empty, and the record is still delivered.
    std::vector<TrackerErrorItem> errors;
};

struct AsyncCoreListeners::TransferGenericEvent : Event {
    TransferGenericEvent(EventKind k, AsyncTransferRef t, std::variant<int, bool, std::string> v)
        : Event(k), transfer(std::move(t)), value(std::move(v)) {}
    AsyncTransferRef transfer;
    // The kind decides which alternative is held: a string for a started command, a bool for pause
    // and resume. DispatchEvents skips the callback if it finds another one.
    std::variant<int, bool, std::string> value;
};

struct AsyncCoreListeners::TransferCommandFinishedEvent : Event {
    TransferCommandFinishedEvent(EventKind k, AsyncTransferRef t, std::string s, int code)
        : Event(k), transfer(std::move(t)), script(std::move(s)), exitCode(code) {}
    AsyncTransferRef transfer;
    std::string script;
    int exitCode;
};

struct AsyncCoreListeners::TransferScanEvent : Event {
    TransferScanEvent(EventKind k, AsyncTransferRef t, const TransferSize& s, bool i)
        : Event(k), transfer(std::move(t)), sizes(s), initial(i) {}
    AsyncTransferRef transfer;
    // A copy taken at the notification; default constructed when the transfer has no sizes.
    TransferSize sizes;
    bool initial;
};

struct AsyncCoreListeners::TransferSyncEvent : Event {
    TransferSyncEvent(EventKind k, AsyncTransferRef t, const TransferSize& s)
        : Event(k), transfer(std::move(t)), sizes(s) {}
    AsyncTransferRef transfer;
    TransferSize sizes;
};

// Endpoint and transport are read from the peer at the notification, not from the cached
// description. Delivery of kPeerSyncFinished does not pass them on.
struct AsyncCoreListeners::PeerEvent : Event {
    PeerEvent(EventKind k, AsyncTransferRef t, AsyncPeerRef p, const SockAddr& e, int tr)
        : Event(k), transfer(std::move(t)), peer(std::move(p)), endpoint(e), transport(tr) {}
    AsyncTransferRef transfer;
    AsyncPeerRef peer;
    SockAddr endpoint;
    int transport;
};

struct AsyncCoreListeners::PeerErrorEvent : Event {
    PeerErrorEvent(EventKind k, AsyncTransferRef t, AsyncPeerRef p, const SockAddr& e, int tr)
        : Event(k), transfer(std::move(t)), peer(std::move(p)), endpoint(e), transport(tr) {}
    AsyncTransferRef transfer;
    AsyncPeerRef peer;
    SockAddr endpoint;
    int transport;
    uint64_t errorCode = 0;
    std::string errorText;
    // Comes from the error list of the whole core, not from this peer's own last error.
    bool timeDifference = false;
};

struct AsyncCoreListeners::RemoteFileEvent : Event {
    RemoteFileEvent(EventKind k, AsyncTransferRef t, const PeerID& p, const SyncFileEntry& e)
        : Event(k), transfer(std::move(t)), peer(p), entry(e) {}
    AsyncTransferRef transfer;
    // The ID alone, without a PeerInfo, so these records do not touch the peer cache.
    PeerID peer;
    SyncFileEntry entry;
};

// Both entries are full copies, so a listener can compare the states before and after the change.
struct AsyncCoreListeners::RemoteFileChangedEvent : Event {
    RemoteFileChangedEvent(EventKind k, AsyncTransferRef t, const PeerID& p, const SyncFileEntry& before,
                           const SyncFileEntry& after)
        : Event(k), transfer(std::move(t)), peer(p), previous(before), updated(after) {}
    AsyncTransferRef transfer;
    PeerID peer;
    SyncFileEntry previous;
    SyncFileEntry updated;
};

// Shared by the ten kinds that report one entry and nothing more.
struct AsyncCoreListeners::FileEvent : Event {
    FileEvent(EventKind k, AsyncTransferRef t, const SyncFileEntry& e) : Event(k), transfer(std::move(t)), entry(e) {}
    AsyncTransferRef transfer;
    SyncFileEntry entry;
};

// Takes the old entry first, the reverse of the core notification. Both have one type, so the
// compiler does not catch a swap.
struct AsyncCoreListeners::FileRenamedEvent : Event {
    FileRenamedEvent(EventKind k, AsyncTransferRef t, const SyncFileEntry& o, const SyncFileEntry& n)
        : Event(k), transfer(std::move(t)), oldEntry(o), newEntry(n) {}
    AsyncTransferRef transfer;
    SyncFileEntry oldEntry;
    SyncFileEntry newEntry;
};

struct AsyncCoreListeners::FileDownloadCompletedEvent : Event {
    FileDownloadCompletedEvent(EventKind k, AsyncTransferRef t, const SyncFileEntry& e, bool s)
        : Event(k), transfer(std::move(t)), entry(e), success(s) {}
    AsyncTransferRef transfer;
    SyncFileEntry entry;
    bool success;
};

struct AsyncCoreListeners::FileErrorEvent : Event {
    FileErrorEvent(EventKind k, AsyncTransferRef t, const SyncFileEntry& e, int f, int err)
        : Event(k), transfer(std::move(t)), entry(e), fixed(f), fileError(err) {}
    AsyncTransferRef transfer;
    SyncFileEntry entry;
    // 0 when the error appears and 1 when it is fixed; both travel under kFileError.
    int fixed;
    int fileError;
};

struct AsyncCoreListeners::FileEntryErrorEvent : Event {
    FileEntryErrorEvent(EventKind k, AsyncTransferRef t, const SyncFileEntry& e, int code, std::string text, bool f)
        : Event(k), transfer(std::move(t)), entry(e), errorCode(code), errorText(std::move(text)), flag(f) {}
    AsyncTransferRef transfer;
    SyncFileEntry entry;
    int errorCode;
    std::string errorText;
    // True when the transfer's folder state already matches this file error.
    bool flag;
};

struct AsyncCoreListeners::FileSkippedEvent : Event {
    FileSkippedEvent(EventKind k, AsyncTransferRef t, std::string p, std::string r)
        : Event(k), transfer(std::move(t)), path(std::move(p)), reason(std::move(r)) {}
    AsyncTransferRef transfer;
    // Plain text as the core passed it, since the notification brings no file entry.
    std::string path;
    std::string reason;
};

struct AsyncCoreListeners::SharedLockRevokedEvent : Event {
    SharedLockRevokedEvent(EventKind k, AsyncTransferRef t, Path p, int access, int share, bool timeout)
        : Event(k),
          transfer(std::move(t)),
          path(std::move(p)),
          accessMask(access),
          shareMask(share),
          byTimeout(timeout) {}
    AsyncTransferRef transfer;
    Path path;
    int accessMask;
    int shareMask;
    bool byTimeout;
};

struct AsyncCoreListeners::SharedLockOpenEvent : Event {
    SharedLockOpenEvent(EventKind k, AsyncTransferRef t, Path p, const SharedLockRecord& l,
                        std::shared_ptr<SharedLockOwner> o)
        : Event(k), transfer(std::move(t)), path(std::move(p)), lock(l), owner(std::move(o)) {}
    AsyncTransferRef transfer;
    Path path;
    SharedLockRecord lock;
    // Shared with the core rather than copied. The record keeps the owner alive until delivery
    // ends, and a listener may keep it longer.
    std::shared_ptr<SharedLockOwner> owner;
};

struct AsyncCoreListeners::SharedLockCloseEvent : Event {
    SharedLockCloseEvent(EventKind k, AsyncTransferRef t, Path p)
        : Event(k), transfer(std::move(t)), path(std::move(p)) {}
    AsyncTransferRef transfer;
    Path path;
};
