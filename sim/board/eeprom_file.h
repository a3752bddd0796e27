// The EEPROM's contents on disk: exactly 8192 bytes. A missing file is an
// erased part.
//
// open() does every check before the run, so that a save that could not
// happen is refused up front (EepromFileError, one line): the directory
// must take a new file, the target must be a writable regular file of the
// right size, and no other run may be using it (an advisory lock, held
// until the object goes). A symlink is followed: the save goes to its
// target. A missing file is created erased, so that it can be locked.
//
// save() writes a temporary file, created exclusively under an unguessable
// name beside the target (".NAME.boardsim-XXXXXX"), with the target's mode,
// owner and group, and renames it over the target: the file is always
// either the old or the new contents. A file with other hard links is
// written in place instead, so the links stay one file. Temporary files
// left by a run killed while saving are removed by the next open().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

class EepromFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EepromFile {
 public:
  static constexpr const char *kTempMarker = ".boardsim-";

  // Throws EepromFileError when the file cannot be used.
  static EepromFile open(const std::string &path, std::size_t size);
  EepromFile(EepromFile &&other) noexcept;
  EepromFile &operator=(EepromFile &&) = delete;
  EepromFile(const EepromFile &) = delete;
  EepromFile &operator=(const EepromFile &) = delete;
  ~EepromFile();

  // The contents as loaded (erased if the file was missing).
  const std::vector<std::uint8_t> &contents() const { return contents_; }
  // The file the save goes to (a symlink resolved).
  const std::string &target() const { return target_; }

  void save(const std::uint8_t *data, std::size_t size);

 private:
  EepromFile() = default;
  void saveInPlace(const std::uint8_t *data, std::size_t size);

  std::string target_;
  std::string directory_;
  std::string base_;
  int fd_ = -1;  // the target, locked
  mode_t mode_ = 0;
  uid_t owner_ = 0;
  gid_t group_ = 0;
  bool linked_ = false;  // other hard links: write in place
  std::vector<std::uint8_t> contents_;
};

}  // namespace sim
