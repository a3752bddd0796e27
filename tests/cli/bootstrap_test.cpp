// The set-up line tools/bootstrap.sh gives a user who is not root: one that
// works as it stands on a minimal Debian (no sudo there) and as root too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using simtest::quote;
using simtest::readText;
using simtest::TempDir;

void script(const std::filesystem::path &path, const std::string &body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(Bootstrap, TheLineForAUserWorksWithoutSudoAndAsRoot) {
  TempDir dir;
  const std::filesystem::path bin = dir / "bin";
  std::filesystem::create_directories(bin);
  script(bin / "dpkg-query", "exit 1\n");  // nothing installed
  script(bin / "id", "echo 1000\n");       // not root
  // As root: `su -c LINE` runs LINE; apt-get says what it was asked.
  script(bin / "su", "[ \"$1\" = -c ] && exec sh -c \"$2\"\n");
  script(bin / "apt-get", "echo \"apt-get $*\" >>" + quote((dir / "apt").string()) + "\n");
  for (const bool withSudo : {false, true}) {
    if (withSudo) {
      script(bin / "sudo", "exec \"$@\"\n");
    }
    const std::string command = "PATH=" + quote(bin.string()) + ":/usr/bin:/bin " + std::string(PROJECT_DIR) +
                                "/tools/bootstrap.sh run 2>" + quote((dir / "said").string());
    EXPECT_NE(std::system(command.c_str()), 0) << "it stops";
    const std::string said = readText(dir / "said");
    std::vector<std::string> lines;
    std::istringstream in(said);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("  ", 0) == 0) {
        lines.push_back(line.substr(2));
      }
    }
    ASSERT_EQ(lines.size(), withSudo ? 2U : 1U) << said;
    EXPECT_EQ(lines[0].rfind("su -c '", 0), 0U) << said;
    for (const std::string &line : lines) {
      std::filesystem::remove(dir / "apt");
      EXPECT_EQ(std::system(("PATH=" + quote(bin.string()) + ":/usr/bin:/bin sh -c " + quote(line)).c_str()), 0)
          << line;
      const std::string apt = readText(dir / "apt");
      EXPECT_EQ(apt.rfind("apt-get update\napt-get install -y --no-install-recommends make cmake ", 0), 0U)
          << line << "\n"
          << apt;
    }
  }
}

}  // namespace
