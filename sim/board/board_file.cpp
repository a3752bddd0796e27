/*
 * Reads a board description in TOML over a copy of the built-in board, and prints a layout back in
 * the same form. Loading checks the path and reads it up to a bound, parses the text, then goes
 * down table by table, refusing unknown keys before it takes any value; the first thing wrong
 * throws BoardFileError. Reader carries the path so that messages can name file and line.
 * parseDevice turns one device table into an entry by itself, while loadBoardFile checks what
 * concerns several devices, their addresses. Pins are text in the file and bits in the layout.
 */
#include "board/board_file.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "models/eeprom_24xx.h"

namespace sim {

namespace {

// The oscillator range the board file takes (the part's, with an external
// clock).
constexpr std::int64_t kMinCrystalHz = 1'000'000;
constexpr std::int64_t kMaxCrystalHz = 30'000'000;
constexpr double kMaxWriteCycleMs = 1000.0;
// Shared by parsePins and pinsText, so that what one prints has the length the other demands.
constexpr std::size_t kPinCount = 3;
// Far above any board file: a bound on what a wrong file costs to read.
constexpr std::size_t kMaxBoardFileSize = 1U << 20;

class Reader {
 public:
  explicit Reader(std::string path) : path_(std::move(path)) {}

  // Must not return: callers use a pointer or optional right after the test that led here, without
  // testing it again.
  [[noreturn]] void fail(const toml::source_region &where, const std::string &what) const {
    throw BoardFileError(fmt::format("{}:{}: {}", path_, where.begin.line, what));
  }
  std::string at(const toml::source_region &where) const { return fmt::format("{}:{}", path_, where.begin.line); }

  // Every key of `table` must be one of `known`.
  void onlyKeys(const toml::table &table, std::initializer_list<const char *> known, const std::string &where) const {
    // A toml++ table keeps its keys sorted, so of several unknown keys the first in that order is
    // reported, not the one highest in the file.
    for (const auto &[key, node] : table) {
      bool ok = false;
      for (const char *k : known) {
        ok = ok || key.str() == k;
      }
      if (!ok) {
        std::string list;
        for (const char *k : known) {
          list += list.empty() ? k : fmt::format(", {}", k);
        }
        fail(key.source(), fmt::format("unknown key '{}' in {} (known: {})", key.str(), where, list));
      }
    }
  }

  // The result refers into the parsed tree and is valid only as long as the root table lives.
  const toml::table &table(const toml::node &node, const std::string &name) const {
    if (!node.is_table()) {
      fail(node.source(), fmt::format("{} must be a table", name));
    }
    return *node.as_table();
  }

  std::string path_;
};

// The leftmost character ends up in the highest bit: "011" goes through 0, 1 and 3, so A2 is bit 2
// and A0 is bit 0. A value that is not a string is refused like one of the wrong length.
std::uint8_t parsePins(const Reader &r, const toml::node &node) {
  const std::optional<std::string> text = node.value<std::string>();
  if (!text || text->size() != kPinCount || text->find_first_not_of("01") != std::string::npos) {
    r.fail(node.source(), "pins must be a string of three 0s and 1s, A2 A1 A0 as wired (\"000\")");
  }
  std::uint8_t pins = 0;
  for (const char c : *text) {
    pins = static_cast<std::uint8_t>((pins << 1) | (c == '1' ? 1U : 0U));
  }
  return pins;
}

// A TOML basic string: quoted, with quotes, backslashes and control
// characters escaped.
std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    // Unsigned before the comparison: where char is signed, the bytes of a UTF-8 character would
    // be negative, pass for control characters and be escaped one by one. As it is they go out
    // unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\u{:04X}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Goes from bit 2 down to bit 0, the order parsePins reads: 3 gives "011". Higher bits are not
// printed.
std::string pinsText(std::uint8_t pins) {
  std::string text;
  for (int bit = static_cast<int>(kPinCount) - 1; bit >= 0; --bit) {
    text += ((pins >> bit) & 1U) != 0 ? '1' : '0';
  }
  return text;
}

// The part is settled first, because the default pins, and whether a pins key may be there at all,
// depend on it.
I2cDeviceEntry parseDevice(const Reader &r, const toml::table &device, const std::filesystem::path &folder) {
  r.onlyKeys(device, {"part", "pins", "file", "write_cycle_ms"}, "[[i2c0.devices]]");
  I2cDeviceEntry wired;
  const toml::node *part = device.get("part");
  if (part == nullptr) {
    r.fail(device.source(), "an I2C device needs its part (part = \"24LC64\")");
  }
  const std::optional<std::string> marking = part->value<std::string>();
  // Null for a name that is not in the table and for a value that is not a string; the message
  // below tells the two apart.
  const EepromPart *row = marking ? findEepromPart(*marking) : nullptr;
  if (row == nullptr) {
    std::string known;
    for (const EepromPart &p : eepromParts()) {
      known += known.empty() ? p.family : fmt::format(", {}", p.family);
    }
    r.fail(part->source(), fmt::format("unknown part {} (24AA, 24LC or 24FC and the number of a part: {})",
                                       marking ? "'" + *marking + "'" : std::string("(not a string)"), known));
  }
  wired.part = *marking;
  // Stands when the table has no pins key. It comes from the part, since some parts do not accept
  // every wiring.
  wired.pins = row->defaultPins();
  if (const toml::node *pins = device.get("pins")) {
    if (!row->hasAddressPins()) {
      r.fail(pins->source(), fmt::format("a {} has no address pins: leave pins out", *marking));
    }
    wired.pins = parsePins(r, *pins);
    if (!row->acceptsPins(wired.pins)) {
      r.fail(pins->source(), fmt::format("a {} cannot be wired with pins \"{}\": its A2 must be tied high", *marking,
                                         pinsText(wired.pins)));
    }
  }
  if (const toml::node *file = device.get("file")) {
    const std::optional<std::string> name = file->value<std::string>();
    if (!name || name->empty()) {
      r.fail(file->source(), "file must be a file name");
    }
    // Made absolute, so that the board printed and read back from another
    // folder names the same file.
    std::error_code ec;
    // An absolute name replaces the folder, and a board file given without a folder leaves the
    // name relative to the current one. From /w, "../e.bin" in boards/a.toml becomes /w/e.bin.
    // With the error code a failure does not throw; the joined path is then kept as it is.
    const std::filesystem::path p = std::filesystem::absolute(folder / *name, ec);
    wired.file = ec ? (folder / *name).string() : p.lexically_normal().string();
    // Kept as text, because the parsed tree is gone once loadBoardFile returns.
    wired.origin = r.at(file->source());
  }
  if (const toml::node *cycle = device.get("write_cycle_ms")) {
    // Takes 5 as well as 5.0, but not "5" in quotes.
    const std::optional<double> ms = cycle->is_number() ? cycle->value<double>() : std::nullopt;
    // Written as a negated >= so that TOML's nan is refused too: it would pass a test for < 0. The
    // upper bound stops inf, and 0 is allowed.
    if (!ms || !(*ms >= 0) || *ms > kMaxWriteCycleMs) {
      r.fail(cycle->source(),
             fmt::format("write_cycle_ms must be a number of milliseconds from 0 to {}", kMaxWriteCycleMs));
    }
    // Rounded, since many decimal fractions have no exact double and truncation could lose a
    // picosecond.
    wired.writeCycle = static_cast<Picoseconds>(std::llround(*ms * static_cast<double>(kPsPerMs)));
  }
  return wired;
}

}  // namespace

BoardLayout loadBoardFile(const std::string &path) {
  std::error_code ec;
  // With the error code a missing path does not throw. It passes both tests below and is reported
  // when the open fails.
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (std::filesystem::is_directory(status)) {
    throw BoardFileError(fmt::format("{}: a directory, not a board file", path));
  }
  // A FIFO would block the read for ever, and a device such as /dev/zero
  // never ends.
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    throw BoardFileError(fmt::format("{}: not a regular file", path));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw BoardFileError(fmt::format("{}: cannot read the board file", path));
  }
  // Read up to the bound and one byte more: a size from stat would not
  // bound a file of the kernel's, which says 0.
  std::string text(kMaxBoardFileSize + 1, '\0');
  // A file shorter than the buffer sets the end and fail bits, which is the normal case here, so
  // only bad() counts as an error.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) {
    throw BoardFileError(fmt::format("{}: cannot read the board file", path));
  }
  // Cuts the buffer to what was read. A file of exactly 1048576 bytes passes; the one extra byte
  // of a larger one shows that it is over the bound.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxBoardFileSize) {
    throw BoardFileError(
        fmt::format("{}: too large for a board file (more than {} KiB)", path, kMaxBoardFileSize >> 10));
  }
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error &e) {
    throw BoardFileError(fmt::format("{}:{}: {}", path, e.source().begin.line, e.description()));
  }
  const Reader r(path);
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  r.onlyKeys(root, {"board", "i2c0"}, "the board file");

  // A copy, so that the changes below leave the shared built-in board alone.
  BoardLayout layout = lpc2148Board();
  if (const toml::node *board = root.get("board")) {
    const toml::table &t = r.table(*board, "[board]");
    r.onlyKeys(t, {"crystal_hz"}, "[board]");
    if (const toml::node *crystal = t.get("crystal_hz")) {
      // The type is tested first, so 12e6, a float in TOML, is refused although it is a whole
      // number.
      const std::optional<std::int64_t> hz = crystal->is_integer() ? crystal->value<std::int64_t>() : std::nullopt;
      if (!hz || *hz < kMinCrystalHz || *hz > kMaxCrystalHz) {
        r.fail(crystal->source(),
               fmt::format("crystal_hz must be a whole number of hertz from {} to {}", kMinCrystalHz, kMaxCrystalHz));
      }
      layout.crystalHz = static_cast<std::uint64_t>(*hz);
    }
  }
  if (const toml::node *i2c = root.get("i2c0")) {
    const toml::table &t = r.table(*i2c, "[i2c0]");
    r.onlyKeys(t, {"devices"}, "[i2c0]");
    // The table replaces the built-in devices and does not add to them: even an empty [i2c0]
    // leaves the bus without the 24LC64.
    layout.i2cDevices.clear();
    if (const toml::node *devices = t.get("devices")) {
      // toml++ does not count an empty array as an array of tables, so `devices = []` needs its
      // own test to be accepted.
      const bool none = devices->is_array() && devices->as_array()->empty();
      if (!none && !devices->is_array_of_tables()) {
        r.fail(devices->source(), "i2c0.devices must be written as [[i2c0.devices]] tables");
      }
      std::map<std::uint8_t, std::size_t> answeredBy;
      for (const toml::node &node : *devices->as_array()) {
        const toml::table &device = *node.as_table();
        const I2cDeviceEntry wired = parseDevice(r, device, folder);
        // The lookup cannot give null here, as parseDevice has already refused unknown parts.
        for (const std::uint8_t address : findEepromPart(wired.part)->addressBytes(wired.pins)) {
          // emplace keeps the entry already there, so the message can name the line of the earlier
          // device. Two 24LC64 with the same pins end here.
          const auto [it, fresh] = answeredBy.emplace(address, device.source().begin.line);
          if (!fresh) {
            r.fail(device.source(), fmt::format("this {} answers 0x{:02X}, as the device at line {} does", wired.part,
                                                address, it->second));
          }
        }
        layout.i2cDevices.push_back(wired);
      }
    }
  }
  return layout;
}

std::string boardFileText(const BoardLayout &layout) {
  std::string text = fmt::format("[board]\ncrystal_hz = {}\n", layout.crystalHz);
  for (const I2cDeviceEntry &d : layout.i2cDevices) {
    text += fmt::format("\n[[i2c0.devices]]\npart = {}\n", quoted(d.part));
    const EepromPart *part = findEepromPart(d.part);
    // parseDevice refuses a pins key for a part without address pins, so printing one would make
    // the text unreadable to it.
    if (part != nullptr && part->hasAddressPins()) {
      text += fmt::format("pins = \"{}\"\n", pinsText(d.pins));
    }
    if (!d.file.empty()) {
      text += fmt::format("file = {}\n", quoted(d.file));
    }
    // Left out when unset, so that it reads back as unset and not as a number. fmt prints enough
    // digits to give the same double again.
    if (d.writeCycle) {
      text += fmt::format("write_cycle_ms = {}\n", static_cast<double>(*d.writeCycle) / kPsPerMs);
    }
  }
  return text;
}

}  // namespace sim
