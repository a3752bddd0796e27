// What `boardsim --help` and `--version` tell a newcomer: a name for every
// value, the exit statuses (the README's table is the same), examples that
// run as they say, and the commit the program was built from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using simtest::Outcome;
using simtest::quote;
using simtest::readText;
using simtest::runBoardsim;
using simtest::TempDir;

std::string help() {
  TempDir dir;
  const Outcome r = runBoardsim({"--help"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r.out;
}

// The lines of `text` from the one after `heading` to the next empty line.
std::vector<std::string> section(const std::string &text, const std::string &heading) {
  std::vector<std::string> lines;
  const std::size_t at = text.find("\n" + heading + "\n");
  if (at == std::string::npos) {
    return lines;
  }
  std::istringstream in(text.substr(at + heading.size() + 2));
  for (std::string line; std::getline(in, line) && !line.empty();) {
    lines.push_back(line);
  }
  return lines;
}

TEST(Help, EveryValueHasAName) {
  const std::string text = help();
  for (const char *option : {"image FILE", "--eeprom FILE", "--console raw|escaped", "--trace mmio|i2c",
                             "--time-limit SECONDS", "--vcd FILE", "--gdb PORT", "--fault KIND[:ARG]"}) {
    EXPECT_NE(text.find(std::string("  ") + option + " "), std::string::npos) << option << "\n" << text;
  }
  // The parser's own names for a value, which say nothing to a user.
  for (const char *generic : {"TEXT", "UINT", "INT", "FLOAT", "[0 - 65535]", ":{"}) {
    EXPECT_EQ(text.find(generic), std::string::npos) << generic << "\n" << text;
  }
}

// The README's table of exit statuses is the one --help prints.
TEST(Help, TheExitStatusesAreTheReadmes) {
  const std::vector<std::string> rows = section(help(), "Exit status:");
  ASSERT_GE(rows.size(), 10U);
  std::string table = "| status | meaning |\n|---|---|\n";
  for (const std::string &line : rows) {
    // "  CODE   meaning"
    const std::size_t code = line.find_first_not_of(' ');
    const std::size_t gap = line.find(' ', code);
    const std::size_t meaning = line.find_first_not_of(' ', gap);
    ASSERT_TRUE(code == 2 && gap != std::string::npos && meaning != std::string::npos) << line;
    table += "| `" + line.substr(code, gap - code) + "` | " + line.substr(meaning) + " |\n";
  }
  const std::string readme = readText(README_MD);
  const std::size_t begin = readme.find("<!-- exit-statuses -->\n");
  const std::size_t end = readme.find("<!-- /exit-statuses -->");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  const std::size_t from = begin + std::string("<!-- exit-statuses -->\n").size();
  EXPECT_EQ(readme.substr(from, end - from), table);
}

// Each example is a command and, on the next line, what it does. Those that
// do not wait for a debugger are run (on this build's image, the EEPROM in
// a fresh directory) and must do what the help says, not fail on usage.
TEST(Help, TheExamplesRun) {
  const std::vector<std::string> lines = section(help(), "Examples:");
  ASSERT_EQ(lines.size(), 6U) << "three examples, each with its line of explanation";
  const std::string prefix = "  build/host/sim/boardsim ";
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    ASSERT_EQ(lines[i].rfind(prefix, 0), 0U) << lines[i];
    ASSERT_EQ(lines[i + 1].rfind("      ", 0), 0U) << lines[i + 1];
    if (lines[i].find("--gdb") != std::string::npos) {
      continue;
    }
    TempDir dir;
    std::vector<std::string> args;
    std::istringstream words(lines[i].substr(prefix.size()));
    for (std::string word; words >> word;) {
      if (word == "build/firmware/firmware.elf") {
        word = FIRMWARE_ELF;
      } else if (word == "build/eeprom.bin") {
        word = (dir / "eeprom.bin").string();
      }
      args.push_back(word);
    }
    const Outcome r = runBoardsim(args, dir);
    EXPECT_EQ(r.status, 0) << lines[i] << "\n" << r.err;
    EXPECT_NE(r.out.find("Done!"), std::string::npos) << lines[i];
    if (lines[i].find("--eeprom") != std::string::npos) {
      EXPECT_EQ(std::filesystem::file_size(dir / "eeprom.bin"), 8192U);
    }
    if (lines[i].find("--trace i2c") != std::string::npos) {
      EXPECT_NE(r.err.find("\ni2c "), std::string::npos) << r.err.substr(0, 400);
    }
  }
}

TEST(Help, VersionGivesTheProjectsVersionAndCommit) {
  TempDir dir;
  const Outcome r = runBoardsim({"--version"}, dir);
  EXPECT_EQ(r.status, 0);
  const std::string prefix = std::string("boardsim ") + PROJECT_VERSION + " (commit ";
  ASSERT_EQ(r.out.rfind(prefix, 0), 0U) << r.out;
  ASSERT_GE(r.out.size(), prefix.size() + 2);
  ASSERT_EQ(r.out.substr(r.out.size() - 2), ")\n") << r.out;
  std::string commit = r.out.substr(prefix.size(), r.out.size() - prefix.size() - 2);
  if (commit != "unknown") {
    const std::string modified = "-modified";
    if (commit.size() > modified.size() && commit.substr(commit.size() - modified.size()) == modified) {
      commit.resize(commit.size() - modified.size());
    }
    EXPECT_EQ(commit.size(), 12U) << r.out;
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << r.out;
  }
}

// The commit comes from git at build time, and a build without git, or of
// sources that are not a repository of their own, says "unknown".
TEST(Help, TheVersionHeaderNamesTheCommitWhereThereIsOne) {
  TempDir dir;
  const std::filesystem::path repo = dir / "repo";
  std::filesystem::create_directories(repo / "sub");
  const std::string git = "git -C " + quote(repo.string()) + " -c user.name=t -c user.email=t@t ";
  ASSERT_EQ(std::system((git + "init -q && echo a >" + quote((repo / "f").string()) + " && " + git + "add f && " + git +
                         "commit -qm one")
                            .c_str()),
            0);
  ASSERT_EQ(std::system((git + "rev-parse --short=12 HEAD >" + quote((dir / "head").string())).c_str()), 0);
  const std::string commit = readText(dir / "head").substr(0, 12);

  const auto header = [&dir](const std::filesystem::path &source, const std::string &path) {
    const std::filesystem::path out = dir / "version.h";
    std::filesystem::remove(out);
    const std::string command = "env PATH=" + quote(path) + " " + quote(CMAKE_COMMAND) +
                                " -DSOURCE_DIR=" + quote(source.string()) +
                                " -DVERSION=1.2.3 -DOUTPUT=" + quote(out.string()) + " -P " +
                                quote(std::string(PROJECT_DIR) + "/cmake/version.cmake");
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return readText(out);
  };
  const std::string path = std::getenv("PATH");
  const struct {
    std::filesystem::path source;
    std::string path;
    std::string commit;
  } cases[] = {
      {repo, path, commit},
      {repo / "sub", path, "unknown"},  // a tarball unpacked inside a checkout
      {dir.path(), path, "unknown"},
      {repo, "/nonexistent", "unknown"},  // no git at all
  };
  for (const auto &c : cases) {
    const std::string text = header(c.source, c.path);
    EXPECT_NE(text.find("#define BOARDSIM_VERSION \"1.2.3\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("#define BOARDSIM_COMMIT \"" + c.commit + "\"\n"), std::string::npos)
        << c.source << " " << c.path << "\n"
        << text;
  }
  std::ofstream(repo / "f") << "b\n";
  EXPECT_NE(header(repo, path).find("\"" + commit + "-modified\""), std::string::npos);
}

std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    lines.push_back(line);
  }
  return lines;
}

// Each worked example in the README (a block opened by
// `<!-- excerpt-run: ARGS -->`) is what a run on a terminal prints on
// stderr, the console thrown away; a line `...` stands for any lines left
// out.
TEST(Help, TheReadmesWorkedExamplesAreWhatARunPrints) {
  const std::string readme = readText(README_MD);
  const std::string open = "<!-- excerpt-run: ";
  int blocks = 0;
  for (std::size_t at = readme.find(open); at != std::string::npos; at = readme.find(open, at + 1)) {
    ++blocks;
    const std::size_t argsEnd = readme.find(" -->\n```\n", at);
    const std::size_t end = readme.find("```\n<!-- /excerpt-run -->", at);
    ASSERT_NE(argsEnd, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const std::string typed = readme.substr(at + open.size(), argsEnd - at - open.size());
    const std::size_t from = argsEnd + std::string(" -->\n```\n").size();
    std::vector<std::string> expected = splitLines(readme.substr(from, end - from));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected.front(), "$ build/host/sim/boardsim " + typed + " >/dev/null");
    expected.erase(expected.begin());

    TempDir dir;
    std::vector<std::string> args;
    std::istringstream words(typed);
    for (std::string word; words >> word;) {
      args.push_back(word == "build/firmware/firmware.elf" ? FIRMWARE_ELF : word);
    }
    const std::string command =
        simtest::boardsimCommand(args) + " 2>" + quote((dir / "out").string()) + " >/dev/null </dev/null";
    ASSERT_NE(std::system(command.c_str()), -1);
    std::vector<std::string> printed = splitLines(readText(dir / "out"));
    while (!printed.empty() && printed.back().empty()) {
      printed.pop_back();
    }
    std::size_t next = 0;
    bool gap = false;
    for (const std::string &line : expected) {
      if (line == "...") {
        gap = true;
        continue;
      }
      std::size_t found = next;
      while (gap && found < printed.size() && printed[found] != line) {
        ++found;
      }
      ASSERT_TRUE(found < printed.size() && printed[found] == line)
          << typed << ": the README's line\n"
          << line << "\nis not what the run printed after line " << next << ":\n"
          << (next < printed.size() ? printed[next] : "(the end)");
      next = found + 1;
      gap = false;
    }
    EXPECT_TRUE(gap || next == printed.size()) << typed << ": the run printed more, from\n" << printed[next];
  }
  EXPECT_GE(blocks, 1);
}

}  // namespace
