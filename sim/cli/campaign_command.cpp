/*
 * Turns a `boardsim campaign` command line into one campaign run, or into a merge of shards'
 * outputs, and reports the totals. The work has two stages: the first checks the arguments and
 * answers a refusal with the usage status, and the second runs or merges. Both ways end in
 * finish(), which writes the files, then prints the summary, then picks the exit status. Progress
 * and errors go to stderr, so stdout carries only the summary or the help.
 */
#include "cli/campaign_command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "board/board_file.h"
#include "campaign/campaign.h"
#include "campaign/report.h"
#include "cli/time_limit.h"
#include "session/session.h"

namespace sim::cli {

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitInternal = 1;

// Cases done, rate and time left on one line of a terminal, redrawn a few
// times a second. The clock here only paces the drawing.
class ProgressBar {
 public:
  void update(campaign::Progress p) {
    const auto now = std::chrono::steady_clock::now();
    // The last update is drawn however soon it comes, so the bar ends on the full count and gets
    // its newline.
    if (p.done != p.total && now - drawn_ < std::chrono::milliseconds(100)) {
      return;
    }
    drawn_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(p.done) / seconds : 0;
    // Whole seconds at the average rate so far: 50 of 200 cases in 10 s is 5 a second, so 150 / 5
    // = 30, shown as 0:30. A rate of 0 shows 0:00 instead of dividing by zero.
    const auto left = rate > 0 ? static_cast<long>(static_cast<double>(p.total - p.done) / rate) : 0L;
    constexpr std::size_t kWidth = 30;
    // Multiplied before dividing, as the integer quotient done / total would stay 0 until the end:
    // 50 of 200 fills 50 * 30 / 200 = 7 cells. A campaign without cases shows a full bar.
    const std::size_t filled = p.total == 0 ? kWidth : p.done * kWidth / p.total;
    std::fprintf(stderr, "\rcampaign: [%s%s] %zu/%zu cases, %.0f/s, %ld:%02ld left ", std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, ' ').c_str(), p.done, p.total, rate, left / 60, left % 60);
    if (p.done == p.total) {
      std::fputc('\n', stderr);
    }
    std::fflush(stderr);
  }

 private:
  // The rate counts from construction, so the bar has to be made just before the run starts.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point drawn_{};
};

std::vector<std::uint8_t> readEeprom(const std::string &path, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A file that access() finds but the stream could not open is an error: taking it for an
    // erased part would quietly start every run from other contents.
    if (access(path.c_str(), F_OK) != 0) {
      return {};  // an erased part, as for a run; a campaign writes no EEPROM file
    }
    throw std::runtime_error(fmt::format("{}: cannot read", path));
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() != size) {
    throw std::runtime_error(fmt::format("{}: {} bytes; the EEPROM holds exactly {}", path, bytes.size(), size));
  }
  return bytes;
}

// The folder the files go to, checked before the run rather than after it:
// it is one or can be made, and none of the files' names is taken by a
// folder. Nothing is created here.
void checkOut(const std::string &out) {
  if (out.empty()) {
    throw std::runtime_error("--out: an empty name");
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  // Climbs to the nearest ancestor that exists: for /data/a/b with only /data there, the checks
  // below look at /data. symlink_status does not follow links, so the climb stops at a dangling
  // link instead of passing over it; has_relative_path ends it at the root.
  fs::path existing = fs::absolute(out, ec);
  while (!fs::exists(fs::symlink_status(existing, ec)) && existing.has_relative_path()) {
    existing = existing.parent_path();
  }
  if (fs::is_symlink(fs::symlink_status(existing, ec)) && !fs::exists(existing, ec)) {
    throw std::runtime_error(fmt::format("--out {}: {} is a dangling link", out, existing.string()));
  }
  if (!fs::is_directory(existing, ec)) {
    throw std::runtime_error(fmt::format("--out {}: {} is not a folder", out, existing.string()));
  }
  // Making an entry in a folder takes both write and search permission on it.
  if (access(existing.c_str(), W_OK | X_OK) != 0) {
    throw std::runtime_error(fmt::format("--out {}: {}: {}", out, existing.string(), std::strerror(errno)));
  }
  // Where the folder does not exist yet, is_directory just answers false and the names pass.
  for (const char *name : {"gold.json", "cases.jsonl", "junit.xml", "report.html"}) {
    if (fs::is_directory(fs::path(out) / name, ec)) {
      throw std::runtime_error(fmt::format("--out {}: {} is a folder", out, name));
    }
  }
}

// The end of both a run and a merge. The files are written first, so a summary that cannot be
// printed costs none of them.
int finish(const std::string &out, const campaign::Outcome &outcome, const std::set<std::string> &failOn) {
  campaign::writeOutputs(out, outcome, failOn);
  std::string totals;
  bool failed = false;
  for (const auto &[cls, n] : campaign::classTotals(outcome.cases)) {
    totals += fmt::format("{}{} {}", totals.empty() ? "" : ", ", cls, n);
    // A class named in --fail-on counts only if some case fell in it; with no such case the status
    // stays 0.
    failed = failed || (n > 0 && failOn.count(cls) != 0);
  }
  // Summed from the records, so a merge reports it just as a run does. The gold run's own time is
  // not in the sum; it is printed beside it.
  Picoseconds simulated = 0;
  for (const nlohmann::json &c : outcome.cases) {
    simulated += c["virtual_ps"].get<Picoseconds>();
  }
  const nlohmann::json gold = nlohmann::json::parse(outcome.gold);
  std::printf("campaign: %zu cases, %s s of virtual time (gold run: %s at %s s); %s\n", outcome.cases.size(),
              formatSeconds(simulated).c_str(), gold["stop"].get<std::string>().c_str(),
              gold["virtual_time"].get<std::string>().c_str(), totals.c_str());
  std::printf("campaign: %s/cases.jsonl, junit.xml, report.html\n", out.c_str());
  // Output to stdout may sit in a buffer until this flush, so a full disk or closed pipe may show
  // only here. The lost-output status takes precedence over the --fail-on one.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "boardsim campaign: the summary is lost (stdout: %s); the files are written\n",
                 std::strerror(errno));
    return exit_status::kOutputLost;
  }
  return failed ? kCampaignFailOn : 0;
}

}  // namespace

int runCampaignCommand(int argc, char **argv) {
  CLI::App app{
      "Runs the image once without a fault, then once per fault point read off that run's events (every kind of the "
      "fault table), and classes each case against the clean run. Or, with --merge, combines shards' outputs.",
      "boardsim campaign"};
  std::string out;
  std::string image;
  std::vector<std::string> kinds;
  unsigned jobs = campaign::usableCpus();
  std::string shardText = "0/1";
  std::string eepromPath;
  std::string boardPath;
  std::string timeLimitText = "10";
  std::string failOnText = "silent,crash,hang";
  bool merge = false;
  bool fromPowerOn = false;
  std::vector<std::string> shardDirs;

  app.add_option("--out", out, "the folder for cases.jsonl, junit.xml and report.html")->required();
  // Each --kinds takes a single argument, split at commas, so the image that follows it is not
  // swallowed as another kind.
  app.add_option("--kinds", kinds, "only these fault kinds (comma-separated; default: all)")
      ->delimiter(',')
      ->allow_extra_args(false);
  app.add_option("--jobs", jobs, "cases run at once (default: the CPUs this process may use)")
      ->check(CLI::Range(1U, 4096U));
  app.add_option("--shard", shardText, "K/N: only every N-th case from case K (0 <= K < N)");
  app.add_option("--board", boardPath, "the board as a TOML file (as boardsim --board takes it)");
  app.add_option("--eeprom", eepromPath, "EEPROM contents every run starts from (read only; missing: erased)");
  app.add_option("--time-limit", timeLimitText, "each run's virtual-time limit in seconds (default 10)");
  app.add_option("--fail-on", failOnText, "classes that make the command exit 10 (default silent,crash,hang)");
  app.add_flag("--from-power-on", fromPowerOn,
               "run each case from power-on rather than on from the clean run at its point (slower; the same "
               "records)");
  app.add_flag("--merge", merge, "combine the outputs of shards (SHARD_DIR...) into --out as one campaign's");
  app.add_option("image", shardDirs, "the ELF image (with --merge: the shards' folders)");

  try {
    // CallForHelp is itself a ParseError in CLI11, so it must be caught first or --help would end
    // as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError &e) {
    std::fprintf(stderr, "boardsim campaign: %s\n", e.what());
    return kExitUsage;
  }

  campaign::Config config;
  std::set<std::string> failOn;
  campaign::Shard shard;
  // --fail-on and --out are checked for both modes. The options that describe a run are looked at
  // only without --merge.
  try {
    failOn = campaign::parseClasses(failOnText);
    checkOut(out);
    if (merge) {
      if (shardDirs.empty()) {
        throw std::runtime_error("--merge: name the shards' folders");
      }
    } else {
      if (shardDirs.size() != 1) {
        throw std::runtime_error(shardDirs.empty() ? "an image is required" : "one image, please");
      }
      config.image = shardDirs.front();
      const auto parsed = campaign::parseShard(shardText);
      if (!parsed) {
        throw std::runtime_error(fmt::format("--shard: '{}' is not K/N with 0 <= K < N", shardText));
      }
      shard = *parsed;
      // What comes back is the error text, empty on success; the limit itself goes into
      // config.timeLimit.
      if (const auto error = parseTimeLimit(timeLimitText, config.timeLimit)) {
        throw std::runtime_error(*error);
      }
      for (const std::string &kind : kinds) {
        faultRow(kind);  // FaultError names an unknown one
        // A kind named twice is one kind: its cases once, the same
        // campaign (and gold record) as with the kind named once.
        if (std::find(config.kinds.begin(), config.kinds.end(), kind) == config.kinds.end()) {
          config.kinds.push_back(kind);
        }
      }
      if (!boardPath.empty()) {
        config.layout = loadBoardFile(boardPath);
        if (config.layout.i2cDevices.empty()) {
          throw std::runtime_error(
              fmt::format("{}: no EEPROM on I2C0: a campaign's faults and oracles need one", boardPath));
        }
      }
      if (!eepromPath.empty()) {
        // A board is built here only to ask its EEPROM's size, so the layout must be loaded before
        // this.
        config.eeprom = readEeprom(eepromPath, Board(config.layout).eeprom().part().size);
      }
      // Refused now rather than after the whole campaign.
      ElfImage::load(config.image, {config.layout.memories.flash, config.layout.memories.ram});
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "boardsim campaign: %s\n", e.what());
    return kExitUsage;
  }

  try {
    if (merge) {
      return finish(out, campaign::merge(shardDirs), failOn);
    }
    ProgressBar bar;
    // Left empty when stderr is not a terminal, which keeps redraws out of logs. The lambda holds
    // the bar by reference, so the bar must outlive the run.
    std::function<void(campaign::Progress)> progress;
    if (isatty(STDERR_FILENO) != 0) {
      progress = [&bar](campaign::Progress p) { bar.update(p); };
    }
    return finish(out,
                  campaign::run(config, jobs, shard, progress,
                                fromPowerOn ? campaign::Replay::fromPowerOn : campaign::Replay::fromCheckpoints),
                  failOn);
  } catch (const campaign::ReportError &e) {
    std::fprintf(stderr, "boardsim campaign: %s\n", e.what());
    // In a merge this error means the folders given do not fit together, which is bad input; in a
    // run the user's arguments were already accepted, so it counts as internal.
    return merge ? kExitUsage : kExitInternal;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "boardsim campaign: internal error: %s\n", e.what());
    return kExitInternal;
  }
}

}  // namespace sim::cli
