// The test command's verdict logic (tools/stages.sh) on fake stages, the
// skipped tests' reasons (tools/ctest.sh) on a small CTest project, and the
// static checks' batches (tools/tidy_batches.py) on a small compile
// database.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using simtest::lastLine;
using simtest::Outcome;
using simtest::quote;
using simtest::readText;
using simtest::TempDir;

Outcome runTool(const std::string &tool, const std::vector<std::string> &args, const TempDir &dir) {
  std::string command = quote(std::string(PROJECT_DIR) + "/tools/" + tool);
  for (const std::string &a : args) {
    command += " " + quote(a);
  }
  command += " >" + quote((dir / "out").string()) + " 2>" + quote((dir / "err").string()) + " </dev/null";
  return Outcome{simtest::statusOf(std::system(command.c_str())), readText(dir / "out"), readText(dir / "err")};
}

TEST(Stages, TheLastLineIsTheVerdictOfAllStages) {
  TempDir dir;
  const std::string logs = (dir / "logs").string();
  const std::string flag = quote((dir / "flag").string());
  // `waits` ends only once `touches` has run: the stages run side by side.
  const std::string waits = "waits=for i in $(seq 600); do test -f " + flag +
                            " && { echo 'skipped: A.B: no pseudo-terminals'; exit 0; }; sleep 0.1; done; exit 1";
  const std::string touches = "touches=touch " + flag;
  const std::string fails = "fails=echo first line; echo 'skipped: C.D: other reason'; echo last line >&2; exit 3";

  const Outcome passed = runTool("stages.sh", {logs, waits, touches}, dir);
  EXPECT_EQ(passed.status, 0) << passed.out;
  EXPECT_EQ(lastLine(passed.out), "make test: all stages passed") << passed.out;
  for (const char *name : {"waits", "touches"}) {
    EXPECT_NE(passed.out.find(std::string("make test: ") + name + " started at "), std::string::npos) << passed.out;
    EXPECT_NE(passed.out.find(std::string("make test: ") + name + " passed at "), std::string::npos) << passed.out;
  }
  EXPECT_NE(passed.out.find("\nmake test: waits skipped A.B: no pseudo-terminals\n"), std::string::npos) << passed.out;
  EXPECT_EQ(passed.out.find("skipped: A.B"), std::string::npos) << "a passing stage's log is not printed";

  std::filesystem::remove(dir / "flag");
  const Outcome failed = runTool("stages.sh", {logs, waits, fails, touches}, dir);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(
      lastLine(failed.out),
      "make test: FAILED: fails (log: " + logs + "/fails.log); passed: " +
          (failed.out.find("touches passed") < failed.out.find("waits passed") ? "touches waits" : "waits touches"))
      << failed.out;
  // The failing stage's whole output, stdout and stderr, where it ends.
  const std::size_t from = failed.out.find("make test: fails FAILED (status 3) at ");
  ASSERT_NE(from, std::string::npos) << failed.out;
  EXPECT_NE(
      failed.out.find("\nfirst line\nskipped: C.D: other reason\nlast line\nmake test: end of fails's output", from),
      std::string::npos)
      << failed.out;
  EXPECT_NE(failed.out.find("\nmake test: fails skipped C.D: other reason\n"), std::string::npos) << failed.out;
  EXPECT_EQ(readText(dir / "logs" / "fails.log"), "first line\nskipped: C.D: other reason\nlast line\n");
}

// Every test that did not run is named with the reason it gave, whichever
// way it was skipped.
// CTest takes a test whose output holds GoogleTest's skip marker for a
// skipped one; the nested project's output is shown without it, so that a
// failure here is not reported as a skip.
std::string shown(std::string text) {
  for (std::size_t at = text.find("[  SKIPPED ]"); at != std::string::npos; at = text.find("[  SKIPPED ]", at)) {
    text.replace(at, 12, "[  skip mark ]");
  }
  return text;
}

TEST(Stages, EachSkippedTestIsNamedWithItsReason) {
  TempDir dir;
  std::ofstream(dir / "CMakeLists.txt")
      << "cmake_minimum_required(VERSION 3.20)\n"
         "project(skips NONE)\n"
         "enable_testing()\n"
         // What a GoogleTest skip prints, as gtest_discover_tests sees it.
         "add_test(NAME Suite.Skipped COMMAND printf [==========]\\\\n[\\ RUN\\ \\ \\ \\ \\ \\ ]\\ Suite.Skipped\\\\n"
         "x.cpp:52:\\ Skipped\\\\nno\\ pseudo-terminals\\ here\\\\n[\\ \\ SKIPPED\\ ]\\ Suite.Skipped\\\\n)\n"
         "set_tests_properties(Suite.Skipped PROPERTIES SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED \\\\]\")\n"
         "add_test(NAME by_code COMMAND sh -c \"echo starting; echo 'no board attached'; exit 77\")\n"
         "set_tests_properties(by_code PROPERTIES SKIP_RETURN_CODE 77)\n"
         "add_test(NAME silent COMMAND sh -c \"exit 77\")\n"
         "set_tests_properties(silent PROPERTIES SKIP_RETURN_CODE 77)\n"
         "add_test(NAME runs COMMAND sh -c \"echo 'skipped: not me'\")\n";
  const std::string configure = quote(CMAKE_COMMAND) + " -S " + quote(dir.path().string()) + " -B " +
                                quote((dir / "build").string()) + " >/dev/null";
  ASSERT_EQ(std::system(configure.c_str()), 0);
  const Outcome r = runTool("ctest.sh", {(dir / "build").string(), "-j", "4"}, dir);
  EXPECT_EQ(r.status, 0) << shown(r.out + r.err);
  std::vector<std::string> skipped;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("skipped: ", 0) == 0) {
      skipped.push_back(shown(line));
    }
  }
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped,
            (std::vector<std::string>{"skipped: Suite.Skipped: no pseudo-terminals here",
                                      "skipped: by_code: no board attached", "skipped: silent: no reason given"}))
      << shown(r.out);
}

// Every unit is checked under every command it is compiled with, in a batch
// of its own target and flags or alone, and a batched unit's unused
// using-declaration (which clang-tidy looks for in the main file only) is
// still found.
TEST(TidyBatches, EachUnitIsCheckedUnderEachOfItsCommands) {
  TempDir dir;
  const auto write = [&dir](const std::string &name, const std::string &text) { std::ofstream(dir / name) << text; };
  write("a.cpp", "#include <string>\nusing std::string;\nstring a() { return {}; }\n");
  write("b.cpp", "#include <utility>\nusing std::swap;  // left behind\nint b() { return 0; }\n");
  write("c.cpp", "int c() { return 0; }\n");
  write("d.cpp", "int d() { return 0; }\n");
  write("shared.cpp", "int shared() { return 0; }\n");
  write("loose.cpp", "int loose() { return 0; }\n");
  // T: a, b and shared with one set of flags, c and d with another; U:
  // shared again.
  std::string commands = "[";
  const auto entry = [&](const std::string &target, const std::string &flags, const std::string &unit) {
    const std::string file = (dir / unit).string();
    commands += std::string(commands.size() > 1 ? "," : "") + "{\"directory\": \"" + dir.path().string() +
                "\", \"command\": \"c++ " + flags + " -o CMakeFiles/" + target + ".dir/" + unit + ".o -c " + file +
                "\", \"file\": \"" + file + "\"}";
  };
  for (const char *unit : {"a.cpp", "b.cpp", "shared.cpp"}) {
    entry("T", "-O2", unit);
  }
  for (const char *unit : {"c.cpp", "d.cpp"}) {
    entry("T", "-O2 -DOTHER", unit);
  }
  entry("U", "-DFOR_U", "shared.cpp");
  write("compile_commands.json", commands + "]");

  std::vector<std::string> units;
  for (const char *unit : {"a.cpp", "b.cpp", "c.cpp", "d.cpp", "shared.cpp", "loose.cpp"}) {
    units.push_back((dir / unit).string());
  }
  std::vector<std::string> args = {dir.path().string(), (dir / "tidy").string()};
  args.insert(args.end(), units.begin(), units.end());
  const Outcome r = runTool("tidy_batches.py", args, dir);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(units[1] + ":2: error: using decl 'std::swap' is unused"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("a.cpp"), std::string::npos) << "a used what it declared: " << r.out;

  // Each batch's units, by the rules of batches.mk; the units checked alone.
  std::map<std::string, std::string> batches;
  std::string singles;
  std::istringstream mk(readText(dir / "tidy" / "batches.mk"));
  for (std::string line; std::getline(mk, line);) {
    const std::string rule = "$(TIDY_DIR)/";
    if (line.rfind(rule, 0) == 0) {
      const std::size_t colon = line.find(".clean: ");
      ASSERT_NE(colon, std::string::npos) << line;
      const std::string name = line.substr(rule.size(), colon - rule.size());
      EXPECT_EQ(batches.count(name), 0U) << "two batches named " << name;
      batches[name] = line.substr(colon + 8);
    } else if (line.rfind("TIDY_SINGLES := ", 0) == 0) {
      singles = line.substr(16);
    }
  }
  std::vector<std::string> included;
  for (const auto &[name, members] : batches) {
    included.push_back(members);
    // The batch's source includes exactly its units, and its command is the
    // flags of its group.
    const std::string source = readText(dir / "tidy" / (name + ".cpp"));
    const std::string json = readText(dir / "tidy" / "compile_commands.json");
    const std::size_t at = json.find("\"file\": \"" + (dir / "tidy" / (name + ".cpp")).string() + "\"");
    ASSERT_NE(at, std::string::npos) << name << " has no command";
    std::istringstream each(members);
    for (std::string unit; each >> unit;) {
      EXPECT_NE(source.find("#include \"" + unit + "\""), std::string::npos) << name << ": " << unit;
    }
    const std::string command = json.substr(json.rfind('{', at), at - json.rfind('{', at));
    const bool other = members.find("c.cpp") != std::string::npos;
    const bool forU = members == units[4];
    EXPECT_EQ(command.find("-DOTHER") != std::string::npos, other) << name << ": " << command;
    EXPECT_EQ(command.find("-DFOR_U") != std::string::npos, forU) << name << ": " << command;
  }
  std::sort(included.begin(), included.end());
  EXPECT_EQ(included, (std::vector<std::string>{units[0] + " " + units[1] + " " + units[4], units[2] + " " + units[3],
                                                units[4]}));
  EXPECT_EQ(singles, units[5]) << "only the unit the tree does not compile is checked alone";
}

}  // namespace
