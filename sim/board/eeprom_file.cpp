/*
 * Loads an EEPROM image into memory under a file lock and writes new contents back to the same
 * place. open() resolves symbolic links first and stores the target's path, directory, base name,
 * mode and owner, which save() later relies on. The descriptor it opens stays open for the
 * object's life, because the lock belongs to it and in-place saves go through it. save() normally
 * replaces the target by a rename and falls back to saveInPlace() where a new file could not stand
 * in for the old one. Where cleanup follows a failure, errno is copied first, since the cleanup
 * calls may change it.
 */
#include "board/eeprom_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace sim {

namespace {

// Bounds the loop in resolve(), so that links pointing at each other end in an error instead of
// looping forever.
constexpr int kMaxLinks = 40;
constexpr std::uint8_t kErased = 0xFF;
// The mode bits are tested as well as access(), which grants root a write even to a file of mode
// 0444.
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

std::string errorText(int err) {
  return std::strerror(err);
}

// "a/b" gives "a", "b" gives "." and "/b" gives "/"; without the special case the last would give
// an empty string.
std::string directoryOf(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symlinks to the file they name (which need not exist yet).
std::string resolve(const std::string &path) {
  std::string current = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    // Any lstat() failure ends the walk here. A missing file is then created by open(), and other
    // errors come up again at its own stat() calls.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      return current;
    }
    // st_size is the length of the link's text. readlink() adds no terminator and returns what it
    // stored, so the string is cut to that below.
    std::string link(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
    if (n < 0) {
      throw EepromFileError(fmt::format("{}: cannot read the link: {}", path, errorText(errno)));
    }
    link.resize(static_cast<std::size_t>(n));
    if (link.empty()) {
      throw EepromFileError(fmt::format("{}: an empty symbolic link", path));
    }
    // A relative link counts from the directory that holds it, not from the working directory:
    // /a/b pointing to c/d becomes /a/c/d.
    if (link.front() != '/') {
      link.insert(0, directoryOf(current) + "/");
    }
    current = link;
  }
  throw EepromFileError(fmt::format("{}: too many levels of symbolic links", path));
}

// pwrite() may take fewer bytes than asked, so this loops until all are written. The offset is
// explicit, so the descriptor's own position is neither used nor moved. On false, errno still
// holds the reason.
bool writeAll(int fd, const std::uint8_t *data, std::size_t size, off_t at) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A test hook: stop dead half way through a save, as a killed process would.
void maybeDieHalfWay(int fd, const std::uint8_t *data, std::size_t size) {
  if (std::getenv("BOARDSIM_TEST_DIE_DURING_SAVE") != nullptr) {
    // Of 8192 bytes, the first 4096 are written. _exit() then skips destructors, so the unfinished
    // file stays behind as it would after a kill.
    writeAll(fd, data, size / 2, 0);
    ::_exit(9);
  }
}

}  // namespace

// The source's descriptor becomes -1, or its destructor would close the file and drop the lock
// that this object now holds.
EepromFile::EepromFile(EepromFile &&other) noexcept
    : target_(std::move(other.target_)),
      directory_(std::move(other.directory_)),
      base_(std::move(other.base_)),
      fd_(std::exchange(other.fd_, -1)),
      mode_(other.mode_),
      owner_(other.owner_),
      group_(other.group_),
      linked_(other.linked_),
      contents_(std::move(other.contents_)) {}

// Closing also releases the lock. This covers the throws in open() too, since the local object
// there already owns the descriptor.
EepromFile::~EepromFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

EepromFile EepromFile::open(const std::string &path, std::size_t size) {
  EepromFile file;
  file.target_ = resolve(path);
  file.directory_ = directoryOf(file.target_);
  file.base_ = baseOf(file.target_);
  const std::string &resolved = file.target_;

  // The directory must take the temporary file the save writes.
  struct stat dir {};
  if (::stat(file.directory_.c_str(), &dir) != 0) {
    throw EepromFileError(fmt::format("{}: cannot save there: {}: {}", path, file.directory_, errorText(errno)));
  }
  if (!S_ISDIR(dir.st_mode)) {
    throw EepromFileError(fmt::format("{}: cannot save there: {} is not a directory", path, file.directory_));
  }
  if ((dir.st_mode & kWriteBits) == 0) {
    throw EepromFileError(fmt::format("{}: cannot save there: {} is read-only", path, file.directory_));
  }
  // Mode bits do not show a read-only mount, so a file is really created and removed again.
  // mkstemp() overwrites the six X's in place and therefore needs a mutable string.
  std::string probe = file.directory_ + "/." + file.base_ + kTempMarker + "XXXXXX";
  const int probeFd = ::mkstemp(probe.data());
  if (probeFd < 0) {
    throw EepromFileError(
        fmt::format("{}: cannot save there: cannot create a file in {}: {}", path, file.directory_, errorText(errno)));
  }
  ::close(probeFd);
  ::unlink(probe.c_str());

  struct stat st {};
  bool created = false;
  if (::stat(resolved.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      throw EepromFileError(fmt::format("{}: not a regular file", path));
    }
    if ((st.st_mode & kWriteBits) == 0 || ::access(resolved.c_str(), W_OK) != 0) {
      throw EepromFileError(fmt::format("{}: the file is read-only", path));
    }
    if (static_cast<std::size_t>(st.st_size) != size) {
      throw EepromFileError(fmt::format("{}: EEPROM image must be {} bytes, is {}", path, size, st.st_size));
    }
    // The links are already resolved, so O_NOFOLLOW makes the open fail if the last component has
    // become a link since.
    file.fd_ = ::open(resolved.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  } else if (errno == ENOENT) {
    // O_EXCL makes this fail if the file appeared after the stat(), so the erased contents written
    // below never go over another program's data.
    file.fd_ = ::open(resolved.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    created = true;
  } else {
    throw EepromFileError(fmt::format("{}: cannot open: {}", path, errorText(errno)));
  }
  if (file.fd_ < 0) {
    throw EepromFileError(fmt::format("{}: cannot open: {}", path, errorText(errno)));
  }
  if (::flock(file.fd_, LOCK_EX | LOCK_NB) != 0) {
    throw EepromFileError(fmt::format("{}: in use by another run", path));
  }
  // Asks the descriptor, not the path, so the facts kept for save() are those of the file that was
  // opened and locked.
  if (::fstat(file.fd_, &st) != 0) {
    throw EepromFileError(fmt::format("{}: cannot open: {}", path, errorText(errno)));
  }
  file.mode_ = st.st_mode & 07777;
  file.owner_ = st.st_uid;
  file.group_ = st.st_gid;
  file.linked_ = st.st_nlink > 1;

  file.contents_.assign(size, kErased);
  if (created) {
    if (!writeAll(file.fd_, file.contents_.data(), size, 0)) {
      // The partly written file is removed, because the next open() would refuse it for its size.
      const int err = errno;
      ::unlink(resolved.c_str());
      throw EepromFileError(fmt::format("{}: cannot create: {}", path, errorText(err)));
    }
  } else {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(file.fd_, file.contents_.data() + done, size - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      // Zero means end of file: the file has shrunk since its size was checked.
      if (n <= 0) {
        throw EepromFileError(fmt::format("{}: short read", path));
      }
      done += static_cast<std::size_t>(n);
    }
  }

  // Temporary files of a run killed while saving: no run can be saving to
  // this file now, as this one holds its lock.
  const std::string stale = "." + file.base_ + kTempMarker;
  if (DIR *d = ::opendir(file.directory_.c_str())) {
    while (const dirent *entry = ::readdir(d)) {
      const std::string name = entry->d_name;
      // Exactly six characters must follow the marker, as mkstemp() leaves them; names of other
      // lengths are left alone.
      if (name.size() == stale.size() + 6 && name.compare(0, stale.size(), stale) == 0) {
        ::unlinkat(::dirfd(d), name.c_str(), 0);  // never follows a link
      }
    }
    ::closedir(d);
  }
  return file;
}

// A kill in the middle leaves a mix of old and new bytes. Nothing is truncated, so a size below
// the file's would keep its old tail.
void EepromFile::saveInPlace(const std::uint8_t *data, std::size_t size) {
  maybeDieHalfWay(fd_, data, size);
  if (!writeAll(fd_, data, size, 0) || ::fsync(fd_) != 0) {
    throw EepromFileError(fmt::format("{}: write failed: {}", target_, errorText(errno)));
  }
}

void EepromFile::save(const std::uint8_t *data, std::size_t size) {
  if (linked_) {
    saveInPlace(data, size);
    return;
  }
  // The temporary file sits in the target's directory because rename() cannot cross file systems.
  std::string temp = directory_ + "/." + base_ + kTempMarker + "XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    throw EepromFileError(fmt::format("{}: cannot create a temporary file: {}", target_, errorText(errno)));
  }
  // mkstemp() creates the file with mode 0600 for the current user. The owner is set before the
  // mode, since fchown() can clear the set-id bits.
  if (::fchown(fd, owner_, group_) != 0 || ::fchmod(fd, mode_) != 0) {
    // Another user's file, writable to this one: a new file would change
    // its owner, so write it where it is.
    ::close(fd);
    ::unlink(temp.c_str());
    saveInPlace(data, size);
    return;
  }
  maybeDieHalfWay(fd, data, size);
  // The data must reach the disk before the rename, or a power loss could leave the target's name
  // on a file with missing contents.
  if (!writeAll(fd, data, size, 0) || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    throw EepromFileError(fmt::format("{}: write failed: {}", temp, errorText(err)));
  }
  // Some file systems report a failed write only at close(), so this is checked while the old
  // target is still in place.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw EepromFileError(fmt::format("{}: cannot flush: {}", temp, errorText(err)));
  }
  if (std::rename(temp.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw EepromFileError(fmt::format("{}: cannot replace: {}", target_, errorText(err)));
  }
  // Syncing the directory makes the rename itself durable. A failure is ignored, as the new
  // contents are already in place by then.
  const int dirFd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

}  // namespace sim
