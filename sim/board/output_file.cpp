#include "board/output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace sim {

std::optional<FileIdentity> identityOf(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return FileIdentity{st.st_dev, st.st_ino};
}

OutputFile OutputFile::reserve(const std::string &path) {
  OutputFile file;
  file.path_ = path;
  // Created here only if missing, so that a refused run knows what to take
  // back; never truncated here.
  file.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  file.created_ = file.fd_ >= 0;
  if (file.fd_ < 0 && errno == EEXIST) {
    file.fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  }
  if (file.fd_ < 0) {
    throw OutputFileError(fmt::format("{}: cannot create: {}", path, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(file.fd_, &st) != 0) {
    throw OutputFileError(fmt::format("{}: cannot create: {}", path, std::strerror(errno)));
  }
  file.identity_ = FileIdentity{st.st_dev, st.st_ino};
  // Two runs writing one file would leave the shorter one's output with
  // the longer one's tail after it; a run that holds the file as its
  // EEPROM holds the same lock. A device or a pipe is everyone's.
  if (S_ISREG(st.st_mode) && ::flock(file.fd_, LOCK_EX | LOCK_NB) != 0) {
    throw OutputFileError(fmt::format("{}: in use by another run", path));
  }
  return file;
}

OutputFile::OutputFile(OutputFile &&other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), identity_(other.identity_), created_(other.created_) {
  other.fd_ = -1;
  other.created_ = false;
}

OutputFile::~OutputFile() {
  if (fd_ < 0) {
    return;
  }
  if (created_ && identityOf(path_) == identity_) {
    ::unlink(path_.c_str());
  }
  ::close(fd_);
}

std::FILE *OutputFile::commit() {
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd_, 0) != 0) {
    throw OutputFileError(fmt::format("{}: cannot empty: {}", path_, std::strerror(errno)));
  }
  std::FILE *stream = ::fdopen(fd_, "w");
  if (stream == nullptr) {
    throw OutputFileError(fmt::format("{}: cannot write: {}", path_, std::strerror(errno)));
  }
  fd_ = -1;
  created_ = false;
  return stream;
}

}  // namespace sim
