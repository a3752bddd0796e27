#include "board/eeprom_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace sim {

std::vector<std::uint8_t> loadEepromFile(const std::string &path, std::size_t size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return {};
    }
    throw EepromFileError(fmt::format("{}: cannot open: {}", path, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    throw EepromFileError(fmt::format("{}: not a regular file", path));
  }
  if (static_cast<std::size_t>(st.st_size) != size) {
    throw EepromFileError(fmt::format("{}: EEPROM image must be {} bytes, is {}", path, size, st.st_size));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw EepromFileError(fmt::format("{}: cannot open: {}", path, std::strerror(errno)));
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() != size) {
    throw EepromFileError(fmt::format("{}: short read", path));
  }
  return bytes;
}

void saveEepromFile(const std::string &path, const std::uint8_t *data, std::size_t size) {
  const std::string temp = fmt::format("{}.tmp.{}", path, ::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw EepromFileError(fmt::format("{}: cannot create: {}", temp, std::strerror(errno)));
  }
  // A test hook: stop dead half way through, as a killed process would.
  const char *dieAt = std::getenv("BOARDSIM_TEST_DIE_DURING_SAVE");
  std::size_t done = 0;
  while (done < size) {
    std::size_t chunk = size - done;
    if (dieAt != nullptr && done == 0) {
      chunk = size / 2;
    }
    const ssize_t n = ::write(fd, data + done, chunk);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      throw EepromFileError(fmt::format("{}: write failed: {}", temp, std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
    if (dieAt != nullptr) {
      ::_exit(9);
    }
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw EepromFileError(fmt::format("{}: cannot flush: {}", temp, std::strerror(err)));
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw EepromFileError(fmt::format("{}: cannot replace: {}", path, std::strerror(err)));
  }
}

}  // namespace sim
