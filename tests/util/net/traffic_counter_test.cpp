#include "util/net/TrafficCounter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

constexpr int64_t kSec = 1000000000;
constexpr int64_t kBase = 100 * kSec;

TEST(TrafficCounter, FirstSampleRatesOverMinimumInterval)
{
	TrafficCounter c;
	c.Add(8000, 4);
	EXPECT_EQ(c.SampleAt(kBase), TrafficCounter::Pair(8000, 4));
	EXPECT_EQ(c.rate.first, 10000u);
	EXPECT_EQ(c.rate.second, 5u);
}

TEST(TrafficCounter, SampleTooSoonChangesNothing)
{
	TrafficCounter c;
	c.Add(1000, 1);
	c.SampleAt(kBase);
	const auto rate = c.rate;
	c.Add(500, 2);
	EXPECT_EQ(c.SampleAt(kBase + kSec / 2), TrafficCounter::Pair(0, 0));
	EXPECT_EQ(c.rate, rate);
	// The skipped amount is reported by the next real sample.
	EXPECT_EQ(c.SampleAt(kBase + kSec), TrafficCounter::Pair(500, 2));
}

// Data that comes after a sample that found none shows its rate at once,
// over the time since that sample, and each sample too soon follows it
// until the next real sample rates the window.
TEST(TrafficCounter, DataAfterAnEmptySampleShowsItsRateBeforeTheInterval)
{
	TrafficCounter c;
	EXPECT_EQ(c.SampleAt(kBase), TrafficCounter::Pair(0, 0));
	const struct Step {
		int64_t at;
		uint64_t add;
		TrafficCounter::Pair rate;
	} steps[] = {
		{kSec / 10, 4000, {40000, 10}},
		{kSec / 5, 12000, {80000, 10}},
		{kSec / 2, 0, {32000, 4}},
	};
	for (const Step& s : steps) {
		SCOPED_TRACE(s.at);
		c.Add(s.add, s.add != 0 ? 1 : 0);
		EXPECT_EQ(c.SampleAt(kBase + s.at), TrafficCounter::Pair(0, 0));
		EXPECT_EQ(c.rate, s.rate);
	}
	EXPECT_EQ(c.SampleAt(kBase + kSec), TrafficCounter::Pair(16000, 2));
	EXPECT_EQ(c.rate, TrafficCounter::Pair(16000, 2));
	// A rate from a real sample stands through the next interval.
	c.Add(500, 1);
	c.SampleAt(kBase + kSec + kSec / 10);
	EXPECT_EQ(c.rate, TrafficCounter::Pair(16000, 2));
}

TEST(TrafficCounter, SteadyRateMeasuredAgainstOldestOfFive)
{
	TrafficCounter c;
	for (int i = 0; i < 12; ++i) {
		c.Add(1000, 10);
		EXPECT_EQ(c.SampleAt(kBase + i * kSec), TrafficCounter::Pair(1000, 10));
		if (i >= 1) {
			EXPECT_EQ(c.rate.first, 1000u) << i;
		}
	}
	EXPECT_EQ(c.count, TrafficCounter::kWindow);
	// A burst is diluted over the five seconds back to the oldest sample
	// (taken at 7 s with 8000 counted).
	c.Add(5000, 0);
	c.SampleAt(kBase + 12 * kSec);
	EXPECT_EQ(c.rate.first, (17000u - 8000u) / 5);
}

TEST(TrafficCounter, ResetReturnsZeroAndNextSampleCountsSinceReset)
{
	TrafficCounter c;
	c.Add(7000, 7);
	c.SampleAt(kBase);
	c.Add(300, 3);
	EXPECT_EQ(c.ResetAt(kBase + kSec / 10), TrafficCounter::Pair(0, 0));
	EXPECT_EQ(c.total_bytes.load(), 0u);
	EXPECT_EQ(c.rate, TrafficCounter::Pair(0, 0));
	EXPECT_EQ(c.count, 1);
	c.Add(250, 5);
	EXPECT_EQ(c.SampleAt(kBase + kSec / 10 + kSec), TrafficCounter::Pair(250, 5));
	EXPECT_EQ(c.rate.first, 250u);
}

TEST(TrafficCounter, SetTotalsDifferenceWrapsUnsigned)
{
	TrafficCounter c;
	c.Add(100, 1);
	c.SampleAt(kBase);
	c.SetTotals(40, 0);
	EXPECT_EQ(c.SampleAt(kBase + kSec), TrafficCounter::Pair(uint64_t(-60), uint64_t(-1)));
}

TEST(TrafficCounter, ConcurrentAddsAreAllCounted)
{
	TrafficCounter c;
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t)
		threads.emplace_back([&c] {
			for (int i = 0; i < 10000; ++i)
				c.Add(3, 1);
		});
	for (auto& t : threads)
		t.join();
	EXPECT_EQ(c.Sample(), TrafficCounter::Pair(120000, 40000));
}

} // namespace
