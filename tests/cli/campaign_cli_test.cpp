// `boardsim campaign`: the files it writes, equal work giving equal bytes
// (threads, shards and their merge), --fail-on and its exit status, the
// mistakes it refuses, each case as the plain command line runs it, and the
// report as a browser shows it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/sanitizers.h"
#include "support/process.h"

namespace {

using simtest::readText;
using simtest::runBoardsim;
using simtest::TempDir;

// Small on purpose: every kind with few points, and one with many, so that
// shards get uneven shares.
const std::string kKinds = "absent,nack-read-control,power-cut-after-writes,write-cycle,sto-never-clears";
const std::vector<std::string> kFiles = {"cases.jsonl", "junit.xml", "report.html"};

simtest::Outcome campaign(const TempDir &dir, const std::string &out, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"campaign", "--out", (dir / out).string(), "--kinds", kKinds};
  args.insert(args.end(), extra.begin(), extra.end());
  args.emplace_back(FIRMWARE_ELF);
  return runBoardsim(args, dir);
}

std::vector<nlohmann::json> records(const std::filesystem::path &file) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(readText(file));
  std::string line;
  while (std::getline(lines, line)) {
    out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// One run on one thread is the reference the others must equal.
const std::filesystem::path &reference() {
  static TempDir dir;
  static const std::filesystem::path out = [] {
    const auto r = campaign(dir, "one", {"--jobs", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    return dir / "one";
  }();
  return out;
}

void expectSameFiles(const std::filesystem::path &a, const std::filesystem::path &b, const std::string &what) {
  for (const std::string &f : kFiles) {
    const std::string x = readText(a / f);
    EXPECT_FALSE(x.empty()) << f;
    EXPECT_TRUE(x == readText(b / f)) << what << ": " << f << " differs";
  }
}

TEST(CampaignCli, CasesAreNumberedInOrderWithEveryField) {
  const auto cases = records(reference() / "cases.jsonl");
  ASSERT_GT(cases.size(), 60U);
  std::set<std::string> kinds;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto &c = cases[i];
    EXPECT_EQ(c.at("id").get<std::size_t>(), i);
    for (const char *field : {"fault", "kind", "step", "class", "stop", "virtual_time", "differed"}) {
      EXPECT_TRUE(c.contains(field)) << i << " has no " << field;
    }
    kinds.insert(c.at("kind").get<std::string>());
  }
  EXPECT_EQ(kinds.size(), 5U);
  const auto junit = readText(reference() / "junit.xml");
  std::size_t testcases = 0;
  for (std::size_t at = junit.find("<testcase "); at != std::string::npos; at = junit.find("<testcase ", at + 1)) {
    ++testcases;
  }
  EXPECT_EQ(testcases, cases.size());
}

TEST(CampaignCli, ThreadsShardsAndTheirMergeGiveTheSameBytes) {
  TempDir dir;
  ASSERT_EQ(campaign(dir, "many", {"--jobs", "5"}).status, 0);
  expectSameFiles(reference(), dir / "many", "--jobs 5");
  ASSERT_EQ(campaign(dir, "again", {"--jobs", "3", "--from-power-on"}).status, 0);
  expectSameFiles(reference(), dir / "again", "--from-power-on");
  ASSERT_EQ(campaign(dir, "twice", {"--kinds", "write-cycle,absent"}).status, 0);  // kinds named again
  expectSameFiles(reference(), dir / "twice", "kinds named twice");
  std::vector<std::string> merge = {"campaign", "--merge", "--out", (dir / "merged").string()};
  for (const char *shard : {"2/3", "0/3", "1/3"}) {
    const std::string name = std::string("shard") + shard[0];
    const auto r = campaign(dir, name, {"--shard", shard, "--jobs", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(records(dir / name / "cases.jsonl").size(), records(reference() / "cases.jsonl").size());
    merge.push_back((dir / name).string());
  }
  const auto merged = runBoardsim(merge, dir);
  ASSERT_EQ(merged.status, 0) << merged.err;
  expectSameFiles(reference(), dir / "merged", "merged shards");
}

TEST(CampaignCli, MergeRefusesShardsThatAreNotOneWholeCampaign) {
  TempDir dir;
  ASSERT_EQ(campaign(dir, "a", {"--shard", "0/2"}).status, 0);
  ASSERT_EQ(campaign(dir, "b", {"--shard", "1/2"}).status, 0);
  ASSERT_EQ(campaign(dir, "c", {"--shard", "1/2", "--time-limit", "3"}).status, 0);
  const auto a = (dir / "a").string();
  const auto b = (dir / "b").string();
  const auto c = (dir / "c").string();
  struct Row {
    std::vector<std::string> shards;
    const char *says;
  };
  const std::vector<Row> rows = {
      {{a}, "(case 1 is in none)"},
      {{a, a, b}, "is in more than one shard"},
      {{a, c}, "a shard of another campaign"},
      {{a, (dir / "nowhere").string()}, "cannot read"},
  };
  for (const Row &row : rows) {
    std::vector<std::string> args = {"campaign", "--merge", "--out", (dir / "m").string()};
    args.insert(args.end(), row.shards.begin(), row.shards.end());
    const auto r = runBoardsim(args, dir);
    EXPECT_EQ(r.status, 2) << row.says;
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "m" / "cases.jsonl")) << row.says;
  }
}

TEST(CampaignCli, FailOnSetsTheExitStatusAndTheFailedTests) {
  const auto cases = records(reference() / "cases.jsonl");
  std::map<std::string, std::size_t> totals;
  for (const auto &c : cases) {
    ++totals[c["class"].get<std::string>()];
  }
  ASSERT_GT(totals["detected"], 0U);
  ASSERT_GT(totals["prefix"], 0U);
  ASSERT_EQ(totals["silent"] + totals["crash"] + totals["hang"], 0U) << "the default --fail-on would fail";
  struct Row {
    std::string failOn;
    int status;
    std::size_t failures;
  };
  const std::vector<Row> rows = {
      {"detected", 10, totals["detected"]},
      {"prefix,detected", 10, totals["prefix"] + totals["detected"]},
      {"silent,torn", 0, 0},
  };
  for (const Row &row : rows) {
    TempDir dir;
    const auto r = campaign(dir, "out", {"--fail-on", row.failOn});
    EXPECT_EQ(r.status, row.status) << row.failOn << r.err;
    const std::string junit = readText(dir / "out" / "junit.xml");
    std::size_t failures = 0;
    for (std::size_t at = junit.find("<failure "); at != std::string::npos; at = junit.find("<failure ", at + 1)) {
      ++failures;
    }
    EXPECT_EQ(failures, row.failures) << row.failOn;
    EXPECT_NE(junit.find("failures=\"" + std::to_string(row.failures) + "\">"), std::string::npos) << row.failOn;
    EXPECT_TRUE(readText(dir / "out" / "cases.jsonl") == readText(reference() / "cases.jsonl"));
  }
}

TEST(CampaignCli, RefusesBadArgumentsBeforeRunning) {
  TempDir dir;
  simtest::writeBytes(dir / "short.bin", std::vector<unsigned char>(100, 0xFF));
  simtest::writeBytes(dir / "a-file", {});
  std::filesystem::create_directories(dir / "taken" / "junit.xml");
  { std::ofstream(dir / "bare.toml") << "[i2c0]\n"; }
  const std::string image = FIRMWARE_ELF;
  const std::string out = (dir / "out").string();
  struct Row {
    std::vector<std::string> args;
    const char *says;
  };
  const std::vector<Row> rows = {
      {{"--out", (dir / "a-file").string(), image}, "a-file is not a folder"},
      {{"--out", (dir / "a-file" / "under").string(), image}, "a-file is not a folder"},
      {{"--out", (dir / "taken").string(), image}, "junit.xml is a folder"},
      {{"--out", "", image}, "--out: an empty name"},
      {{"--out", (dir / "a-file").string(), "--merge", out}, "a-file is not a folder"},
      {{"--out", out, "--board", (dir / "bare.toml").string(), image}, "bare.toml: no EEPROM on I2C0"},
      {{"--kinds", "nack-byte,no-such-kind", image}, "unknown kind 'no-such-kind'"},
      {{"--shard", "3/3", image}, "--shard: '3/3'"},
      {{"--shard", "1/0", image}, "--shard: '1/0'"},
      {{"--shard", "x", image}, "--shard: 'x'"},
      {{"--fail-on", "silent,worse", image}, "'worse' is no class"},
      {{"--time-limit", "-1", image}, "--time-limit"},
      {{"--jobs", "0", image}, "--jobs"},
      {{"--eeprom", (dir / "short.bin").string(), image}, "100 bytes; the EEPROM holds exactly 8192"},
      {{(dir / "short.bin").string()}, "short.bin"},
      {{}, "an image is required"},
      {{image, image}, "one image"},
  };
  for (const Row &row : rows) {
    std::vector<std::string> args = {"campaign"};
    if (row.args.empty() || row.args.front() != "--out") {
      args.insert(args.end(), {"--out", out});
    }
    args.insert(args.end(), row.args.begin(), row.args.end());
    const auto r = runBoardsim(args, dir);
    EXPECT_EQ(r.status, 2) << row.says;
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out")) << row.says;
  }
}

// The files are replaced whole, never written through a link that stands
// in the folder, under their names or a temporary's (one a killed run left).
TEST(CampaignCli, FilesAreReplacedNotWrittenThroughLinks) {
  TempDir dir;
  std::filesystem::create_directories(dir / "out");
  for (const char *name : {"cases.jsonl", "cases.jsonl.partial", "junit.xml.partial"}) {
    const auto victim = dir / (std::string(name) + ".victim");
    std::ofstream(victim) << "keep";
    std::filesystem::create_symlink(victim, dir / "out" / name);
  }
  const auto r = campaign(dir, "out");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readText(dir / "out" / "cases.jsonl") == readText(reference() / "cases.jsonl"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "out" / "cases.jsonl"));
  EXPECT_NE(readText(dir / "out" / "junit.xml").find("<testsuites"), std::string::npos);
  for (const char *name : {"cases.jsonl", "cases.jsonl.partial", "junit.xml.partial"}) {
    EXPECT_TRUE(readText(dir / (std::string(name) + ".victim")) == "keep") << name << " was written through";
  }
}

// A summary that cannot be written (stdout on a full disk) is no success,
// but the files are there.
TEST(CampaignCli, ALostSummaryIsNoSuccess) {
  TempDir dir;
  const std::string command =
      simtest::boardsimCommand({"campaign", "--out", (dir / "out").string(), "--kinds", "absent", FIRMWARE_ELF}) +
      " >/dev/full 2>" + simtest::quote((dir / "err").string()) + " </dev/null";
  EXPECT_EQ(simtest::statusOf(std::system(command.c_str())), 6);
  EXPECT_NE(readText(dir / "err").find("the summary is lost (stdout: No space left on device)"), std::string::npos)
      << readText(dir / "err");
  EXPECT_EQ(records(dir / "out" / "cases.jsonl").size(), 1U);
  // A stdout closed from the start loses the summary just as surely.
  const std::string closed =
      simtest::boardsimCommand({"campaign", "--out", (dir / "again").string(), "--kinds", "absent", FIRMWARE_ELF}) +
      " >&- 2>/dev/null </dev/null";
  EXPECT_EQ(simtest::statusOf(std::system(closed.c_str())), 6);
  EXPECT_EQ(records(dir / "again" / "cases.jsonl").size(), 1U);
}

// The processes `pid` started that are still there, as /proc lists them.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t child = 0; in >> child;) {
    out.push_back(child);
  }
  return out;
}

// A process as /proc shows it: its state and its start time (which tells
// it from a later one given the same number), empty once it is gone.
struct ProcessSeen {
  char state = 0;
  std::string started;
  long ticks = 0;  // CPU time so far, user and system
};
ProcessSeen seen(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t name = stat.rfind(')');
  if (name == std::string::npos) {
    return {};
  }
  std::istringstream fields(stat.substr(name + 1));
  ProcessSeen p;
  fields >> p.state;
  std::string field;
  for (int i = 0; i < 19 && fields >> field; ++i) {
    if (i == 10 || i == 11) {
      p.ticks += std::atol(field.c_str());  // the 14th and 15th fields
    }
    p.started = field;  // the 22nd field of the line
  }
  return p;
}

// Gone, or a zombie left to whoever adopts orphans: it runs no more.
bool gone(const std::pair<pid_t, std::string> &process) {
  const ProcessSeen now = seen(process.first);
  return now.started.empty() || now.started != process.second || now.state == 'Z';
}

// Its workers stopped (so that the campaign cannot end by itself), then a
// signal to the main process alone or a worker killed: the campaign ends
// at once with its status, no process of it is left, stopped or not, and no
// file is written.
TEST(CampaignCli, NoProcessOutlivesASignal) {
  struct Row {
    const char *what;
    int toMain;
    int toWorker;
    int status;
    const char *says;
  };
  const std::vector<Row> rows = {
      {"the main process terminated", SIGTERM, 0, 128 + SIGTERM, ""},
      {"the main process hung up", SIGHUP, 0, 128 + SIGHUP, ""},
      {"a worker killed", 0, SIGKILL, 1, "a worker process was ended by signal 9 before its cases were done"},
  };
  for (const Row &row : rows) {
    TempDir dir;
    simtest::Background run(
        {"campaign", "--out", (dir / "out").string(), "--jobs", "2", "--kinds", "si-stuck-after", FIRMWARE_ELF}, dir);
    std::vector<pid_t> workers;
    for (int i = 0; i < 6000 && workers.size() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      workers = childrenOf(run.pid());
    }
    ASSERT_EQ(workers.size(), 2U) << row.what;
    // A worker asks to end with its parent as the first thing it does: one
    // stopped before it ran at all would have no such request yet.
    const auto ran = [&] {
      return std::all_of(workers.begin(), workers.end(), [](pid_t w) { return seen(w).ticks > 0; });
    };
    for (int i = 0; i < 6000 && !ran(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ran()) << row.what;
    std::vector<std::pair<pid_t, std::string>> all;
    for (const pid_t w : workers) {
      ::kill(w, SIGSTOP);
      all.emplace_back(w, seen(w).started);
      for (const pid_t c : childrenOf(w)) {
        all.emplace_back(c, seen(c).started);  // a case's process
      }
    }
    if (row.toMain != 0) {
      run.signal(row.toMain);
    } else {
      ::kill(workers.front(), row.toWorker);
    }
    ASSERT_TRUE(run.endsWithin(60000)) << row.what << ": the campaign waits for a stopped worker";
    const auto r = run.wait();
    EXPECT_EQ(r.status, row.status) << row.what;
    EXPECT_NE(r.err.find(row.says), std::string::npos) << row.what << ": " << r.err;
    const auto allGone = [&] { return std::all_of(all.begin(), all.end(), gone); };
    for (int i = 0; i < 6000 && !allGone(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto &p : all) {
      EXPECT_TRUE(gone(p)) << row.what << ": process " << p.first << " is left";
      if (!gone(p)) {
        ::kill(p.first, SIGKILL);
      }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out")) << row.what;
  }
}

// Nothing of the progress bar reaches a file or a pipe.
TEST(CampaignCli, NoProgressBarOffATerminal) {
  TempDir dir;
  const auto r = campaign(dir, "out", {"--kinds", "absent"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("campaign: "), std::string::npos);
}

// On a terminal the bar says how far the campaign is, and ends whole.
TEST(CampaignCli, ProgressBarOnATerminal) {
  if (!simtest::pseudoTerminals()) {
    GTEST_SKIP() << "no pseudo-terminals here (/dev/pts not mounted)";
  }
  TempDir dir;
  const std::string command = simtest::boardsimCommand(
      {"campaign", "--out", (dir / "out").string(), "--kinds", "write-cycle,absent", FIRMWARE_ELF});
  const std::string run = "script -qec " + simtest::quote(command) + " /dev/null >" +
                          simtest::quote((dir / "tty").string()) + " 2>&1 </dev/null";
  ASSERT_EQ(std::system(run.c_str()), 0);
  const std::string seen = readText(dir / "tty");
  EXPECT_NE(seen.find("campaign: [##############################] 5/5 cases, "), std::string::npos) << seen;
  EXPECT_NE(seen.find(" left \r\n"), std::string::npos) << seen;
}

// Each case, run again as `boardsim --fault`, stops the same way at the
// same time: the campaign's runs are the command line's.
TEST(CampaignCli, EachCaseIsWhatTheCommandLineRuns) {
  TempDir dir;
  // Every 37th case, for cases spread over each kind's points.
  ASSERT_EQ(
      campaign(dir, "out",
               {"--kinds", "si-stuck-after,bus-error-at,power-cut-at,write-cycle,nack-byte,power-cut-after-writes",
                "--shard", "5/37", "--fail-on", "torn"})
          .status,
      0);
  // Every write-cycle length first (its argument is a fraction of a
  // millisecond), then the sample.
  std::vector<nlohmann::json> cases;
  for (const auto &c : records(reference() / "cases.jsonl")) {
    if (c["kind"] == "write-cycle") {
      cases.push_back(c);
    }
  }
  const auto sample = records(dir / "out" / "cases.jsonl");
  cases.insert(cases.end(), sample.begin(), sample.end());
  std::map<std::string, std::size_t> seen;
  for (const auto &c : cases) {
    if (seen[c["kind"].get<std::string>()]++ >= 4) {
      continue;
    }
    const auto r = runBoardsim({"--console", "raw", "--fault", c["fault"].get<std::string>(), FIRMWARE_ELF}, dir);
    const std::string summary = simtest::lastLine(r.err);
    EXPECT_NE(summary.find("virtual time " + c["virtual_time"].get<std::string>() + " s; " +
                           std::to_string(c["instructions"].get<std::uint64_t>()) + " instructions"),
              std::string::npos)
        << c["fault"] << ": " << summary;
    EXPECT_NE(summary.find(c["stop"].get<std::string>()), std::string::npos) << c["fault"] << ": " << summary;
  }
  for (const char *kind :
       {"si-stuck-after", "bus-error-at", "power-cut-at", "write-cycle", "nack-byte", "power-cut-after-writes"}) {
    EXPECT_GE(seen[kind], 1U) << kind;
  }
}

// The README's table of classes holds the counts of the demo's whole
// campaign.
TEST(CampaignCli, ReadmeFiguresAreTheDemosWholeCampaign) {
#if BOARDSIM_ASAN
  GTEST_SKIP() << "the whole campaign is checked in the unit stage; under the sanitizers it takes too long";
#endif
  const std::string readme = readText(README_MD);
  const std::size_t from = readme.find("<!-- campaign-totals:");
  const std::size_t to = readme.find("<!-- /campaign-totals -->");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  // Rows as "| `class` | oracle | count |".
  std::istringstream table(readme.substr(from, to - from));
  std::map<std::string, std::size_t> documented;
  std::size_t total = 0;
  for (std::string line; std::getline(table, line);) {
    if (line.rfind("| `", 0) != 0) {
      continue;
    }
    const std::string cls = line.substr(3, line.find('`', 3) - 3);
    const std::size_t last = line.rfind("| ", line.size() - 3);
    const std::size_t n = std::stoul(line.substr(last + 2));
    documented[cls] = n;
    total += n;
  }
  TempDir dir;
  const auto r = runBoardsim({"campaign", "--out", (dir / "all").string(), "--fail-on", "torn", FIRMWARE_ELF}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::size_t> measured;
  std::size_t cases = 0;
  for (const auto &c : records(dir / "all" / "cases.jsonl")) {
    ++measured[c["class"].get<std::string>()];
    ++cases;
  }
  EXPECT_EQ(documented.size(), 8U) << "a row for every class";
  for (const auto &[cls, n] : documented) {
    EXPECT_EQ(measured[cls], n) << cls;
  }
  EXPECT_EQ(total, cases);
  EXPECT_NE(readme.find("The demo's campaign has " + std::to_string(cases) + " cases"), std::string::npos);
}

// The report in headless Chromium: the page's cases are the records', each
// with its class; the totals add up; the case named in the address opens
// with its console, bus trace and waveform; a screenshot stays in the build
// tree.
TEST(CampaignReport, ChromiumShowsEveryCaseWithItsClass) {
  ASSERT_EQ(std::system("command -v chromium >/dev/null"), 0) << "chromium is not installed (tools/bootstrap.sh test)";
  const auto cases = records(reference() / "cases.jsonl");
  std::size_t open = 0;  // a case whose console differs from the gold run's
  for (const auto &c : cases) {
    if (!c["console_tail"].get<std::string>().empty() && !c["trace"].empty()) {
      open = c["id"];
      break;
    }
  }
  TempDir profile;
  std::string flags =
      " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
      " --disable-component-update --disable-sync --user-data-dir=" +
      simtest::quote((profile / "profile").string());
  if (::geteuid() == 0) {
    flags += " --no-sandbox";
  }
  const std::string url = "file://" + (reference() / "report.html").string() + "#case=" + std::to_string(open);
  const auto dom = profile / "dom.html";
  const std::string dump = "chromium" + flags + " --dump-dom " + simtest::quote(url) + " >" +
                           simtest::quote(dom.string()) + " 2>" + simtest::quote((profile / "err").string());
  ASSERT_EQ(std::system(dump.c_str()), 0) << readText(profile / "err");
  const std::string page = readText(dom);
  ASSERT_NE(page.find("data-ready=\"1\""), std::string::npos) << "the page's script did not run";

  // Each case's element: <span class="cell c-CLASS[ open]" data-case="ID" data-class="CLASS" ...>
  const auto quoted = [&](std::size_t at) { return page.substr(at, page.find('"', at) - at); };
  std::map<std::size_t, std::string> shown;
  for (std::size_t at = page.find(" data-case=\""); at != std::string::npos; at = page.find(" data-case=\"", at + 1)) {
    const std::size_t tag = page.rfind('<', at);
    const std::string element = page.substr(tag, page.find('>', at) - tag);
    const std::string id = quoted(at + 12);
    const std::size_t cls = page.find(" data-class=\"", at);
    ASSERT_NE(cls, std::string::npos);
    const std::string shownClass = quoted(cls + 13);
    EXPECT_NE(element.find("class=\"cell c-" + shownClass), std::string::npos) << element;
    EXPECT_TRUE(shown.emplace(std::stoul(id), shownClass).second) << "case " << id << " twice";
  }
  ASSERT_EQ(shown.size(), cases.size());
  std::map<std::string, std::size_t> totals;
  for (const auto &c : cases) {
    EXPECT_EQ(shown[c["id"].get<std::size_t>()], c["class"].get<std::string>()) << "case " << c["id"];
    ++totals[c["class"].get<std::string>()];
  }
  for (const auto &[cls, n] : totals) {
    EXPECT_NE(page.find("<tr data-total=\"" + cls + "\">"), std::string::npos) << cls;
    const std::size_t row = page.find("<tr data-total=\"" + cls + "\">");
    const std::size_t count = page.find("</td><td>", row);
    ASSERT_NE(count, std::string::npos) << cls;
    EXPECT_EQ(std::stoul(page.substr(count + 9)), n) << cls;
  }

  const auto &c = cases[open];
  EXPECT_NE(page.find("data-open=\"" + std::to_string(open) + "\""), std::string::npos);
  EXPECT_NE(page.find("<h2>Case " + std::to_string(open) + ": " + c["fault"].get<std::string>()), std::string::npos);
  const std::string firstLine = c["console_tail"].get<std::string>().substr(0, 20);
  EXPECT_NE(page.find("<span class=\"tail\">" + firstLine), std::string::npos) << firstLine;
  EXPECT_NE(page.find(c["trace"][0].get<std::string>()), std::string::npos);
  for (const auto &line : c["wave"]["lines"]) {
    EXPECT_NE(page.find("data-line=\"" + line["name"].get<std::string>() + "\""), std::string::npos) << line["name"];
  }

  const std::string shot = std::string(CAMPAIGN_SCREENSHOT);
  const std::string screenshot = "chromium" + flags + " --window-size=1400,1000 --screenshot=" + simtest::quote(shot) +
                                 " " + simtest::quote(url) + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(screenshot.c_str()), 0);
  EXPECT_GT(std::filesystem::file_size(shot), 10000U);
}

}  // namespace
