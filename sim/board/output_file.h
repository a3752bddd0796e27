// A file a run writes from scratch (the waveform), held without touching
// what is there until every input has been checked.
//
// reserve() opens the file, creating it if missing, but leaves its contents
// alone; commit() empties it for the run's output. An object that goes
// without commit() leaves the file as it found it: a file it created is
// removed again (if the name still leads to it), one that was there keeps
// its bytes. The file's identity (device and inode, links followed) lets
// the caller refuse an output that is also an input, whatever names or
// links lead to it.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

namespace sim {

class OutputFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity &other) const { return device == other.device && inode == other.inode; }
};

// The file a path leads to, links followed; none if there is none.
std::optional<FileIdentity> identityOf(const std::string &path);

class OutputFile {
 public:
  // Throws OutputFileError (one line naming the path) if it cannot be
  // opened for writing, or if another run holds it (a regular file is
  // locked from here to the end of the run).
  static OutputFile reserve(const std::string &path);
  OutputFile(OutputFile &&other) noexcept;
  OutputFile &operator=(OutputFile &&) = delete;
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  ~OutputFile();

  const std::string &path() const { return path_; }
  FileIdentity identity() const { return identity_; }
  // Empties the file (a regular one; a device or a pipe has nothing to
  // empty) and hands it over for writing from the start; the stream is
  // the caller's to close. Throws OutputFileError.
  std::FILE *commit();

 private:
  OutputFile() = default;

  std::string path_;
  int fd_ = -1;
  FileIdentity identity_{};
  bool created_ = false;
};

}  // namespace sim
