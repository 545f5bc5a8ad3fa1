#include "util/net/TrafficCounter.h"

#include <time.h>

static int64_t MonotonicNs()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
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
	if (now - last_sample_time < kMinInterval)
		return {0, 0};
	const uint64_t bytes = total_bytes.load(std::memory_order_relaxed);
	const uint64_t items = total_items.load(std::memory_order_relaxed);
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
	read_pos = write_pos;
	count = 0;
	last_sample_time = 0;
	// Without this the reset's own sample would report 0 minus the old totals.
	last_totals = {0, 0};
	return SampleAt(now);
}
