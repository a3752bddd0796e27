// The test command's verdict logic (tools/stages.sh) on fake stages, and
// the skipped tests' reasons (tools/ctest.sh) on a small CTest project.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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

}  // namespace
