/*
 * Plays the device side of a serial ISP session as a state machine. Bytes from the host enter
 * through receive(), which echoes them, cuts them into lines and passes each line to line(); there
 * the state decides whether it belongs to the handshake, is a command, or is part of a running
 * write or read. Commands act on the board's memory, and flash changes in steps that must come in
 * order: unlock, write data to RAM, prepare the sectors, then erase or copy, which use the prepare
 * up. What was done gathers in session_ until endSession() turns it into a one-line report and
 * makes ready for the next host.
 */
#include "isp/boot_loader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

namespace sim {

namespace {

constexpr std::uint32_t kUnlockCode = 23130;
constexpr unsigned kLinesPerBlock = 20;
constexpr std::uint32_t kBootCodeMajor = 2;
constexpr std::uint32_t kBootCodeMinor = 12;
// A full line of 45 bytes becomes 60 characters after its length character, 0x20 + 45 = 'M'. With
// 20 lines to a block, a full block carries 900 bytes.
constexpr std::size_t kBytesPerLine = 45;
constexpr std::uint32_t kBaudRates[] = {9600, 19200, 38400, 57600, 115200, 230400};

// Reads the rest of the stream as decimal 32-bit numbers. One bad word rejects them all, while an
// empty stream gives an empty list, so callers still have to check the count.
std::optional<std::vector<std::uint32_t>> numbers(std::istringstream &in) {
  std::vector<std::uint32_t> out;
  for (std::string word; in >> word;) {
    char *end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    const unsigned long value = std::strtoul(word.c_str(), &end, 10);
    // The end check refuses trailing characters as in "12x". The minus sign needs a test of its
    // own because strtoul accepts "-1" and wraps it to a huge value, and the last test matters
    // where unsigned long has 64 bits.
    if (errno != 0 || *end != '\0' || word[0] == '-' || value > 0xFFFFFFFFUL) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint32_t>(value));
  }
  return out;
}

// uuencoded data: a length character, then four characters for each three
// bytes, each character 0x20 + six bits (a backtick for zero).
std::optional<std::vector<std::uint8_t>> uudecode(const std::string &text) {
  if (text.empty()) {
    return std::nullopt;
  }
  // The mask maps both a space (0x20) and a backtick (0x60) to zero.
  const auto sixBits = [](char c) { return static_cast<std::uint32_t>((c - 0x20) & 0x3F); };
  const std::size_t length = sixBits(text[0]);
  // A length of 4 needs (4 + 2) / 3 * 4 = 8 characters. This check keeps the reads in the loop
  // below inside the text; characters beyond those needed are ignored.
  if ((text.size() - 1) < (length + 2) / 3 * 4) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  for (std::size_t at = 1; out.size() < length; at += 4) {
    const std::uint32_t group =
        sixBits(text[at]) << 18 | sixBits(text[at + 1]) << 12 | sixBits(text[at + 2]) << 6 | sixBits(text[at + 3]);
    // The last group may be only partly used: with a length of 4, the first group gives three
    // bytes and the second gives one, its other bits being padding.
    for (int shift = 16; shift >= 0 && out.size() < length; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(group >> shift));
    }
  }
  return out;
}

// The length must fit in six bits, so a line can hold at most 63 bytes; sendReadBlock() passes no
// more than 45.
std::string uuencode(const std::vector<std::uint8_t> &bytes) {
  std::string line(1, static_cast<char>(0x20 + bytes.size()));
  const auto character = [](std::uint32_t six) { return six == 0 ? '`' : static_cast<char>(0x20 + six); };
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      // Bytes missing from the last group count as zero, so four characters always go out and the
      // length character tells the reader what to drop.
      group = group << 8 | (at + k < bytes.size() ? bytes[at + k] : 0U);
    }
    for (int shift = 18; shift >= 0; shift -= 6) {
      line += character((group >> shift) & 0x3F);
    }
  }
  return line;
}

const char *statusName(unsigned status) {
  // Indexed by the status code itself, 0 to 18, so the order of the names must follow the numbers.
  static constexpr const char *kNames[] = {
      "CMD_SUCCESS",         "INVALID_COMMAND",
      "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
      "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
      "COUNT_ERROR",         "INVALID_SECTOR",
      "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
      "COMPARE_ERROR",       "BUSY",
      "PARAM_ERROR",         "ADDR_ERROR",
      "ADDR_NOT_MAPPED",     "CMD_LOCKED",
      "INVALID_CODE",        "INVALID_BAUD_RATE",
      "INVALID_STOP_BIT",
  };
  return status < std::size(kNames) ? kNames[status] : "?";
}

// Sectors as ranges: "sector 3", "sectors 0-3, 7".
std::string sectorList(const std::vector<bool> &sectors) {
  std::string out;
  bool several = false;
  for (std::size_t s = 0; s < sectors.size(); ++s) {
    // Only the first sector of a run goes on; the later ones were already covered when the run was
    // printed.
    if (!sectors[s] || (s > 0 && sectors[s - 1])) {
      continue;
    }
    std::size_t last = s;
    while (last + 1 < sectors.size() && sectors[last + 1]) {
      ++last;
    }
    // Plural as soon as there is a second run or a run longer than one sector.
    several = several || !out.empty() || last > s;
    out += fmt::format("{}{}", out.empty() ? "" : ", ", s);
    if (last > s) {
      out += fmt::format("-{}", last);
    }
  }
  return (several ? "sectors " : "sector ") + out;
}

}  // namespace

std::optional<unsigned> IspBootLoader::flashSector(std::uint32_t address) const {
  return board_.layout().flashSectors.sectorAt(address - board_.layout().memories.flash.base);
}

std::uint32_t IspBootLoader::sectorStart(unsigned sector) const {
  return board_.layout().memories.flash.base + board_.layout().flashSectors.start(sector);
}

std::uint32_t IspBootLoader::sectorSize(unsigned sector) const {
  return board_.layout().flashSectors.size(sector);
}

// prepared_ and session_ are sized from sectors_, so sectors_ has to be declared before them in
// the class: members are initialised in declaration order.
IspBootLoader::IspBootLoader(Board &board)
    : board_(board), sectors_(board.layout().flashSectors.count()), prepared_(sectors_, false), session_(sectors_) {}

// Returns all that is to be sent back for these bytes. Lines may arrive split over several calls,
// since the unfinished one waits in pending_.
std::string IspBootLoader::receive(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    if (go_) {
      break;  // the user code has the UART now
    }
    session_.heard = true;
    if (state_ == State::sync) {
      // Until the host's `?` (the part measures the baud rate on it),
      // anything else is noise.
      if (c == '?') {
        out += "Synchronized\r\n";
        state_ = State::syncLine;
      }
      continue;
    }
    if (state_ == State::command && pending_.empty() && c == '?') {
      // No command starts so: a new host synchronising, on a boot loader
      // it finds past the synchronisation (it came before the last one's
      // close was seen).
      restart();
      out += "Synchronized\r\n";
      state_ = State::syncLine;
      continue;
    }
    // The echo goes out before the line is acted on, so it precedes the answer, and the line that
    // turns the echo off is itself still echoed.
    if (echo_) {
      out += c;
    }
    if (c == '\n') {
      std::string text = std::move(pending_);
      pending_.clear();
      // Lines end at the newline; a carriage return before it is optional.
      if (!text.empty() && text.back() == '\r') {
        text.pop_back();
      }
      line(text, out);
    } else if (pending_.size() < 256) {
      // Only the first 256 characters of a line are kept. The rest are dropped, though still
      // echoed, and the shortened line is handled as usual.
      pending_ += c;
    }
  }
  return out;
}

void IspBootLoader::line(const std::string &text, std::string &out) {
  switch (state_) {
    // receive() handles this state byte by byte, so no line gets here in it.
    case State::sync:
      break;
    case State::syncLine:
      if (text == "Synchronized") {
        out += "OK\r\n";
        state_ = State::frequency;
      } else {
        state_ = State::sync;  // the host starts again with `?`
      }
      break;
    case State::frequency: {
      std::istringstream in(text);
      const auto kHz = numbers(in);
      // Exactly one positive number is wanted. It is checked but not stored.
      if (kHz && kHz->size() == 1 && (*kHz)[0] > 0) {
        out += "OK\r\n";
        state_ = State::command;
      } else {
        state_ = State::sync;
      }
      break;
    }
    case State::command:
      command(text, out);
      break;
    case State::writeData:
      writeDataLine(text, out);
      break;
    case State::readData:
      readDataLine(text, out);
      break;
  }
}

void IspBootLoader::answered(const std::string &text, unsigned status) {
  // Only the latest answer counts: a success wipes an earlier failure, so endSession() blames a
  // command only if it was the last one answered.
  session_.failure =
      status == kSuccess ? std::string() : fmt::format("`{}` was answered {} ({})", text, status, statusName(status));
}

void IspBootLoader::command(const std::string &text, std::string &out) {
  std::istringstream in(text);
  std::string name;
  in >> name;
  // A blank line gets no answer and leaves the last failure as it was.
  if (name.empty()) {
    return;
  }
  // `G` takes a letter after the address; the others take numbers.
  std::string mode;
  std::optional<std::vector<std::uint32_t>> args;
  if (name == "G") {
    std::string address;
    in >> address >> mode;
    // With no address given this stream is empty and yields no numbers, which the count check
    // under `G` then refuses.
    std::istringstream addressIn(address);
    args = numbers(addressIn);
  } else {
    args = numbers(in);
  }
  // Sends the status on a line of its own, then the data if there is some, and records the outcome
  // for the session report.
  const auto reply = [this, &out, &text](unsigned status, const std::string &data = {}) {
    out += fmt::format("{}\r\n{}", status, data);
    answered(text, status);
  };
  if (name.size() != 1) {
    reply(kInvalidCommand);
    return;
  }
  // Tested before the letter is looked up, so an unknown one-letter command with a malformed
  // number is answered as a parameter error.
  if (!args) {
    reply(kParamError);
    return;
  }
  const std::vector<std::uint32_t> &a = *args;
  const auto count = [&a](std::size_t n) { return a.size() == n; };
  switch (name[0]) {
    case 'U':
      if (!count(1)) {
        reply(kParamError);
      } else if (a[0] != kUnlockCode) {
        reply(kInvalidCode);
      } else {
        // Holds until restart(); `W`, `G`, `E` and `C` are refused without it.
        unlocked_ = true;
        reply(kSuccess);
      }
      return;
    case 'A':
      if (!count(1) || a[0] > 1) {
        reply(kParamError);
      } else {
        echo_ = a[0] == 1;
        reply(kSuccess);
      }
      return;
    case 'B':
      // Checked as the part checks them; a pseudo-terminal has no baud
      // rate to change.
      if (!count(2)) {
        reply(kParamError);
      } else if (std::find(std::begin(kBaudRates), std::end(kBaudRates), a[0]) == std::end(kBaudRates)) {
        reply(kInvalidBaudRate);
      } else if (a[1] != 1 && a[1] != 2) {
        reply(kInvalidStopBit);
      } else {
        reply(kSuccess);
      }
      return;
    case 'K':
      // The manual gives the version as major.minor but not the order of
      // the two lines; the major number goes first (lpc21isp prints the
      // lines in the order they come).
      reply(count(0) ? kSuccess : kParamError,
            count(0) ? fmt::format("{}\r\n{}\r\n", kBootCodeMajor, kBootCodeMinor) : "");
      return;
    case 'J':
      reply(count(0) ? kSuccess : kParamError, count(0) ? fmt::format("{}\r\n", board_.layout().partId) : "");
      return;
    case 'P':
      reply(prepare(a));
      return;
    case 'E':
      reply(erase(a));
      return;
    case 'C':
      reply(copy(a));
      return;
    case 'M': {
      std::string data;
      const unsigned status = compare(a, data);
      reply(status, data);
      return;
    }
    case 'I': {
      std::string data;
      const unsigned status = blankCheck(a, data);
      reply(status, data);
      return;
    }
    case 'W': {
      if (!count(2)) {
        reply(kParamError);
      } else if (!unlocked_) {
        reply(kCmdLocked);
      } else if (a[0] % 4 != 0) {
        reply(kAddrError);
      } else if (a[0] < kRamForWrites || !board_.cpu().memories().ram.contains(a[0], a[1])) {
        // RAM below kRamForWrites is refused even though it is mapped.
        reply(kAddrNotMapped);
      } else if (a[1] % 4 != 0) {
        reply(kCountError);
      } else {
        reply(kSuccess);
        writeAddress_ = a[0];
        writeRemaining_ = a[1];
        block_.clear();
        blockLines_ = 0;
        // A write of zero bytes succeeds at once and has no data phase; otherwise the lines that
        // follow are data, not commands.
        state_ = writeRemaining_ > 0 ? State::writeData : State::command;
        session_.transfer = text;
      }
      return;
    }
    case 'R': {
      if (!count(2)) {
        reply(kParamError);
      } else if (a[0] % 4 != 0) {
        reply(kAddrError);
      } else if (a[1] % 4 != 0) {
        reply(kCountError);
      } else if (!board_.cpu().isMemory(a[0], a[1])) {
        reply(kAddrNotMapped);
      } else {
        // The status has to go out before sendReadBlock() appends the first data lines to the same
        // output.
        reply(kSuccess);
        readAddress_ = a[0];
        readRemaining_ = a[1];
        session_.transfer = text;
        if (readRemaining_ > 0) {
          state_ = State::readData;
          sendReadBlock(out);
        }
      }
      return;
    }
    case 'G': {
      if (!count(1) || (mode != "A" && mode != "T")) {
        reply(kParamError);
      } else if (!unlocked_) {
        reply(kCmdLocked);
      } else if ((mode == "A" && a[0] % 4 != 0) || a[0] % 2 != 0) {
        // ARM code must start on a multiple of 4, Thumb code on a multiple of 2: an address ending
        // in 2 passes with `T` but not with `A`.
        reply(kAddrError);
      } else if (!board_.cpu().isMemory(a[0], 4)) {
        reply(kAddrNotMapped);
      } else {
        reply(kSuccess);
        // From here receive() takes no more bytes, not even those left in the same call.
        go_ = Go{a[0], mode == "T"};
      }
      return;
    }
    default:
      reply(kInvalidCommand);
      return;
  }
}

// Takes data lines until a block is full or the write is complete, then reads the next line as the
// block's checksum. A write of 1000 bytes in lines of 45 is a block of 900 and its sum, then three
// lines with the last 100 and their sum.
void IspBootLoader::writeDataLine(const std::string &text, std::string &out) {
  const std::uint32_t inBlock = static_cast<std::uint32_t>(block_.size());
  const bool checksumDue = blockLines_ == kLinesPerBlock || inBlock >= writeRemaining_;
  if (!checksumDue) {
    const auto bytes = uudecode(text);
    if (bytes) {
      block_.insert(block_.end(), bytes->begin(), bytes->end());
    }
    // A line that cannot be decoded adds no bytes but still counts, so the checksum of a full
    // block is looked for in the right place.
    ++blockLines_;
    return;
  }
  // The decimal sum of the block's bytes.
  std::uint32_t sum = 0;
  for (const std::uint8_t b : block_) {
    sum += b;
  }
  std::istringstream in(text);
  const auto given = numbers(in);
  ++checksums_;
  // The count runs on across blocks and writes, so resendAt_ names one checksum line that is
  // refused even when it is right.
  const bool forcedResend = checksums_ == resendAt_;
  // The size test keeps the subtraction from writeRemaining_ below from wrapping: with 4 bytes
  // due, a line may decode to 6.
  if (!given || given->size() != 1 || (*given)[0] != sum || forcedResend || block_.size() > writeRemaining_) {
    out += "RESEND\r\n";
    ++resent_;
    ++session_.resent;
    // Nothing of a refused block has reached memory and writeAddress_ has not moved, so the host
    // sends the whole block again.
    block_.clear();
    blockLines_ = 0;
    return;
  }
  out += "OK\r\n";
  board_.writeBytes(writeAddress_, block_);
  writeAddress_ += static_cast<std::uint32_t>(block_.size());
  writeRemaining_ -= static_cast<std::uint32_t>(block_.size());
  block_.clear();
  blockLines_ = 0;
  if (writeRemaining_ == 0) {
    state_ = State::command;
  }
}

// The host takes each block of 20 lines (or fewer, at the end) and its sum
// with OK, or asks for it again with RESEND. Any other line ends the read
// and is taken as the host's next command.
void IspBootLoader::sendReadBlock(std::string &out) {
  // A read of 1000 bytes goes out as 900, then 100.
  const std::uint32_t n = std::min<std::uint32_t>(readRemaining_, kLinesPerBlock * kBytesPerLine);
  const std::vector<std::uint8_t> bytes = board_.readBytes(readAddress_, n);
  // At most 900 * 255 = 229500, far from overflowing.
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kBytesPerLine) {
    const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + kBytesPerLine));
    const std::vector<std::uint8_t> chunk(bytes.begin() + static_cast<std::ptrdiff_t>(at), end);
    out += uuencode(chunk) + "\r\n";
    for (const std::uint8_t b : chunk) {
      sum += b;
    }
  }
  out += fmt::format("{}\r\n", sum);
  // The address moves on only when the host answers OK, so a RESEND sends the same bytes again.
  readBlockBytes_ = n;
}

void IspBootLoader::readDataLine(const std::string &text, std::string &out) {
  if (text == "RESEND") {
    sendReadBlock(out);
    return;
  }
  if (text != "OK") {
    // Set before the command runs, because a `W` or `R` among them moves on to its own data state,
    // which setting it afterwards would undo.
    state_ = State::command;
    command(text, out);
    return;
  }
  readAddress_ += readBlockBytes_;
  readRemaining_ -= readBlockBytes_;
  if (readRemaining_ > 0) {
    sendReadBlock(out);
  } else {
    state_ = State::command;
  }
}

// Describes the session in one line, such as "ISP host 1: erased sectors 0-3, wrote 4096 bytes to
// sector 0; closed the port", and then resets for the next host.
std::string IspBootLoader::endSession(bool closed) {
  ++sessions_;
  std::vector<std::string> did;
  if (std::find(session_.erased.begin(), session_.erased.end(), true) != session_.erased.end()) {
    did.push_back("erased " + sectorList(session_.erased));
  }
  if (session_.bytesWritten > 0) {
    did.push_back(fmt::format("wrote {} bytes to {}", session_.bytesWritten, sectorList(session_.written)));
  }
  std::string end;
  // The order of these tests decides the ending told: started code comes before all else, then a
  // port still open, then how far the protocol had got, and only then a failed command.
  if (go_) {
    end = fmt::format("started the code at 0x{:08X} ({})", go_->address, go_->thumb ? "Thumb" : "ARM");
  } else if (!closed) {
    end = "still connected";
  } else if (state_ == State::sync || state_ == State::syncLine || state_ == State::frequency) {
    end = "closed the port before synchronising";
  } else if (state_ == State::writeData || state_ == State::readData) {
    end = fmt::format("closed the port in the middle of `{}`", session_.transfer);
    if (session_.resent > 0) {
      end += fmt::format(" ({} {} answered RESEND)", session_.resent, session_.resent == 1 ? "block" : "blocks");
    }
  } else if (!session_.failure.empty()) {
    end = "gave up after " + session_.failure;
  } else {
    end = "closed the port";
  }
  std::string report = fmt::format("ISP host {}: {}", sessions_, did.empty() ? "programmed nothing" : did[0]);
  for (std::size_t i = 1; i < did.size(); ++i) {
    report += ", " + did[i];
  }
  report += "; " + end;

  // Only after the report is built, since this clears the state it was read from.
  restart();
  session_ = Session{sectors_};
  return report;
}

// Leaves session_ alone, because receive() also calls this in mid-session and the work done so far
// must still reach the report. The fields of a write or read need no reset: `W` and `R` set them
// when they start.
void IspBootLoader::restart() {
  state_ = State::sync;
  pending_.clear();
  echo_ = true;
  unlocked_ = false;
  prepared_.assign(sectors_, false);
}

// Needs no unlock. Marks add up over several calls and last until an erase or copy uses them or
// restart() clears them.
unsigned IspBootLoader::prepare(const std::vector<std::uint32_t> &a) {
  if (a.size() != 2) {
    return kParamError;
  }
  // Both ends are included, so one sector is named by giving it twice.
  if (a[0] >= sectors_ || a[1] >= sectors_ || a[0] > a[1]) {
    return kInvalidSector;
  }
  for (std::uint32_t s = a[0]; s <= a[1]; ++s) {
    prepared_[s] = true;
  }
  return kSuccess;
}

unsigned IspBootLoader::erase(const std::vector<std::uint32_t> &a) {
  if (a.size() != 2) {
    return kParamError;
  }
  if (!unlocked_) {
    return kCmdLocked;
  }
  if (a[0] >= sectors_ || a[1] >= sectors_ || a[0] > a[1]) {
    return kInvalidSector;
  }
  // All sectors are checked before the first is erased, so a refusal leaves the flash and the
  // marks untouched.
  for (std::uint32_t s = a[0]; s <= a[1]; ++s) {
    if (!prepared_[s]) {
      return kSectorNotPrepared;
    }
  }
  for (std::uint32_t s = a[0]; s <= a[1]; ++s) {
    board_.writeBytes(sectorStart(s), std::vector<std::uint8_t>(sectorSize(s), 0xFF));
    prepared_[s] = false;  // a prepare is used up
    session_.erased[s] = true;
  }
  return kSuccess;
}

// Programming can only clear bits: the flash becomes the AND of what it
// held and the data. Where that is not the data, the sector was not blank.
unsigned IspBootLoader::copy(const std::vector<std::uint32_t> &a) {
  if (a.size() != 3) {
    return kParamError;
  }
  if (!unlocked_) {
    return kCmdLocked;
  }
  const std::uint32_t flash = a[0];
  const std::uint32_t ram = a[1];
  const std::uint32_t n = a[2];
  if (flash % 256 != 0) {
    return kDstAddrError;
  }
  if (ram % 4 != 0) {
    return kSrcAddrError;
  }
  if (n != 256 && n != 512 && n != 1024 && n != 4096) {
    return kCountError;
  }
  const auto first = flashSector(flash);
  // The last byte, not the one after it: 4096 bytes from the start of a 4096-byte sector stay
  // within that sector and need no prepare of the next.
  const auto last = flashSector(flash + n - 1);
  if (!first || !last) {
    return kDstAddrNotMapped;
  }
  if (!board_.cpu().memories().ram.contains(ram, n)) {
    return kSrcAddrNotMapped;
  }
  for (unsigned s = *first; s <= *last; ++s) {
    if (!prepared_[s]) {
      return kSectorNotPrepared;
    }
  }
  const std::vector<std::uint8_t> data = board_.readBytes(ram, n);
  std::vector<std::uint8_t> cells = board_.readBytes(flash, n);
  bool blank = true;
  for (std::size_t i = 0; i < n; ++i) {
    // A cell holding 0xF0 given 0x3C becomes 0x30, which is not the data, so the sector counts as
    // not blank. Copying the same data twice passes, as the AND changes nothing.
    cells[i] &= data[i];
    blank = blank && cells[i] == data[i];
  }
  // The cells are written and the prepare is used up even when the answer will be that the sector
  // was not blank; only a clean copy enters the session's totals.
  board_.writeBytes(flash, cells);
  for (unsigned s = *first; s <= *last; ++s) {
    prepared_[s] = false;
  }
  if (!blank) {
    return kSectorNotBlank;
  }
  programmed_ = true;
  session_.bytesWritten += n;
  for (unsigned s = *first; s <= *last; ++s) {
    session_.written[s] = true;
  }
  return kSuccess;
}

// Compares two memory ranges without needing an unlock. On a mismatch `data` gets the offset of
// the first differing byte from the start of the ranges: 2 if the third byte differs.
unsigned IspBootLoader::compare(const std::vector<std::uint32_t> &a, std::string &data) {
  if (a.size() != 3) {
    return kParamError;
  }
  if (a[0] % 4 != 0) {
    return kDstAddrError;
  }
  if (a[1] % 4 != 0) {
    return kSrcAddrError;
  }
  if (a[2] % 4 != 0) {
    return kCountError;
  }
  if (!board_.cpu().isMemory(a[0], a[2])) {
    return kDstAddrNotMapped;
  }
  if (!board_.cpu().isMemory(a[1], a[2])) {
    return kSrcAddrNotMapped;
  }
  const std::vector<std::uint8_t> x = board_.readBytes(a[0], a[2]);
  const std::vector<std::uint8_t> y = board_.readBytes(a[1], a[2]);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] != y[i]) {
      data = fmt::format("{}\r\n", i);
      return kCompareError;
    }
  }
  return kSuccess;
}

// Stops at the first word that is not all ones and reports its full address and its value, both in
// decimal. Needs neither unlock nor prepare.
unsigned IspBootLoader::blankCheck(const std::vector<std::uint32_t> &a, std::string &data) {
  if (a.size() != 2) {
    return kParamError;
  }
  if (a[0] >= sectors_ || a[1] >= sectors_ || a[0] > a[1]) {
    return kInvalidSector;
  }
  for (std::uint32_t s = a[0]; s <= a[1]; ++s) {
    const std::vector<std::uint8_t> bytes = board_.readBytes(sectorStart(s), sectorSize(s));
    // Steps by whole words, so sector sizes must be multiples of 4 for the reads below to stay in
    // range.
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      std::uint32_t word = 0;
      // Builds the word from its highest byte down, as memory is little-endian: FF FF FE FF reads
      // as 0xFFFEFFFF.
      for (int k = 3; k >= 0; --k) {
        word = word << 8 | bytes[i + static_cast<std::size_t>(k)];
      }
      if (word != 0xFFFFFFFFU) {
        data = fmt::format("{}\r\n{}\r\n", sectorStart(s) + i, word);
        return kSectorNotBlank;
      }
    }
  }
  return kSuccess;
}

}  // namespace sim
