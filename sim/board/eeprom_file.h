// The EEPROM's contents on disk: exactly 8192 bytes. A missing file is an
// erased part. Saving writes a temporary file beside the target and renames
// it over, so the file is always either the old or the new contents.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

class EepromFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Empty when the file does not exist.
std::vector<std::uint8_t> loadEepromFile(const std::string &path, std::size_t size);
void saveEepromFile(const std::string &path, const std::uint8_t *data, std::size_t size);

}  // namespace sim
