#include "proxy/idle_memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/memory.h"

namespace tarnwick::proxy {
namespace {

using std::chrono::milliseconds;
using Sample = IdleMemoryReturner::Sample;

constexpr size_t kMiB = size_t{1} << 20;

struct TrimCase {
  const char* name;
  milliseconds cpu_used;  // over one period of 1 s
  size_t resident_bytes;  // against 40 MiB after the last trim
  bool trim;
};

TEST(IdleMemoryTest, TrimsOnlyWhenIdleAndWorthIt) {
  const TrimCase cases[] = {
      {"idle after a large reply", milliseconds(5), 340 * kMiB, true},
      {"idle at the edge", milliseconds(20), 56 * kMiB, true},
      {"idle, grown too little", milliseconds(5), 55 * kMiB, false},
      {"idle, below the mark", milliseconds(5), 30 * kMiB, false},
      {"busy streaming", milliseconds(400), 340 * kMiB, false},
      {"just over idle", milliseconds(21), 340 * kMiB, false},
  };
  for (const TrimCase& row : cases) {
    SCOPED_TRACE(row.name);
    const Sample previous{std::chrono::seconds(7), 0};
    const Sample current{previous.cpu + row.cpu_used, row.resident_bytes};
    EXPECT_EQ(IdleMemoryReturner::ShouldTrim(
                  previous, current, std::chrono::seconds(1), 40 * kMiB),
              row.trim);
  }
}

TEST(IdleMemoryTest, HandsBackWhatLargeMessagesLeftOnceIdle) {
  // Under a sanitizer the allocator is the sanitizer's, not glibc's.
  if (test_support::SanitizerBuild())
    GTEST_SKIP() << "glibc's allocator not in use";
  // Freed heap chunks below glibc's mmap threshold stay with the allocator;
  // one kept chunk at the top stops the heap from shrinking by itself.
  const size_t before = IdleMemoryReturner::TakeSample().resident_bytes;
  // Started first, as in the proxy: growth counts from here.
  const IdleMemoryReturner returner(milliseconds(200));
  std::vector<std::unique_ptr<char[]>> chunks;
  for (int i = 0; i < 1024; ++i) {
    chunks.emplace_back(new char[64 * 1024]);
    for (size_t at = 0; at < 64 * 1024; at += 4096) chunks.back()[at] = 1;
  }
  auto top = std::make_unique<char[]>(64 * 1024);
  top[0] = 1;
  chunks.clear();

  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (IdleMemoryReturner::TakeSample().resident_bytes >=
             before + 16 * kMiB &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_LT(IdleMemoryReturner::TakeSample().resident_bytes, before + 16 * kMiB)
      << "still held after 30 s";
}

}  // namespace
}  // namespace tarnwick::proxy
