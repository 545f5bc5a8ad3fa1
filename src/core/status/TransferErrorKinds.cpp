/*
 * Implements the specific kinds of folder error, and one warning, on top of TransferError and
 * TransferWarning. Kinds whose condition can pass by itself answer Recheck from their own source:
 * a file error, a job monitor, a deadline or the time of the last event. Update decides whether a
 * new report belongs to the held object and folds its data in. Mind the result codes when changing
 * either: 2 means changed from Recheck but nothing new from Update.
 */
#include "core/status/TransferErrorKinds.h"

#include <algorithm>

#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "torrent/FileEntryError.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

namespace {

constexpr const char* kErrorKindsSource = QS_ASSERT_SOURCE("core/TransferErrorKinds");

// An empty list gives an empty string and a single part comes back without a separator.
std::string JoinTexts(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

// ---- TransferCriticalError

TransferCriticalError::TransferCriticalError(ErrorScope scope, SYNC_ERROR code, std::string text)
    : TransferError(scope, code, std::move(text)) {}

TransferCriticalError::TransferCriticalError(const BencodedDict& stored) : TransferError(stored) {}

// The non-blocking scope overrides the class: such an object answers false here, and Save then
// writes 0.
bool TransferCriticalError::IsCritical() const { return error_scope != kErrorScopeNonBlocking; }

void TransferCriticalError::Save(BencodeWriter& out) const {
    TransferError::Save(out);
    out.WriteCString("is_critical");
    out.WriteInt(IsCritical() ? 1 : 0);
}

bool TransferCriticalError::IsEqual(const std::shared_ptr<BaseTransferError>& other) const {
    if (!TransferError::IsEqual(other)) return false;
    // The identity test is needed for an object in the non-blocking scope, which is not critical
    // and would otherwise differ from itself.
    return other.get() == this || other->IsCritical();
}

// ---- TransferErrorCleanupFailed

TransferErrorCleanupFailed::TransferErrorCleanupFailed(std::string text)
    : TransferError(kErrorScopeJobs, SE_CLEANUP_FAILED, std::move(text)) {}

// ---- TransferErrorFileEntry

TransferErrorFileEntry::TransferErrorFileEntry(std::shared_ptr<BaseFileEntryError> fileError)
    : TransferError(kErrorScopeFileEntries, fileError->GetErrorCode(), std::string()),
      file_error_(std::move(fileError)) {
    // An ignorable file error is kept but never shown.
    flags = file_error_->IsIgnorable() ? 0u : ~0u;
}

// Never answers 2, so changes inside the file error are not signalled from here. This kind uses
// file_error_ without null tests because the constructor already calls through it.
int TransferErrorFileEntry::Recheck(BaseTransfer& /*transfer*/, bool /*full*/) {
    return file_error_->Revalidate() ? 1 : 0;
}

uint64_t TransferErrorFileEntry::GetSize() const { return file_error_->GetCount(); }

int TransferErrorFileEntry::Update(const std::shared_ptr<BaseTransferError>& other) {
    // Names the base comparison on purpose: this class's own IsEqual also compares the file errors
    // and would turn away the very reports that are to be merged.
    if (!TransferError::IsEqual(other)) return 0;
    const auto* newer = dynamic_cast<const TransferErrorFileEntry*>(other.get());
    if (newer == nullptr) return 0;
    if (file_error_->Contains(newer->file_error_)) return 2;
    // The result is passed on as it is, so Merge has to follow the 0, 1, 2 meaning of Update.
    return file_error_->Merge(newer->file_error_);
}

bool TransferErrorFileEntry::IsEqual(const std::shared_ptr<BaseTransferError>& other) const {
    if (!TransferError::IsEqual(other)) return false;
    if (other.get() == this) return true;
    const auto* e = dynamic_cast<const TransferErrorFileEntry*>(other.get());
    return e != nullptr && file_error_->IsEqual(e->file_error_);
}

std::string TransferErrorFileEntry::GetDescription() const { return file_error_->GetMessage(); }

// The base version reads the description field, which is empty in this kind, and would give just
// the code's general message.
std::string TransferErrorFileEntry::GetText() const { return file_error_->GetMessage(); }

void TransferErrorFileEntry::SetLimit(uint64_t newLimit) {
    TransferError::SetLimit(newLimit);
    // The file error has a limit of its own, so both are set together.
    file_error_->limit = newLimit;
}

// ---- TransferErrorStuckJobs

TransferErrorStuckJobs::TransferErrorStuckJobs(std::shared_ptr<JobActivityMonitor> monitor)
    : TransferError(kErrorScopeStuckJobs, SE_STUCK_JOBS_ACTIVITY_ERROR, std::string()), monitor_(std::move(monitor)) {}

bool TransferErrorStuckJobs::IsValid() const {
    return TransferError::IsValid() && monitor_ != nullptr && monitor_->HasStuckJobs();
}

int TransferErrorStuckJobs::Recheck(BaseTransfer& /*transfer*/, bool /*full*/) {
    // A missing monitor counts as a condition that is gone, in line with IsValid.
    if (monitor_ == nullptr || !monitor_->HasStuckJobs()) return 0;
    return monitor_->TakeChanged() ? 2 : 1;
}

// There is nothing to merge: equal errors share one monitor and read the stuck jobs from it when
// asked.
int TransferErrorStuckJobs::Update(const std::shared_ptr<BaseTransferError>& other) { return IsEqual(other) ? 2 : 0; }

bool TransferErrorStuckJobs::IsEqual(const std::shared_ptr<BaseTransferError>& other) const {
    if (!TransferError::IsEqual(other)) return false;
    if (other.get() == this) return true;
    const auto* stuck = dynamic_cast<const TransferErrorStuckJobs*>(other.get());
    // Compares which monitor is watched, not the jobs that are stuck in it at the moment.
    return stuck != nullptr && stuck->monitor_ == monitor_;
}

std::string TransferErrorStuckJobs::GetDescription() const {
    std::string lines;
    if (monitor_ != nullptr)
        for (const std::string& line : monitor_->GetStuckJobDescriptions()) {
            // The break goes before each line, so two jobs A and B give "\nA\nB" and the list
            // starts below the message.
            lines += '\n';
            lines += line;
        }
    // Never empty, so the detail always follows the message.
    if (lines.empty()) lines.push_back('\n');
    return SyncErrorMessageWithDetail(error, lines);
}

// ---- TransferErrorFuseRestart

TransferErrorFuseRestart::TransferErrorFuseRestart(std::string key, std::set<std::string> apps)
    : TransferError(kErrorScopeOnDemandVolume, SE_FUSE_APPS_PREVENT_UNMOUNT, std::string()),
      key_(std::move(key)),
      apps_(std::move(apps)),
      deadline_(CoreNow.load() + kStandSeconds) {}

int TransferErrorFuseRestart::Recheck(BaseTransfer& /*transfer*/, bool /*full*/) {
    // The error still stands when the clock equals the deadline and ends once the clock has passed
    // it.
    if (apps_.empty() || deadline_ < CoreNow.load()) return 0;
    if (!changed_) return 1;
    // Lowered on reading, so one change noted by Update gives a single 2 and later rechecks give 1
    // again.
    changed_ = false;
    return 2;
}

int TransferErrorFuseRestart::Update(const std::shared_ptr<BaseTransferError>& other) {
    if (!IsEqual(other)) return 0;
    // Any equal report restarts the period, even with the same apps, so the error lasts as long as
    // reports keep coming within kStandSeconds of each other.
    deadline_ = CoreNow.load() + kStandSeconds;
    const auto* newer = dynamic_cast<const TransferErrorFuseRestart*>(other.get());
    // Compared whole: a different list of the same length is news too.
    if (newer == nullptr || newer->apps_ == apps_) return 2;
    apps_ = newer->apps_;
    changed_ = true;
    return 1;
}

bool TransferErrorFuseRestart::IsEqual(const std::shared_ptr<BaseTransferError>& other) const {
    if (!TransferError::IsEqual(other)) return false;
    const auto* fuse = dynamic_cast<const TransferErrorFuseRestart*>(other.get());
    // The key identifies the condition. The apps are left out so that Update can recognise the
    // same one with a changed list.
    return fuse != nullptr && fuse->key_ == key_;
}

std::string TransferErrorFuseRestart::GetDescription() const {
    std::vector<std::string> names(apps_.begin(), apps_.end());
    // The separator closes one quote and opens the next, while the format supplies the outer pair:
    // A and B give 'A', 'B' are preventing, and A alone gives 'A' is preventing.
    return StrFormat("'%s' %s preventing the job from restarting on the Agent", JoinTexts(names, "', '").c_str(),
                     apps_.size() == 1 ? "is" : "are");
}

std::string TransferErrorFuseRestart::GetText() const { return GetDescription(); }

// ---- TransferErrorLostFSNotifications

TransferErrorLostFSNotifications::TransferErrorLostFSNotifications(std::string path)
    : TransferError(kErrorScopeFsNotifications, SE_FS_NOTIFICATIONS_LOST, std::string()) {
    paths_.insert(std::move(path));
    BuildDescription();
}

// Must run after each change to paths_, because the text is stored in the description field and
// not built on demand.
void TransferErrorLostFSNotifications::BuildDescription() {
    if (paths_.size() > kMaxPaths) ReportAssertFailure(kErrorKindsSource, __LINE__, kAssertCode);
    std::vector<std::string> named;
    for (const std::string& path : paths_) {
        if (named.size() == kNamedPaths) break;
        named.push_back(StrFormat("'%s'", path.c_str()));
    }
    description = StrFormat("Filesystem notifications lost for %s%s", JoinTexts(named, ", ").c_str(),
                            paths_.size() > kNamedPaths ? " and others" : "");
}

int TransferErrorLostFSNotifications::Update(const std::shared_ptr<BaseTransferError>& other) {
    if (!other || other->type != kError) return 0;
    const auto* newer = dynamic_cast<const TransferError*>(other.get());
    // Descriptions are not compared, since they differ with the paths; scope and code are enough
    // to make it the same condition.
    if (newer == nullptr || newer->error_scope != error_scope || newer->error != error) return 0;
    last_updated = std::max(last_updated, newer->last_updated);
    const auto* lost = dynamic_cast<const TransferErrorLostFSNotifications*>(newer);
    // The size test lets the set grow to kNamedPaths + 1, one more than the text names, which is
    // enough to bring in " and others"; later paths are not kept. Just the first path of the other
    // object is taken, and the text is rebuilt only when that path was new.
    if (lost != nullptr && lost != this && !lost->paths_.empty() && paths_.size() <= kNamedPaths &&
        paths_.insert(*lost->paths_.begin()).second)
        BuildDescription();
    return 1;
}

bool TransferErrorLostFSNotifications::IsEqual(const std::shared_ptr<BaseTransferError>& other) const {
    if (!other) return false;
    if (other.get() == this) return true;
    if (other->type != kError) return false;
    const auto* e = dynamic_cast<const TransferError*>(other.get());
    // Unlike the base comparison this includes the time, so the same loss reported at two
    // different times is not equal.
    return e != nullptr && e->error_scope == error_scope && e->error == error && e->description == description &&
           e->last_updated == last_updated;
}

// ---- TransferWarningBeingThrottled

TransferWarningBeingThrottled::TransferWarningBeingThrottled() { warning_type = kWarningType; }

void TransferWarningBeingThrottled::Touch() {
    throttled_ = true;
    last_time_ = CoreNow.load();
    ++count_;
}

int TransferWarningBeingThrottled::Recheck(BaseTransfer& /*transfer*/, bool /*full*/) {
    // Ends the warning once kQuietSeconds have gone by since the last event, including the moment
    // they are exactly reached.
    if (CoreNow.load() - last_time_ >= kQuietSeconds) {
        throttled_ = false;
        return 0;
    }
    // Gives 2 when the flag was down although the last event is recent. That happens when Update
    // moves last_time_ forward after a quiet spell, since Update does not raise the flag, unlike
    // Touch.
    const int result = throttled_ ? 1 : 2;
    throttled_ = true;
    return result;
}

void TransferWarningBeingThrottled::Save(BencodeWriter& out) const {
    TransferWarning::Save(out);
    out.WriteCString("last_time");
    out.WriteInt64(last_time_);
    out.WriteCString("count");
    out.WriteInt64(static_cast<int64_t>(count_));
}

// Adds nothing, so a report that asks for data holds an empty dictionary.
void TransferWarningBeingThrottled::SerializeData(BencodedDict& /*data*/, BaseTransfer* /*transfer*/,
                                                  uint64_t /*maxItems*/) const {}

int TransferWarningBeingThrottled::Update(const std::shared_ptr<BaseTransferError>& other) {
    if (!TransferWarning::IsEqual(other)) return 0;
    const auto* newer = dynamic_cast<const TransferWarningBeingThrottled*>(other.get());
    if (newer == nullptr) return 0;
    // Has to come before the sum below, or merging an object with itself would double its count.
    if (newer == this) return 2;
    // The later time wins, so a report that arrives out of order cannot shorten the quiet period.
    last_time_ = std::max(last_time_, newer->last_time_);
    // Counts add up: 3 requests here and 2 in the newer report make 5.
    count_ += newer->count_;
    return 1;
}

std::string TransferWarningBeingThrottled::GetDescription() const {
    return StrFormat(
        "Current number of requests (%Lu) to Sharepoint Online exceeded the possible limit, Orvanti Agent will be "
        "temporarily throttled.",
        count_);
}

SYNC_ERROR TransferWarningBeingThrottled::GetErrorCode() const { return SE_FS_CLOUD_AGENT_BEING_THROTTLED; }
