// The part's serial boot loader (in-system programming on UART0), as the
// host's flashing tool sees it: synchronisation, then command lines, each
// echoed and answered with a status code and data lines, every line ending
// in CR LF. It programs the board's flash and RAM directly; it is not the
// part's boot code running on the simulated core, and takes no virtual
// time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"

namespace sim {

class IspBootLoader {
 public:
  // Status codes, as the part's manual numbers them.
  enum Status : unsigned {
    kSuccess = 0,
    kInvalidCommand = 1,
    kSrcAddrError = 2,
    kDstAddrError = 3,
    kSrcAddrNotMapped = 4,
    kDstAddrNotMapped = 5,
    kCountError = 6,
    kInvalidSector = 7,
    kSectorNotBlank = 8,
    kSectorNotPrepared = 9,
    kCompareError = 10,
    kParamError = 12,
    kAddrError = 13,
    kAddrNotMapped = 14,
    kCmdLocked = 15,
    kInvalidCode = 16,
  };

  // Where `G` starts the user code.
  struct Go {
    std::uint32_t address;
    bool thumb;
  };

  explicit IspBootLoader(Board &board);

  // Takes the bytes the host sent; returns what the part sends back.
  std::string receive(std::string_view bytes);
  // Set once `G` was accepted: the host's program is done with the boot
  // loader.
  const std::optional<Go> &go() const { return go_; }
  // Whether a copy to flash succeeded.
  bool programmed() const { return programmed_; }
  // Answer the `n`-th checksum of a write with RESEND, once, whatever it
  // is (0: never). For tests of the host's resend.
  void resendChecksum(unsigned n) { resendAt_ = n; }
  // How many blocks were answered RESEND.
  unsigned resent() const { return resent_; }

 private:
  enum class State { sync, syncLine, frequency, command, writeData };
  void line(const std::string &text, std::string &out);
  void command(const std::string &text, std::string &out);
  void writeDataLine(const std::string &text, std::string &out);
  unsigned prepare(const std::vector<std::uint32_t> &args);
  unsigned erase(const std::vector<std::uint32_t> &args);
  unsigned copy(const std::vector<std::uint32_t> &args);
  unsigned compare(const std::vector<std::uint32_t> &args, std::string &data);
  unsigned blankCheck(const std::vector<std::uint32_t> &args, std::string &data);

  Board &board_;
  State state_ = State::sync;
  std::string pending_;  // a line not yet ended
  bool echo_ = true;
  bool unlocked_ = false;
  std::vector<bool> prepared_;
  bool programmed_ = false;
  std::optional<Go> go_;

  // A `W` in progress: blocks of up to 20 lines, each closed by the sum of
  // its bytes.
  std::uint32_t writeAddress_ = 0;
  std::uint32_t writeRemaining_ = 0;
  std::vector<std::uint8_t> block_;
  unsigned blockLines_ = 0;
  unsigned checksums_ = 0;
  unsigned resendAt_ = 0;
  unsigned resent_ = 0;
};

// The flash sectors of the 512 KiB part: the sector that holds `address`,
// or none; and a sector's first address and size.
std::optional<unsigned> flashSector(std::uint32_t address);
std::uint32_t sectorStart(unsigned sector);
std::uint32_t sectorSize(unsigned sector);
constexpr unsigned kFlashSectors = 27;
// The top of flash holds the boot loader itself: no command writes there.
constexpr std::uint32_t kBootLoaderFlash = 0x7D000;
// The boot loader keeps its own variables below this in RAM.
constexpr std::uint32_t kRamForWrites = 0x40000200;

}  // namespace sim
