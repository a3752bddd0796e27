// A 32-bit little-endian ARM executable, read with libelf: its loadable
// segments and its symbols. Anything else is refused with one line saying why.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MemoryRegion {
  std::uint32_t base;
  std::uint32_t size;
  bool contains(std::uint64_t address, std::uint64_t length) const {
    return address >= base && length <= size && address - base <= size - length;
  }
};

struct Segment {
  std::uint32_t loadAddress;  // where its bytes are programmed (LMA)
  std::uint32_t runAddress;   // where it lives at run time (VMA)
  std::uint32_t memorySize;
  std::vector<std::uint8_t> bytes;
};

struct Symbol {
  std::string name;       // as the source spells it (demangled, without parameters)
  std::string linkName;   // as the linker sees it
  std::uint32_t address;  // of its first byte (a Thumb function's without the state bit)
  std::uint32_t size;
  bool isFunction;
  bool isAbsolute;       // a constant, not an address in the image
  bool isThumb = false;  // a function that runs in Thumb state
};

class ElfImage {
 public:
  // An image file larger than this is refused before it is read.
  static constexpr std::uint64_t kMaxFileSize = 64ULL << 20;

  // Reads and checks a regular file: every segment's bytes must lie inside one of
  // `memories`, and no two segments may overlap where they are programmed.
  static ElfImage load(const std::string &path, const std::vector<MemoryRegion> &memories);
  static ElfImage parse(const std::vector<std::uint8_t> &file, const std::vector<MemoryRegion> &memories);

  std::uint32_t entry() const { return entry_; }
  const std::vector<Segment> &segments() const { return segments_; }
  const std::vector<Symbol> &symbols() const { return symbols_; }

  std::optional<std::uint32_t> address(const std::string &name) const;
  const Symbol *find(const std::string &name) const;
  // The symbol that names `address`: a label exactly there, else the
  // function that contains it.
  const Symbol *symbolAt(std::uint32_t address) const;

 private:
  std::uint32_t entry_ = 0;
  std::vector<Segment> segments_;
  std::vector<Symbol> symbols_;
};

}  // namespace sim
