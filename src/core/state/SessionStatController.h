#pragma once
// The session statistics' sampled time series: one sample a second per
// statistic, kept for a minute, walked between two times for charts and
// averaged over the last seconds.
//
// Threads: the series operations are not thread-safe by themselves; every
// call runs with the owning controller's mutex held. They read the core's
// wall clock (CoreWallNow), which needs no lock.
//
// The controller samples on the core thread (SecondsTick, RefreshDisks);
// the web UI's and the console's threads call the queries without the core
// lock. Every field but the refresh flag is guarded by the controller's
// recursive mutex; the refresh flag is touched on the core thread only.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "events/SyncCoreListener.h"

class BaseTransfer;
class BencodedDict;
class BencodedList;
class DiskIO;
class SystemResources;

// One sample: a CoreWallNow second and a value (8 bits for percentages, 16
// for loads in hundredths, 64 for speeds and byte counts).
template <class V>
struct SeriesSample {
    int64_t time = 0;
    V value = 0;
};

// Oldest sample at the front. Times increase strictly; a run of equal values
// longer than two samples keeps only its first and last sample.
template <class V>
using SampleSeries = std::deque<SeriesSample<V>>;

// ---- Session statistics: what the controller reads of the core.
class SessionStatHost {
public:
    virtual ~SessionStatHost() = default;
    virtual bool IsShuttingDown() const = 0;
    virtual bool IsCoreStarted() const = 0;
    // The speeds of the core's last per-second tick.
    virtual uint64_t GetDownloadSpeed() const = 0;
    virtual uint64_t GetUploadSpeed() const = 0;
    virtual const std::vector<BaseTransfer*>& GetStatTransfers() const = 0;
    // Null before the pools exist and after they went.
    virtual DiskIO* GetStatDiskIO() const = 0;
    virtual SystemResources* GetStatResources() const = 0;
    // Seconds between two drive-list refreshes.
    virtual int32_t GetDiskListInterval() const = 0;
    // The usage statistics' downloaded and uploaded byte totals.
    virtual std::pair<uint64_t, uint64_t> GetUsageTotals() const = 0;
};

class SessionStatController : public SyncCoreListener {
public:
    // Keeps a minute of samples (never fewer than two once there are two)
    // and merges runs of equal values. A sample older than the newest one
    // is ignored; a second value within the same second becomes a step.
    template <class V>
    static void AddSample(SampleSeries<V>& series, SeriesSample<V> sample);

    // Calls back with the samples of [from, to] newest first (to 0: now),
    // then, when the window starts between two samples, with one sample at
    // `from` interpolated between them.
    template <class V>
    static void ForEachSample(const SampleSeries<V>& series,
                              const std::function<void(const SeriesSample<V>&)>& callback, int64_t from, int64_t to);

    // Appends a dictionary {"time", "value"} per sample ForEachSample gives.
    template <class V>
    static void SerializeDataToBencoding(const SampleSeries<V>& series, BencodedList& list, int64_t from, int64_t to);

    // The mean over the last n seconds that end at the newest sample; a
    // second without a sample repeats the value before it. n of 0 (or below)
    // and n above 60 are programming errors; n 0 answers 0.
    template <class V>
    static V GetAverageStats(const SampleSeries<V>& series, int32_t n);

    // ---- Session statistics
    // Series and query types; chart type 3 charts the memory series, as
    // averaging type 3 averages it.
    enum SeriesType : int { kCpuSeries = 0, kDownloadSeries = 1, kUploadSeries = 2, kMemorySeries = 3 };
    enum DiskSeriesType : int { kDiskLoad = 0, kDiskQueue = 1, kDiskRead = 2, kDiskWrite = 3, kDiskIoWeight = 4 };
    // The disk I/O service pool's drive id.
    static constexpr int64_t kServiceDriveId = -2;
    static constexpr uint64_t kRelayOnlyCode = 1000000000027ull;

    struct DiskSeries {
        int64_t id = 0;
        int32_t type = 0;
        SampleSeries<uint16_t> load;
        SampleSeries<uint64_t> queue;
        SampleSeries<uint64_t> read;
        SampleSeries<uint64_t> write;
        SampleSeries<uint64_t> ioWeight;
    };
    struct DiskAverages {
        int64_t id = 0;
        uint16_t load = 0;
        uint64_t queue = 0;
        uint64_t read = 0;
        uint64_t write = 0;
    };
    // Transfer id -> (download relay-only, upload relay-only).
    using RelayOnlyTransfers = std::map<uint64_t, std::pair<bool, bool>>;

    explicit SessionStatController(SessionStatHost& host);
    virtual ~SessionStatController();
    SessionStatController(const SessionStatController&) = delete;
    SessionStatController& operator=(const SessionStatController&) = delete;

    // Once the core's state is read or created: joins the core listeners and
    // starts a session.
    void Init();
    void ResetSession();
    // Core thread, once a second.
    void SecondsTick();
    // Core thread: the folders' drives, then OnDiskListUpdated.
    void RefreshDisks();
    // Drive id -> drive kind of the folders' drives.
    void OnDiskListUpdated(const std::map<int64_t, int32_t>& listed);

    // Any thread.
    void GetChartData(int chartType, BencodedList& list, int64_t from, int64_t to);
    void GetDiskChartData(int diskChartType, int64_t driveId, BencodedList& list, int64_t from, int64_t to);
    void GetDisksInfo(BencodedList& list);
    uint16_t GetMaxDiskLoad();
    void GetSessionStats(BencodedDict& dict);
    void GetRelayOnlyWarning(BencodedList& list);
    uint64_t GetAverage(int seriesType, int32_t n);
    std::vector<DiskAverages> GetDisksAverages(int32_t n);

    // ---- SyncCoreListener
    void OnConfigLoaded() override;
    void OnTransferAdded(BaseTransfer* transfer) override;

private:
    void SampleRelayOnly();
    void SampleDrives(DiskIO& diskIo, int64_t now);
    static bool ServiceDriveShown();

    SessionStatHost& host_;
    std::recursive_mutex mutex_;
    SampleSeries<uint8_t> cpu_;
    SampleSeries<uint64_t> download_;
    SampleSeries<uint64_t> upload_;
    SampleSeries<uint64_t> memory_;
    std::map<int64_t, DiskSeries> drives_;
    int64_t lastDiskRefresh_ = 0;
    bool refreshInProgress_ = false;
    uint64_t maxDownloadSpeed_ = 0;
    uint64_t maxUploadSpeed_ = 0;
    uint64_t sessionStartDown_ = 0;
    uint64_t sessionStartUp_ = 0;
    std::unique_ptr<RelayOnlyTransfers> relayOnly_;
    bool listening_ = false;
};
