/*
 * Builds history events and fans them out to the registered handlers. The folder, file, lock and
 * data transfer builders write their details as a JSON object and end in ReportTransferEvent,
 * which wraps text and bytes into a HistoryEvent and passes it to Report. Report gives the event
 * its second and tick and calls the handlers under the mutex that also guards the handler list.
 * Install hands over a maker that creates the reporter with make_shared, which the reporter's use
 * of weak_from_this relies on.
 */
#include "jqv/HistoryReporter.h"

#include <algorithm>
#include <utility>

#include "core/agent/FileSync.h"
#include "core/files/folder/TransferSize.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/SyncFileEntry.h"
#include "util/bencode/JsonSerializer.h"
#include "util/codec/TextCodecs.h"
#include "util/time/CoreClock.h"

namespace {

constexpr const char* kHistoryReporterName = "HistoryReporter";

void WriteSizeAndFiles(JsonSerializer& writer, const char* key, uint32_t files, int64_t size) {
    JsonSerializer::ObjectScope scope(writer, key);
    writer.WriteString("files").WriteInt(files);
    writer.WriteString("size").WriteInt64(size);
}

// The writer's object open for more keys: a new one, or the caller's again.
void OpenEventObject(JsonSerializer& writer) {
    // Empty output means the writer was never used. A caller that put its own keys first, such as
    // "by_peer", must have closed its object with EndObject, so that Reopen can go on behind them.
    if (writer.Output().empty())
        writer.BeginObject();
    else
        writer.Reopen();
}

// Adds a lone 0 for no bits, otherwise the letters in the fixed order R, W, D: 5 gives "RD". Bits
// above the third add nothing.
void AppendLockLetters(std::string& out, uint32_t flags) {
    if (flags == 0) {
        out += '0';
        return;
    }
    if (flags & 1) out += 'R';
    if (flags & 2) out += 'W';
    if (flags & 4) out += 'D';
}

}  // namespace

HistoryReporter::HistoryReporter(AsyncCoreListeners::Registry* hub)
    : hub_(hub), enabled_(g_coreSettings.enable_history_reporter != 0) {
    if (enabled_ && hub_) hub_->Add(this, kHistoryReporterName);
}

HistoryReporter::~HistoryReporter() {
    // hub_ is also set in a disabled reporter, so Remove is called for one that never joined. The
    // hub has to outlive the reporter, which keeps only a raw pointer.
    if (hub_) hub_->Remove(this);
}

bool HistoryReporter::AddHandler(HistoryEventHandler* handler) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A second registration is refused because the fan-out would then call the handler twice per
    // event. The list borrows the pointer, so the handler has to stay alive until RemoveHandler.
    if (!enabled_ || std::find(handlers_.begin(), handlers_.end(), handler) != handlers_.end()) return false;
    handlers_.push_back(handler);
    return true;
}

bool HistoryReporter::RemoveHandler(HistoryEventHandler* handler) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = std::find(handlers_.begin(), handlers_.end(), handler);
    if (it == handlers_.end()) return false;
    handlers_.erase(it);
    return true;
}

size_t HistoryReporter::HandlerCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return handlers_.size();
}

void HistoryReporter::Report(const std::shared_ptr<HistoryEvent>& event, uint64_t transferId) {
    // The event carries the second of its report, not of its making.
    const int64_t now = CoreWallNow.load(std::memory_order_relaxed);
    if (event->time.seconds != now) event->time = Timestamp::FromSeconds(now);

    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int32_t tick = 0;
    if (now == lastSecond_)
        tick = tickCounter_;
    else
        lastSecond_ = now;
    // Three reports in second 100 get ticks 0, 1 and 2, and the first in second 101 gets 0 again.
    // The counter moves on before the fan-out, so a handler that reports from inside its call
    // takes the next tick.
    tickCounter_ = tick + 1;
    event->tick = tick;
    // The handlers share this one object and see it as const, so time and tick must be set before
    // this point.
    const std::shared_ptr<const HistoryEvent> shared = event;
    for (HistoryEventHandler* handler : handlers_) handler->OnHistoryEvent(shared, transferId);
}

void HistoryReporter::ReportTransferEvent(const std::string& text, uint32_t kind, int32_t type, uint64_t code,
                                          const TransferInfo& transfer, ByteVector&& data) {
    auto event = std::make_shared<HistoryEvent>(kind,
                                                Timestamp::FromSeconds(CoreWallNow.load(std::memory_order_relaxed)),
                                                type, code, text, transfer.name, std::move(data), transfer.metadata);
    // The folder's id travels beside the event, not in it.
    Report(event, transfer.id);
}

void HistoryReporter::ReportFileEvent(const std::string& message, const std::string& state, uint32_t kind,
                                      int32_t type, uint64_t code, const SyncFileEntry& entry,
                                      const TransferInfo& transfer, JsonSerializer& writer) {
    const std::string name = entry.GetNameString();
    OpenEventObject(writer);
    writer.WriteString("path").WriteString(entry.GetPath());
    writer.WriteString("name").WriteString(name);
    writer.WriteString("size").WriteInt64(static_cast<int64_t>(entry.GetSize()));
    writer.WriteString("state").WriteString(state);
    if (!entry.HasNoHash()) {
        const auto hash = entry.GetHashView();
        writer.WriteString("hash").WriteString(HexEncode(hash.data(), hash.size()));
    }
    writer.EndObject();
    // Callers pass an empty message for the standard text: state Added and name a.txt give Added
    // file "a.txt".
    ReportTransferEvent(message.empty() ? MakeFileEventText(state, name) : message, kind, type, code, transfer,
                        writer.TakeOutput());
}

void HistoryReporter::ReportLockEvent(const std::string& message, const std::string& state, uint32_t kind,
                                      int32_t type, uint64_t code, const AsyncCoreListeners::Path& path,
                                      const TransferInfo& transfer, JsonSerializer& writer) {
    // The core reports locks on files: a path without components has no name.
    const std::string name = path.size() > 0 ? std::string(path.back()) : std::string();
    OpenEventObject(writer);
    writer.WriteString("path").WriteString(path.GetPath());
    writer.WriteString("name").WriteString(name);
    writer.WriteString("state").WriteString(state);
    writer.EndObject();
    ReportTransferEvent(message.empty() ? MakeFileEventText(state, name) : message, kind, type, code, transfer,
                        writer.TakeOutput());
}

void HistoryReporter::ReportDataTransferEvent(const TransferInfo& transfer, const TransferSize& sizes,
                                              const std::string& text, uint32_t kind) {
    const TransferSize::SizeAndFiles& total = sizes.GetTotalFolderSize();
    const TransferSize::SizeAndFiles& local = sizes.GetCurrentSizeOnDisk();
    const TransferSize::SizeAndFiles& selected = sizes.GetSelectedSizeOnPeer();
    JsonSerializer writer;
    writer.BeginObject();
    WriteSizeAndFiles(writer, "total", total.files, static_cast<int64_t>(total.size));
    WriteSizeAndFiles(writer, "local", local.files, static_cast<int64_t>(local.size));
    if (selected.files != local.files) {
        // More on disk than selected leaves nothing queued; the difference
        // must not wrap round to four billion files.
        const uint32_t files = selected.files > local.files ? selected.files - local.files : 0;
        // Ten files selected and four local give a queue of 6. The size is a signed difference and
        // goes below zero when the local size is larger.
        WriteSizeAndFiles(writer, "queue", files,
                          static_cast<int64_t>(selected.size) - static_cast<int64_t>(local.size));
    }
    writer.EndObject();
    ReportTransferEvent(text, kind, kHistoryTrace, kHistoryCategoryJobs, transfer, writer.TakeOutput());
}

std::string MakeFileEventText(std::string_view state, std::string_view name) {
    std::string text;
    // The 8 covers the seven characters between state and name and the closing quote.
    text.reserve(state.size() + name.size() + 8);
    text.append(state).append(" file \"").append(name).append("\"");
    return text;
}

std::string FormatLockOwner(std::string_view domain, std::string_view name) {
    if (domain.empty()) return std::string(name);
    std::string text;
    text.reserve(domain.size() + 1 + name.size());
    text.append(domain).append("\\").append(name);
    return text;
}

// Access 3 with share 1 gives "(RW:R)"; 0 with 0 gives "(0:0)".
std::string FormatLockAccess(uint32_t access, uint32_t share) {
    std::string text = "(";
    AppendLockLetters(text, access);
    text += ':';
    AppendLockLetters(text, share);
    text += ')';
    return text;
}

namespace HistoryReporting {

void Install() {
    SetHistoryReporterMaker(
        [](AsyncCoreListeners& hub) { return std::make_shared<HistoryReporter>(&hub.GetRegistry()); });
}

// Clears the maker only; a reporter already made is not touched here.
void Uninstall() { SetHistoryReporterMaker({}); }

}  // namespace HistoryReporting
