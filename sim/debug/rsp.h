// The framing of the GDB remote serial protocol: packets `$payload#cs`
// (cs the sum of the payload's bytes modulo 256, two hex digits), the
// acknowledgements `+` and `-`, and the interrupt byte 0x03; and the hex
// and binary encodings packets carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::rsp {

// The longest payload taken; what we say in qSupported.
constexpr std::size_t kMaxPayload = 16384;

std::uint8_t checksum(std::string_view payload);
// A whole packet, with `#`, `$`, `}` and `*` escaped as the protocol says.
std::string frame(std::string_view payload);

std::string toHex(const std::uint8_t *bytes, std::size_t length);
std::string toHex(std::string_view text);
// Little-endian, as the core stores a word.
std::string wordToHex(std::uint32_t value);
// Pairs of hex digits; none if the text is not that.
std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text);
// A number in hex digits (1 to 8 of them); none otherwise.
std::optional<std::uint32_t> parseHex(std::string_view text);
// The binary data of an X packet: `}` escapes the next byte (xor 0x20).
std::optional<std::vector<std::uint8_t>> unescape(std::string_view data);

// Splits the bytes a debugger sends into what they mean.
class Reader {
 public:
  struct Item {
    enum class Kind {
      packet,       // a whole packet with the right checksum
      badChecksum,  // a whole packet with the wrong one
      malformed,    // a packet cut short (a new `$`, or no checksum digits)
      oversized,    // a packet longer than kMaxPayload
      interrupt,    // 0x03
      ack,
      nak
    };
    Kind kind;
    std::string payload;
  };

  void feed(std::string_view bytes);
  std::optional<Item> next();
  // Takes out an interrupt byte that came behind the packets read so far.
  bool takeInterrupt();

 private:
  enum class State { idle, payload, checksumHigh, checksumLow };
  void push(Item::Kind kind);

  State state_ = State::idle;
  std::string payload_;
  bool tooLong_ = false;
  int checksumHigh_ = 0;
  std::vector<Item> ready_;
  std::size_t readyFront_ = 0;
};

}  // namespace sim::rsp
