// What the command line does with the EEPROM's data when things go wrong
// around it: signals, output that cannot be written, odd destinations for
// the file, write cycles still in progress at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "support/firmware.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using simtest::Outcome;
using simtest::quote;
using simtest::readText;
using simtest::runBoardsim;
using simtest::TempDir;

using simtest::kPayload;
constexpr std::size_t kSize = 8192;

std::string filled(char byte) {
  return std::string(kSize, byte);
}

using simtest::writeText;

// Data writes the bus trace shows acknowledged to the end.
std::size_t acknowledgedWrites(const std::string &trace) {
  std::istringstream lines(trace);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    const bool write = line.rfind("i2c ", 0) == 0 && line.find("START A0(W) ACK 00 ACK") != std::string::npos &&
                       line.find("RESTART") == std::string::npos;
    if (write && line.size() > 9 && line.compare(line.size() - 9, 9, " ACK STOP") == 0) {
      ++count;
    }
  }
  return count;
}

// The file holds the first `n` payload bytes and `rest` after them.
void expectPayloadPrefix(const std::string &saved, std::size_t n, char rest = '\xFF') {
  ASSERT_EQ(saved.size(), kSize);
  EXPECT_EQ(saved.substr(0, n), kPayload.substr(0, n));
  EXPECT_EQ(static_cast<std::size_t>(std::count(saved.begin() + static_cast<std::ptrdiff_t>(n), saved.end(), rest)),
            kSize - n)
      << n << " bytes written";
}

// A signal in the middle of a run stops it; every write cycle the bus saw
// acknowledged reaches the file, and the status says which signal.
struct Moment {
  const char *name;
  std::vector<std::string> args;
};

void PrintTo(const Moment &moment, std::ostream *os) {
  *os << moment.name;
}

// Each polling pass run (--no-fast-forward), so that the run lasts long
// enough on the host for the signal to come in the middle of it.
const Moment kMoments[] = {
    {"write_phase", {"--fault", "write-cycle:100", "--no-fast-forward"}},  // 100 ms a byte
    {"long_faulty_run",
     {"--fault", "poll-never-acks", "--time-limit", "100", "--no-fast-forward"}},  // warns on every byte
};

class Signals : public ::testing::TestWithParam<std::tuple<int, Moment>> {};

TEST_P(Signals, StopTheRunAndSaveWhatCompleted) {
  const int signo = std::get<0>(GetParam());
  const Moment &moment = std::get<1>(GetParam());
  TempDir dir;
  const fs::path rom = dir / "rom.bin";
  std::vector<std::string> args = {"--eeprom", rom.string(), "--trace", "i2c"};
  args.insert(args.end(), moment.args.begin(), moment.args.end());
  args.push_back(FIRMWARE_ELF);
  simtest::Background run(args, dir);
  ASSERT_TRUE(run.waitForErrLines("A0(W) ACK 00 ACK 02 ACK", 1)) << "the third byte's write never came";
  run.signal(signo);
  const Outcome r = run.wait();

  EXPECT_EQ(r.status, 128 + signo) << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
  EXPECT_NE(r.err.find("boardsim: interrupted by signal " + std::to_string(signo)), std::string::npos);
  const std::size_t written = acknowledgedWrites(r.err);
  EXPECT_GE(written, 3U);
  expectPayloadPrefix(readText(rom), written);
}

// Output nobody reads (a full pipe): the run is waiting on it when the
// signal comes, and the signal still ends it with the completed writes
// saved. An impatient second signal finds nothing left to kill.
TEST(SignalsWhileOutputIsBlocked, EndTheRunAndSaveWhatCompleted) {
  // Room in the pipe for what comes before "Write finished!": the writes
  // are done by the time the console blocks.
  std::size_t room = 0;
  {
    TempDir plain;
    room = runBoardsim({FIRMWARE_ELF}, plain).out.find("Write finished!");
    ASSERT_NE(room, std::string::npos);
  }
  for (const bool stderrToo : {false, true}) {
    SCOPED_TRACE(stderrToo ? "stdout and stderr into the pipe" : "stdout into the pipe");
    TempDir dir;
    const fs::path rom = dir / "rom.bin";
    int pipeFds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const int capacity = ::fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, static_cast<int>(room));
    ::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
    const std::string filler(static_cast<std::size_t>(capacity) - room, 'x');
    ASSERT_EQ(::write(pipeFds[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    ::fcntl(pipeFds[1], F_SETFL, 0);

    simtest::Background run({"--eeprom", rom.string(), FIRMWARE_ELF}, dir, pipeFds[1], stderrToo ? pipeFds[1] : -1);
    // Waiting in a write to stdout, as the kernel says.
    const std::string waiting = fmt::format("{} 0x1 ", SYS_write);
    bool blocked = false;
    bool visible = false;
    for (int i = 0; i < 6000 && !blocked; ++i) {
      const std::string call = readText(fmt::format("/proc/{}/syscall", run.pid()));
      visible = visible || !call.empty();
      blocked = call.rfind(waiting, 0) == 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!visible) {
      GTEST_SKIP() << "/proc/PID/syscall cannot be read here: no way to see the run wait on the pipe";
    }
    ASSERT_TRUE(blocked) << "never blocked on the full pipe";
    run.signal(SIGTERM);
    if (!run.endsWithin(20000)) {
      run.signal(SIGTERM);  // as a user would, again
    }
    const Outcome r = run.wait();
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    if (!stderrToo) {
      EXPECT_NE(r.err.find("boardsim: interrupted by signal 15"), std::string::npos) << r.err;
    }
    expectPayloadPrefix(readText(rom), kPayload.size());
  }
}

// A waveform named as a FIFO waits in its open for a reader, as any
// writer of one does; a signal then ends the run as a stop, not as bad
// input, and touches no EEPROM.
TEST(SignalsWhileOutputIsBlocked, InTheOpenOfAFifoEndTheRunAsAStop) {
  TempDir dir;
  const fs::path fifo = dir / "wave.vcd";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  simtest::Background run({"--vcd", fifo.string(), "--eeprom", (dir / "rom.bin").string(), FIRMWARE_ELF}, dir);
  const std::string waiting = fmt::format("{} ", SYS_openat);
  bool blocked = false;
  bool visible = false;
  for (int i = 0; i < 6000 && !blocked; ++i) {
    const std::string call = readText(fmt::format("/proc/{}/syscall", run.pid()));
    visible = visible || !call.empty();
    blocked = call.rfind(waiting, 0) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!visible) {
    GTEST_SKIP() << "/proc/PID/syscall cannot be read here: no way to see the run wait in the open";
  }
  ASSERT_TRUE(blocked) << "never waited in the open";
  run.signal(SIGINT);
  const Outcome r = run.wait();
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  EXPECT_NE(r.err.find("wave.vcd"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "rom.bin")) << "the EEPROM file comes after the waveform";
}

INSTANTIATE_TEST_SUITE_P(Cases, Signals,
                         ::testing::Combine(::testing::Values(SIGINT, SIGTERM, SIGHUP), ::testing::ValuesIn(kMoments)),
                         [](const auto &info) {
                           return std::string(sigabbrev_np(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

// Output that cannot be written: the run goes on, the EEPROM is saved, and
// the status (6) says the output is incomplete.
struct OutputFailure {
  const char *name;
  const char *shell;  // CMD runs boardsim, STATUS is where its status goes
};

void PrintTo(const OutputFailure &c, std::ostream *os) {
  *os << c.name;
}

class OutputFailures : public ::testing::TestWithParam<OutputFailure> {};

TEST_P(OutputFailures, NeverLoseTheEeprom) {
  const OutputFailure &c = GetParam();
  TempDir dir;
  const fs::path rom = dir / "rom.bin";
  std::string command = c.shell;
  const std::string cmd = simtest::boardsimCommand({"--eeprom", rom.string(), FIRMWARE_ELF}) + " </dev/null";
  command.replace(command.find("CMD"), 3, cmd);
  command.replace(command.find("STATUS"), 6, quote((dir / "status").string()));
  for (std::size_t at = command.find("GONE"); at != std::string::npos; at = command.find("GONE")) {
    command.replace(at, 4, quote((dir / "gone").string()));
  }
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_EQ(readText(dir / "status"), "6\n") << "output lost, so not a clean 0; never an abort (134)";
  expectPayloadPrefix(readText(rom), kPayload.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputFailures,
                         // The reader of the pipe has gone before the run writes (a reader
                         // that takes a few bytes and goes races a run that takes a few
                         // milliseconds: the pipe may hold all it writes).
                         ::testing::Values(OutputFailure{"stdout_pipe_closed",
                                                         "(until [ -e GONE ]; do sleep 0.01; done; CMD 2>/dev/null; "
                                                         "echo $? > STATUS) | (exec 0<&-; touch GONE)"},
                                           OutputFailure{"stdout_full", "CMD >/dev/full 2>/dev/null; echo $? > STATUS"},
                                           OutputFailure{"stderr_full", "CMD >/dev/null 2>/dev/full; echo $? > STATUS"},
                                           OutputFailure{"stderr_closed", "CMD >/dev/null 2>&-; echo $? > STATUS"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Where the EEPROM file may be. A destination the save could not reach is
// refused before the run (status 2, one line, nothing touched); otherwise
// the save keeps what the file was: its mode, its links.
struct Destination {
  const char *name;
  std::function<fs::path(const TempDir &)> prepare;  // returns the --eeprom argument
  const char *refusal;                               // part of the one line, or null: the run saves
  std::function<void(const TempDir &)> check;        // after a saving run
};

void PrintTo(const Destination &c, std::ostream *os) {
  *os << c.name;
}

class Destinations : public ::testing::TestWithParam<Destination> {};

int gLockFd = -1;  // held by the test while boardsim tries the file

TEST_P(Destinations, AreRefusedUpFrontOrKeptAsTheyAre) {
  const Destination &c = GetParam();
  TempDir dir;
  const fs::path path = c.prepare(dir);
  const bool existed = fs::exists(path);
  const std::string before = existed ? readText(path) : "";
  const auto mtime = existed ? fs::last_write_time(path) : fs::file_time_type{};

  const Outcome r = runBoardsim({"--eeprom", path.string(), FIRMWARE_ELF}, dir);
  if (c.refusal != nullptr) {
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << "nothing ran";
    EXPECT_EQ(fs::exists(path), existed);
    if (existed) {
      EXPECT_EQ(readText(path), before);
      EXPECT_EQ(fs::last_write_time(path), mtime);
    }
  } else {
    EXPECT_EQ(r.status, 0) << r.err;
    c.check(dir);
  }
  if (gLockFd >= 0) {
    ::close(gLockFd);
    gLockFd = -1;
  }
  fs::permissions(dir.path(), fs::perms::owner_all);  // let the TempDir go
  for (const auto &entry : fs::directory_iterator(dir.path())) {
    if (entry.is_directory()) {
      fs::permissions(entry.path(), fs::perms::owner_all);
    }
  }
}

fs::path oldFile(const fs::path &path, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  writeText(path, filled('\x42'));
  fs::permissions(path, mode);
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Destinations,
    ::testing::Values(
        Destination{"read_only_directory",
                    [](const TempDir &d) {
                      fs::create_directory(d / "ro");
                      fs::permissions(d / "ro", fs::perms::owner_read | fs::perms::owner_exec);
                      return d / "ro" / "rom.bin";
                    },
                    "read-only", nullptr},
        Destination{"missing_directory", [](const TempDir &d) { return d / "missing" / "rom.bin"; },
                    "cannot save there", nullptr},
        Destination{"name_too_long_for_a_temporary_file", [](const TempDir &d) { return d / std::string(250, 'n'); },
                    "File name too long", nullptr},
        Destination{"read_only_file", [](const TempDir &d) { return oldFile(d / "rom.bin", fs::perms::owner_read); },
                    "read-only", nullptr},
        Destination{"locked_by_another_run",
                    [](const TempDir &d) {
                      fs::path path = oldFile(d / "rom.bin");
                      gLockFd = ::open(path.c_str(), O_RDONLY);
                      ::flock(gLockFd, LOCK_EX);
                      return path;
                    },
                    "in use by another run", nullptr},
        Destination{"symlink",
                    [](const TempDir &d) {
                      oldFile(d / "real.bin");
                      fs::create_symlink("real.bin", d / "rom.bin");
                      return d / "rom.bin";
                    },
                    nullptr,
                    [](const TempDir &d) {
                      EXPECT_TRUE(fs::is_symlink(d / "rom.bin")) << "the link stays a link";
                      expectPayloadPrefix(readText(d / "real.bin"), kPayload.size(), '\x42');
                    }},
        Destination{"private_file", [](const TempDir &d) { return oldFile(d / "rom.bin"); }, nullptr,
                    [](const TempDir &d) {
                      EXPECT_EQ(fs::status(d / "rom.bin").permissions(), fs::perms::owner_read | fs::perms::owner_write)
                          << "0600 stays 0600";
                      expectPayloadPrefix(readText(d / "rom.bin"), kPayload.size(), '\x42');
                    }},
        Destination{"shared_file",
                    [](const TempDir &d) {
                      return oldFile(d / "rom.bin", fs::perms::owner_read | fs::perms::owner_write |
                                                        fs::perms::group_read | fs::perms::others_read);
                    },
                    nullptr,
                    [](const TempDir &d) {
                      EXPECT_EQ(fs::status(d / "rom.bin").permissions(),
                                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read)
                          << "0644 stays 0644, not the 0600 of a new temporary file";
                      expectPayloadPrefix(readText(d / "rom.bin"), kPayload.size(), '\x42');
                    }},
        Destination{"hard_link",
                    [](const TempDir &d) {
                      oldFile(d / "rom.bin");
                      fs::create_hard_link(d / "rom.bin", d / "other.bin");
                      return d / "rom.bin";
                    },
                    nullptr,
                    [](const TempDir &d) {
                      EXPECT_TRUE(fs::equivalent(d / "rom.bin", d / "other.bin")) << "still one file";
                      expectPayloadPrefix(readText(d / "other.bin"), kPayload.size(), '\x42');
                    }},
        Destination{"symlink_planted_at_a_temporary_name",
                    [](const TempDir &d) {
                      oldFile(d / "victim.bin");
                      fs::create_symlink("victim.bin", d / ".rom.bin.boardsim-AAAAAA");
                      return oldFile(d / "rom.bin");
                    },
                    nullptr,
                    [](const TempDir &d) {
                      EXPECT_TRUE(readText(d / "victim.bin") == filled('\x42')) << "nothing written through the link";
                      expectPayloadPrefix(readText(d / "rom.bin"), kPayload.size(), '\x42');
                    }}),
    [](const auto &info) { return std::string(info.param.name); });

// A run refused for its input touches no file: not the EEPROM, not the
// image, not a waveform that is there nor one that is not yet. An output
// that is an input, by any name or link, is such a refusal.
struct Refusal {
  const char *name;
  std::function<std::vector<std::string>(const TempDir &)> prepare;  // the arguments
  const char *line;                                                  // part of the one line
};

void PrintTo(const Refusal &c, std::ostream *os) {
  *os << c.name;
}

class RefusedRuns : public ::testing::TestWithParam<Refusal> {};

int gListenFd = -1;  // a port the test holds while boardsim tries it
int gHeldFd = -1;    // a file the test holds locked, as another run would

// Every file of the directory but the run's own stdout and stderr, with
// its contents and the time it was last written.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const TempDir &dir) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
  for (const auto &entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name != "stdout" && name != "stderr") {
      files[name] = {readText(entry.path()), fs::last_write_time(entry.path())};
    }
  }
  return files;
}

TEST_P(RefusedRuns, LeaveEveryFileAsItWas) {
  const Refusal &c = GetParam();
  TempDir dir;
  const std::vector<std::string> args = c.prepare(dir);
  const auto before = snapshot(dir);
  const Outcome r = runBoardsim(args, dir);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << "nothing ran";
  EXPECT_TRUE(snapshot(dir) == before) << "a file was created, changed or removed";
  for (int *fd : {&gListenFd, &gHeldFd}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
}

std::string eepromFile(const TempDir &d, std::size_t size = kSize) {
  writeText(d / "rom.bin", std::string(size, '\x42'));
  return (d / "rom.bin").string();
}

std::string oldWaveform(const TempDir &d) {
  writeText(d / "old.vcd", "$comment a waveform of an earlier run $end\n");
  return (d / "old.vcd").string();
}

std::string heldPort() {
  gListenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  EXPECT_EQ(::bind(gListenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(gListenFd, 1), 0);
  EXPECT_EQ(::getsockname(gListenFd, reinterpret_cast<sockaddr *>(&addr), &length), 0);
  return std::to_string(ntohs(addr.sin_port));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRuns,
    ::testing::Values(
        Refusal{"waveform_named_as_the_eeprom",
                [](const TempDir &d) {
                  const std::string rom = eepromFile(d);
                  return std::vector<std::string>{"--eeprom", rom, "--vcd", rom, FIRMWARE_ELF};
                },
                "the waveform needs a file of its own"},
        Refusal{"waveform_a_hard_link_to_the_eeprom",
                [](const TempDir &d) {
                  fs::create_hard_link(eepromFile(d), d / "link.vcd");
                  return std::vector<std::string>{"--vcd", (d / "link.vcd").string(), "--eeprom",
                                                  (d / "rom.bin").string(), FIRMWARE_ELF};
                },
                "the waveform needs a file of its own"},
        Refusal{"eeprom_a_symlink_to_the_waveform",
                [](const TempDir &d) {
                  fs::create_symlink(oldWaveform(d), d / "rom.bin");
                  return std::vector<std::string>{"--eeprom", (d / "rom.bin").string(), "--vcd",
                                                  (d / "old.vcd").string(), FIRMWARE_ELF};
                },
                "the waveform needs a file of its own"},
        Refusal{"waveform_and_a_new_eeprom_one_name",
                [](const TempDir &d) {
                  const std::string fresh = (d / "new.bin").string();
                  return std::vector<std::string>{"--eeprom", fresh, "--vcd", fresh, FIRMWARE_ELF};
                },
                "the waveform needs a file of its own"},
        Refusal{"waveform_named_as_the_image",
                [](const TempDir &d) {
                  fs::copy_file(FIRMWARE_ELF, d / "image.elf");
                  const std::string image = (d / "image.elf").string();
                  return std::vector<std::string>{"--vcd", image, image};
                },
                "is the image"},
        Refusal{
            "short_eeprom_with_an_old_waveform",
            [](const TempDir &d) {
              return std::vector<std::string>{"--eeprom", eepromFile(d, 100), "--vcd", oldWaveform(d), FIRMWARE_ELF};
            },
            "must be 8192 bytes"},
        Refusal{"short_eeprom_with_a_new_waveform",
                [](const TempDir &d) {
                  return std::vector<std::string>{"--eeprom", eepromFile(d, 100), "--vcd", (d / "new.vcd").string(),
                                                  FIRMWARE_ELF};
                },
                "must be 8192 bytes"},
        Refusal{"waveform_held_by_another_run",
                [](const TempDir &d) {
                  const std::string vcd = oldWaveform(d);
                  gHeldFd = ::open(vcd.c_str(), O_RDONLY | O_CLOEXEC);
                  EXPECT_EQ(::flock(gHeldFd, LOCK_EX | LOCK_NB), 0);
                  return std::vector<std::string>{"--vcd", vcd, FIRMWARE_ELF};
                },
                "in use by another run"},
        Refusal{"waveform_named_as_stdout",
                [](const TempDir &d) {
                  return std::vector<std::string>{"--vcd", (d / "stdout").string(), FIRMWARE_ELF};
                },
                "is stdout (the console)"},
        Refusal{"waveform_named_as_stderr",
                [](const TempDir &d) {
                  return std::vector<std::string>{"--vcd", "/dev/stderr", "--eeprom", eepromFile(d), FIRMWARE_ELF};
                },
                "is stderr"},
        Refusal{"board_named_empty",
                [](const TempDir &d) {
                  return std::vector<std::string>{"--board", "", "--vcd", oldWaveform(d), FIRMWARE_ELF};
                },
                "--board: the file name is empty"},
        Refusal{"waveform_named_empty",
                [](const TempDir &) {
                  return std::vector<std::string>{"--vcd", "", FIRMWARE_ELF};
                },
                "--vcd: the file name is empty"},
        Refusal{"eeprom_named_empty",
                [](const TempDir &d) {
                  return std::vector<std::string>{"--eeprom", "", "--vcd", oldWaveform(d), FIRMWARE_ELF};
                },
                "--eeprom: the file name is empty"},
        Refusal{"gdb_port_in_use_with_an_old_waveform",
                [](const TempDir &d) {
                  return std::vector<std::string>{"--gdb", heldPort(),     "--eeprom",  eepromFile(d),
                                                  "--vcd", oldWaveform(d), FIRMWARE_ELF};
                },
                "127.0.0.1"}),
    [](const auto &info) { return std::string(info.param.name); });

// A process killed half way through its save leaves the old file whole and
// its temporary file behind; the next run on the file removes it.
TEST(EepromFile, AKilledSaveLeavesTheOldFileAndTheNextRunCleansUp) {
  TempDir dir;
  const fs::path rom = oldFile(dir / "rom.bin");
  const auto temporaries = [&dir] {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".rom.bin.boardsim-", 0) == 0) {
        names.push_back(name);
      }
    }
    return names;
  };
  const Outcome killed = runBoardsim({"--eeprom", rom.string(), FIRMWARE_ELF}, dir, "BOARDSIM_TEST_DIE_DURING_SAVE=1");
  EXPECT_EQ(killed.status, 9) << "the test hook stops the process dead half way through the save";
  EXPECT_EQ(readText(rom), filled('\x42'));
  EXPECT_EQ(temporaries().size(), 1U) << "the half-written temporary file is there";

  const Outcome again = runBoardsim({"--eeprom", rom.string(), FIRMWARE_ELF}, dir);
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(temporaries().empty());
  const std::string saved = readText(rom);
  EXPECT_EQ(saved.substr(0, 30), kPayload);
  EXPECT_EQ(saved[100], 0x42) << "bytes the run did not write keep their old value";
}

// Only data whose write cycle completed, or would complete with the board
// powered, is stored: not that of a cycle that never ends.
TEST(EepromFile, AWriteCycleInProgressAtTheEnd) {
  struct Case {
    std::vector<std::string> args;
    int status;
    char first;  // the file's byte 0 afterwards
  };
  const Case cases[] = {
      {{"--fault", "write-cycle-never-ends"}, 0, '\x42'},
      {{"--time-limit", "0.110"}, 4, 'H'},  // inside the first byte's 5 ms cycle
  };
  for (const Case &c : cases) {
    TempDir dir;
    const fs::path rom = oldFile(dir / "rom.bin");
    std::vector<std::string> args = {"--eeprom", rom.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(FIRMWARE_ELF);
    const Outcome r = runBoardsim(args, dir);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(readText(rom)[0], c.first) << c.args.front();
  }
}

// The new contents are on the disk before the rename makes them the file,
// and the rename itself is made durable: seen by strace, as the system
// calls the save makes.
TEST(EepromFile, TheSaveReachesTheDiskBeforeItReplacesTheFile) {
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace cannot trace here (not installed, or ptrace not allowed)";
  }
  TempDir dir;
  const fs::path rom = oldFile(dir / "rom.bin");
  const fs::path log = dir / "strace.log";
  // LeakSanitizer, in a sanitizer build, refuses to run under a tracer.
  const std::string command =
      "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -y -e "
      "trace=fsync,fdatasync,rename,renameat,renameat2 -o " +
      quote(log.string()) + " " + simtest::boardsimCommand({"--eeprom", rom.string(), FIRMWARE_ELF}) +
      " >/dev/null 2>&1 </dev/null";
  ASSERT_EQ(simtest::statusOf(std::system(command.c_str())), 0) << command;
  expectPayloadPrefix(readText(rom), kPayload.size(), '\x42');

  const std::string temp = (dir / ".rom.bin.boardsim-").string();
  std::vector<std::string> calls;
  std::istringstream lines(readText(log));
  for (std::string line; std::getline(lines, line);) {
    const bool synced = line.find("sync(") != std::string::npos && line.find(" = 0") != std::string::npos;
    if (synced && line.find("<" + temp) != std::string::npos) {
      calls.emplace_back("sync temporary");
    } else if (synced && line.find("<" + dir.path().string() + ">") != std::string::npos) {
      calls.emplace_back("sync directory");
    } else if (line.find("rename") != std::string::npos && line.find(temp) != std::string::npos &&
               line.find(" = 0") != std::string::npos) {
      calls.emplace_back("rename");
    }
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"sync temporary", "rename", "sync directory"})) << readText(log);
}

}  // namespace
