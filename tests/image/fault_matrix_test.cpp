// Every status check of both transfers, made to fail in turn on the real
// image: each bus step of each byte (START, control byte, both address
// bytes, the data byte, every polling round's START, the repeated START, the
// read control byte, the byte received) gets the fault that breaks exactly that step. Each run
// must report that one failure with the step's expected code and the code
// the controller shows, add the transfer's summary line, carry on to
// "Done!" and the idle loop, keep the bytes written before the fault, and
// raise no protocol diagnostic.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "board/faults.h"
#include "support/cpus.h"
#include "support/firmware.h"

namespace {

using simtest::crlf;

using simtest::kPayload;
constexpr int kLength = 30;

struct Case {
  std::string step;
  int expected;
  int got;
  sim::Fault fault;
  bool inWrite;
  int byte;
  bool byteWritten;  // the failing byte's own write cycle had begun
};

constexpr std::uint8_t kBusError = 0x00;
constexpr std::uint8_t kArbitrationLost = 0x38;

sim::Fault at(const char *kind, std::uint64_t n) {
  return sim::countedFault(kind, n);
}

// The bus events of a clean run, walked in the order the firmware makes
// them, give each step its event number.
std::vector<Case> buildMatrix(const char *elf) {
  std::vector<std::uint8_t> events;
  auto board = simtest::loadedBoard(elf);
  board->i2c().setEventListener([&](std::uint64_t, std::uint8_t status) { events.push_back(status); });
  EXPECT_EQ(board->run().reason, sim::StopReason::idle);

  std::vector<Case> cases;
  std::size_t pos = 0;
  auto expect = [&](std::uint8_t status) {
    EXPECT_LT(pos, events.size());
    EXPECT_EQ(pos < events.size() ? events[pos] : 0xFF, status) << "event " << pos + 1;
  };
  const auto *busError = "bus-error-at";
  const auto *lost = "arbitration-lost-at";
  const auto *nack = "nack-byte";
  for (int k = 0; k < kLength; ++k) {
    const std::string b = "write byte " + std::to_string(k) + " ";
    const std::uint64_t n = pos + 1;  // event number of this byte's START
    const std::uint64_t received = 3ULL * static_cast<std::uint64_t>(k);
    expect(0x08);
    cases.push_back({b + "START", 8, kBusError, at(busError, n), true, k, false});
    cases.push_back({b + "control byte", 24, kArbitrationLost, at(lost, n + 1), true, k, false});
    cases.push_back({b + "address high", 40, 0x30, at(nack, received + 1), true, k, false});
    cases.push_back({b + "address low", 40, 0x30, at(nack, received + 2), true, k, false});
    cases.push_back({b + "data", 40, 0x30, at(nack, received + 3), true, k, false});
    pos += 5;
    for (int round = 0;; ++round) {
      expect(0x08);
      cases.push_back({b + "polling round " + std::to_string(round) + " START", 8, kBusError, at(busError, pos + 1),
                       true, k, true});
      const bool answered = pos + 1 < events.size() && events[pos + 1] == 0x18;
      pos += 2;
      if (answered || pos >= events.size()) {
        break;
      }
    }
  }
  for (int j = 0; j < kLength; ++j) {
    const std::string b = "read byte " + std::to_string(j) + " ";
    const std::uint64_t n = pos + 1;
    const std::uint64_t received = 3ULL * kLength + 2ULL * static_cast<std::uint64_t>(j);
    expect(0x08);
    cases.push_back({b + "START", 8, kBusError, at(busError, n), false, j, false});
    cases.push_back({b + "control byte", 24, kArbitrationLost, at(lost, n + 1), false, j, false});
    cases.push_back({b + "address high", 40, 0x30, at(nack, received + 1), false, j, false});
    cases.push_back({b + "address low", 40, 0x30, at(nack, received + 2), false, j, false});
    cases.push_back({b + "repeated START", 16, kBusError, at(busError, n + 4), false, j, false});
    cases.push_back({b + "read control byte", 64, 0x48, at("nack-read-control", static_cast<std::uint64_t>(j) + 1),
                     false, j, false});
    const bool last = j + 1 == kLength;
    cases.push_back({b + "received byte", last ? 88 : 80, kBusError, at(busError, n + 6), false, j, false});
    pos += 6 + (j + 1 < kLength ? 2 : 1);
  }
  EXPECT_EQ(pos, events.size()) << "the clean run made bus events the walk does not know";
  return cases;
}

std::size_t occurrences(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// One board a worker for all its cases: building and loading a board took
// a third of each case's time, with the sanitizers or without. Before each
// case it is put back as load() left it: the models' fault settings as they
// were then, the EEPROM erased, a power-on reset. A setting that outlived
// that would show as a case that fails.
class ReusedBoard {
 public:
  explicit ReusedBoard(const char *elf)
      : board_(simtest::loadedBoard(elf)), i2cFaults_(board_->i2c().faults()), eeprom_(board_->eeprom().options()) {}

  sim::Board &asLoaded() {
    board_->i2c().faults() = i2cFaults_;
    board_->eeprom().options() = eeprom_;
    board_->eeprom().erase();
    board_->reset();
    return *board_;
  }

 private:
  std::unique_ptr<sim::Board> board_;
  sim::I2c0::Faults i2cFaults_;
  sim::Eeprom24xx::Options eeprom_;
};

// Runs one case; returns what went wrong, empty when all is well.
std::string runCase(const Case &c, ReusedBoard &reused) {
  std::string problems;
  auto fail = [&](const std::string &what) { problems += "\n  " + what; };
  sim::Board &board = reused.asLoaded();
  sim::applyFault(board, c.fault);
  const sim::StopInfo stop = board.run();
  board.settle();
  const std::string &console = board.console();

  if (stop.reason != sim::StopReason::idle) {
    fail(std::string("stopped: ") + sim::stopReasonName(stop.reason) + " in " + stop.symbol);
  }
  const std::string report = crlf("Failed for status code: " + std::to_string(c.expected) +
                                  "(decimal), got status code: " + std::to_string(c.got) + "(decimal)\n");
  if (occurrences(console, "Failed for status code") != 1 || occurrences(console, report) != 1) {
    fail("wanted exactly one report: " + simtest::visible(report));
  }
  const bool writeError = console.find(crlf("Writing Error!\n")) != std::string::npos;
  const bool readError = console.find(crlf("Reading Error!\n")) != std::string::npos;
  if (writeError != c.inWrite || readError == c.inWrite) {
    fail("wrong summary line");
  }
  if (console.find("STOP timeout!") != std::string::npos) {
    fail("a STOP timed out");
  }
  const std::string tail = crlf("\n\nDone!\n");
  if (console.size() < tail.size() || console.compare(console.size() - tail.size(), tail.size(), tail) != 0) {
    fail("does not end in Done!");
  }
  const auto &rom = board.eeprom().contents();
  const int kept = c.inWrite ? c.byte + (c.byteWritten ? 1 : 0) : kLength;
  for (int i = 0; i < kLength; ++i) {
    const std::uint8_t want = i < kept ? static_cast<std::uint8_t>(kPayload[static_cast<std::size_t>(i)]) : 0xFF;
    if (rom[static_cast<std::size_t>(i)] != want) {
      fail("EEPROM byte " + std::to_string(i) + " is " + std::to_string(rom[static_cast<std::size_t>(i)]));
      break;
    }
  }
  if (!c.inWrite) {
    const std::string dump = "\"" + kPayload.substr(0, static_cast<std::size_t>(c.byte)) +
                             std::string(static_cast<std::size_t>(kLength - c.byte), '\0') + "\"";
    if (console.find(dump) == std::string::npos) {
      fail("dump is not the bytes read followed by zeros");
    }
  }
  if (board.diagnostics().count(sim::DiagKind::protocol) != 0) {
    fail("protocol diagnostic: " + board.diagnostics().all().front().text);
  }
  return problems;
}

class FaultMatrix : public ::testing::TestWithParam<simtest::Image> {};

TEST_P(FaultMatrix, EveryCheckedStepFailsCleanly) {
  const char *elf = GetParam().elf;
  const std::vector<Case> cases = buildMatrix(elf);
  ASSERT_GT(cases.size(), 30U * 7 + 30U * 6);

  // In a shuffled order, so that a board's case before is any other case:
  // in the matrix's own order each case writes at least the bytes the one
  // before it did, and an EEPROM left as that one left it would pass.
  std::vector<std::size_t> order(cases.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::shuffle(order.begin(), order.end(), std::mt19937(2148));

  std::atomic<std::size_t> next{0};
  std::mutex lock;
  std::vector<std::string> failures;
  const unsigned workers = simtest::usableCpus();
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      ReusedBoard board(elf);
      for (std::size_t i = next++; i < order.size(); i = next++) {
        const Case &c = cases[order[i]];
        const std::string problems = runCase(c, board);
        if (!problems.empty()) {
          const std::lock_guard<std::mutex> guard(lock);
          failures.push_back(c.step + ":" + problems);
        }
      }
    });
  }
  for (std::thread &t : pool) {
    t.join();
  }
  std::printf("fault matrix (%s image, %u threads): %zu cases run, %zu failed\n", GetParam().name, workers,
              cases.size(), failures.size());
  std::sort(failures.begin(), failures.end());
  for (std::size_t i = 0; i < failures.size() && i < 20; ++i) {
    ADD_FAILURE() << failures[i];
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << cases.size() << " cases failed";
}

INSTANTIATE_TEST_SUITE_P(Images, FaultMatrix, ::testing::ValuesIn(simtest::kImages),
                         [](const auto &info) { return std::string(info.param.name); });

// The pool follows the CPUs this process may use (what `taskset` or a CI
// runner's CPU set leaves it), not the machine's count: a thread whose mask
// holds one CPU gets a pool of one.
TEST(UsableCpus, FollowTheAffinityMask) {
  unsigned seen = 0;
  std::thread([&seen] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<unsigned>(sched_getcpu()), &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) {  // this thread only
      seen = simtest::usableCpus();
    }
  }).join();
  EXPECT_EQ(seen, 1U);
  EXPECT_GE(simtest::usableCpus(), 1U);
}

}  // namespace
