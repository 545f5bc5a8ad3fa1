#include "util/net/TrafficCounter.h"

#include <time.h>

#include <limits>

static int64_t MonotonicNs()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A count over a short time can be past what the result holds.
static uint64_t PerSecond(uint64_t amount, double secs)
{
	constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();
	const double value = double(amount) / secs;
	return value >= double(kMost) ? kMost : uint64_t(value);
}

TrafficCounter::TrafficCounter() : window(new Entry[kWindow]()) {}

TrafficCounter::~TrafficCounter() { delete[] window; }

void TrafficCounter::SetTotals(uint64_t bytes, uint64_t items)
{
	total_bytes.store(bytes, std::memory_order_relaxed);
	total_items.store(items, std::memory_order_relaxed);
}

TrafficCounter::Pair TrafficCounter::Sample() { return SampleAt(MonotonicNs()); }

TrafficCounter::Pair TrafficCounter::SampleAt(int64_t now)
{
	const uint64_t bytes = total_bytes.load(std::memory_order_relaxed);
	const uint64_t items = total_items.load(std::memory_order_relaxed);
	if (now - last_sample_time < kMinInterval) {
		// Data that comes after a sample found none would show no rate
		// until the interval is over, and the limits that follow the rate
		// would hold their floors through the data's first 0.8 s: it shows
		// what has come since, until the next sample.
		if ((rate_provisional || rate == Pair{0, 0}) && now > last_sample_time && last_sample_time != 0) {
			const double secs = double(now - last_sample_time) / 1e9;
			rate = {PerSecond(bytes - last_totals.first, secs), PerSecond(items - last_totals.second, secs)};
			rate_provisional = true;
		}
		return {0, 0};
	}
	rate_provisional = false;
	const Pair result{bytes - last_totals.first, items - last_totals.second};
	last_totals = {bytes, items};
	last_sample_time = now;

	if (count > 0) {
		const Entry& oldest = window[read_pos];
		const double secs = double(now - oldest.time) / 1e9;
		rate.first = uint64_t(double(bytes - oldest.bytes) / secs);
		rate.second = uint64_t(double(items - oldest.items) / secs);
	} else {
		rate.first = uint64_t(double(bytes) / 0.8);
		rate.second = uint64_t(double(items) / 0.8);
	}

	window[write_pos] = Entry{bytes, items, now};
	write_pos = (write_pos + 1) % kWindow;
	if (count == kWindow)
		read_pos = write_pos;
	else
		++count;
	return result;
}

TrafficCounter::Pair TrafficCounter::Reset() { return ResetAt(MonotonicNs()); }

TrafficCounter::Pair TrafficCounter::ResetAt(int64_t now)
{
	SetTotals(0, 0);
	rate = {0, 0};
	rate_provisional = false;
	read_pos = write_pos;
	count = 0;
	last_sample_time = 0;
	// Without this the reset's own sample would report 0 minus the old totals.
	last_totals = {0, 0};
	return SampleAt(now);
}
