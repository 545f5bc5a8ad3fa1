#pragma once
// Byte and item counter shared by a data path and its owner's periodic
// sampling, which turns the totals into rates over a short window.

#include <atomic>
#include <cstdint>
#include <utility>

class TrafficCounter {
public:
	using Pair = std::pair<uint64_t, uint64_t>;

	TrafficCounter();
	~TrafficCounter();
	TrafficCounter(const TrafficCounter&) = delete;
	TrafficCounter& operator=(const TrafficCounter&) = delete;

	// Any thread; two relaxed atomic additions.
	void Add(uint64_t bytes, uint64_t items)
	{
		total_bytes.fetch_add(bytes, std::memory_order_relaxed);
		total_items.fetch_add(items, std::memory_order_relaxed);
	}
	void SetTotals(uint64_t bytes, uint64_t items);

	// Owner thread only. Returns what was counted since the previous sample,
	// or (0, 0) when the previous sample is less than 0.8 s old; such a
	// sample leaves the rate as it is, unless no rate is shown yet or the
	// rate shown is one of its own: the rate is then what came since the
	// previous sample.
	Pair Sample();
	// Same, with the monotonic time given in nanoseconds.
	Pair SampleAt(int64_t now_ns);
	Pair Reset();
	Pair ResetAt(int64_t now_ns);

	static constexpr int kWindow = 5;
	static constexpr int64_t kMinInterval = 800000000;

	struct Entry {
		uint64_t bytes;
		uint64_t items;
		int64_t time;
	};

	std::atomic<uint64_t> total_bytes{0};
	std::atomic<uint64_t> total_items{0};
	int64_t last_sample_time = 0;
	Pair last_totals{0, 0};
	Entry* window;
	int read_pos = 0;
	int write_pos = 0;
	int count = 0;
	Pair rate{0, 0};
	// The rate rests on less than the minimum interval.
	bool rate_provisional = false;
};
