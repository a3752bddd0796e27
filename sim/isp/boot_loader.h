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
    kInvalidBaudRate = 17,
    kInvalidStopBit = 18,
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
  // Whether a copy to flash succeeded, in this session or an earlier one.
  bool programmed() const { return programmed_; }
  // Whether the host of this session has sent anything yet.
  bool heard() const { return session_.heard; }
  // Ends a host's session: says what the host did (erased, wrote, started)
  // or why it gave up, and makes the boot loader ready for the next host,
  // which synchronises afresh (echo on, commands locked, nothing
  // prepared), as on a part that stayed in its boot loader. `closed`: the
  // host closed the port (otherwise the run ended while it held it).
  std::string endSession(bool closed);
  // Answer the `n`-th checksum of a write with RESEND, once, whatever it
  // is (0: never). For tests of the host's resend.
  void resendChecksum(unsigned n) { resendAt_ = n; }
  // How many blocks were answered RESEND.
  unsigned resent() const { return resent_; }

 private:
  enum class State { sync, syncLine, frequency, command, writeData, readData };
  void line(const std::string &text, std::string &out);
  void command(const std::string &text, std::string &out);
  void writeDataLine(const std::string &text, std::string &out);
  void readDataLine(const std::string &text, std::string &out);
  void sendReadBlock(std::string &out);
  void answered(const std::string &text, unsigned status);
  // Back to waiting for a synchronisation, as a new host finds it.
  void restart();
  // The part's flash sectors, from the board's description: the sector
  // that holds `address` (none in the boot loader's own flash or outside
  // flash), and a sector's first address and size.
  std::optional<unsigned> flashSector(std::uint32_t address) const;
  std::uint32_t sectorStart(unsigned sector) const;
  std::uint32_t sectorSize(unsigned sector) const;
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
  unsigned sectors_;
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

  // An `R` in progress: the same blocks, sent to the host, each
  // acknowledged with OK (next block) or RESEND (the same again).
  std::uint32_t readAddress_ = 0;
  std::uint32_t readRemaining_ = 0;
  std::uint32_t readBlockBytes_ = 0;

  // What one host did, for the line that ends its session.
  struct Session {
    explicit Session(unsigned sectors = 0) : erased(sectors, false), written(sectors, false) {}
    bool heard = false;
    std::vector<bool> erased;  // by sector
    std::vector<bool> written;
    std::uint64_t bytesWritten = 0;
    unsigned resent = 0;
    std::string transfer;  // the `W` or `R` whose data is under way
    std::string failure;   // the last answer, when it was a refusal
  };
  Session session_;
  unsigned sessions_ = 0;
};

// The boot loader keeps its own variables below this in RAM.
constexpr std::uint32_t kRamForWrites = 0x40000200;

}  // namespace sim
