// Long runs in virtual time: a photo series of 150 photos and a continuous
// rotation of 100 turns, each run three times over. Every frame goes on the
// wire once and in order, the counters are right at every step and at the
// end, and a run leaves nothing behind: no bytes queued, no timer running,
// no alert, and no heap block more than the run before it left.
#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/unit/UiFixture.h"

namespace {

// Heap blocks allocated with operator new and not yet deleted, counted for
// the whole test program. A vector that grows keeps its count: only a block
// that is never given back adds one.
std::atomic<long> liveBlocks{0};

void* TryAllocate(std::size_t size, std::size_t alignment = 0) noexcept {
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment == 0) {
    p = std::malloc(size);
  } else {
    // aligned_alloc wants a size that is a multiple of the alignment.
    p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  }
  if (p) liveBlocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void* Allocate(std::size_t size, std::size_t alignment = 0) {
  void* p = TryAllocate(size, alignment);
  if (!p) throw std::bad_alloc();
  return p;
}

void Release(void* p) noexcept {
  if (!p) return;
  liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

// The whole family of replaceable allocation functions, so that every block
// is counted and every one is released by the function that matches its
// allocation (GoogleTest itself uses the nothrow forms).
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return TryAllocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return TryAllocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return Allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return Allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return TryAllocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return TryAllocate(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }

namespace {

class SoakTest : public MainFixture {
 public:
  // A run leaves the window idle with the link closed and nothing pending.
  void ExpectQuietIdle() {
    EXPECT_EQ(M().State, wsIdle);
    EXPECT_FALSE(com1_.IsOpen());
    EXPECT_EQ(com1_.Queued(), 0u);
    EXPECT_FALSE(M().stepTimer->Enabled);
    EXPECT_FALSE(M().stoppingTimer->Enabled);
    EXPECT_FALSE(RS232Service->ReplyTimer->Enabled);
    EXPECT_FALSE(breakForm->Visible()) << "no alert on the way";
    Advance(60000);
    EXPECT_TRUE(Frames().empty());
    EXPECT_EQ(M().State, wsIdle);
  }
};

// Stepper motor, 150 photos a turn (64 units a step), no pause: each step
// goes out one second after the previous report.
TEST_F(SoakTest, SeriesOf150PhotosRunsEveryStepOnceAndLeavesNothingBehind) {
  ReadyForSeries(0, "150");
  const Bytes step = {0x83, 0x40, 0x00};
  long blocksAfterRun[3] = {};
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    const std::size_t writtenBefore = com1_.Written().size();
    Click(M().startButton);
    ASSERT_EQ(Frames(), std::vector<Bytes>{kSetupDefaults});
    Ack();
    ASSERT_EQ(Frames(), std::vector<Bytes>{step});
    for (int done = 1; done <= 150; ++done) {
      Ack();
      Advance(40);  // the step turns the table; no timeout runs meanwhile
      Done();
      if (done == 150) break;
      ASSERT_EQ(M().State, wsSeries) << "after report " << done;
      ASSERT_EQ(M().remainStepLabel->Caption.Get(), IntToStr(150 - done));
      ASSERT_EQ(M().nextStepValueLabel->Caption.Get(), "0");
      Advance(999);
      ASSERT_TRUE(Frames().empty()) << "no step before the second is over, after report " << done;
      Advance(1);
      ASSERT_EQ(Frames(), std::vector<Bytes>{step}) << "exactly one step after report " << done;
    }
    EXPECT_EQ(com1_.Written().size() - writtenBefore, 3u * 151) << "the setup and 150 steps, nothing else";
    EXPECT_EQ(M().remainStepLabel->Caption.Get(), "150");
    EXPECT_EQ(M().nextStepValueLabel->Caption.Get(), "0");
    EXPECT_EQ(Usable(), "test start step rotate port settings");
    ExpectQuietIdle();
    blocksAfterRun[run] = liveBlocks.load();
  }
  // The first run may set up what lasts (a timer's peer, a grown buffer);
  // the later ones add nothing.
  EXPECT_EQ(blocksAfterRun[2], blocksAfterRun[1]);
}

// 100 turns at the slowest speed take 2000 s: the rotation's report comes
// long after its acknowledgement and raises no timeout on the way.
TEST_F(SoakTest, RotationOf100TurnsRunsOnceAndLeavesNothingBehind) {
  ReadyForSeries(0, "24");
  Pick(M().cycleCBox, "100");
  const Bytes rotation = {0x85, 0x64, 0x00};
  long blocksAfterRun[3] = {};
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    Click(M().continueButton);
    ASSERT_EQ(Frames(), std::vector<Bytes>{kSetupDefaults});
    Ack();
    ASSERT_EQ(Frames(), std::vector<Bytes>{rotation});
    Ack();
    for (int turn = 1; turn <= 100; ++turn) {
      Advance(20000);
      ASSERT_TRUE(Frames().empty()) << "turn " << turn;
      ASSERT_EQ(M().State, wsContinuous) << "turn " << turn;
      ASSERT_FALSE(breakForm->Visible()) << "turn " << turn;
    }
    EXPECT_EQ(Usable(), "stop");
    Done();
    EXPECT_EQ(M().remainStepLabel->Caption.Get(), "24");
    EXPECT_EQ(M().nextStepValueLabel->Caption.Get(), "0");
    ExpectQuietIdle();
    blocksAfterRun[run] = liveBlocks.load();
  }
  EXPECT_EQ(blocksAfterRun[2], blocksAfterRun[1]);
}

}  // namespace
