/*
 * Turns the debugger's byte stream into packets and replies into framed bytes, and converts
 * between binary values and the hex text they carry. Received bytes pass through feed(), a state
 * machine that keeps its place between calls, so a packet may arrive split over several reads.
 * Finished items queue up until next() hands them out in order of arrival. Checksums cover the
 * bytes as they travel: frame() escapes before it sums, and feed() checks a payload that is still
 * escaped.
 */
#include "debug/rsp.h"

#include <fmt/format.h>

namespace sim::rsp {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

std::uint8_t checksum(std::string_view payload) {
  unsigned sum = 0;
  for (const char c : payload) {
    sum += static_cast<unsigned char>(c);
  }
  return static_cast<std::uint8_t>(sum & 0xFFU);
}

// The payload "OK" becomes "$OK#9a", since 0x4f + 0x4b = 0x9a.
std::string frame(std::string_view payload) {
  std::string escaped;
  escaped.reserve(payload.size());
  for (const char c : payload) {
    // These bytes have a meaning of their own in the protocol (`*` marks a repeat count in
    // replies), so each goes out as `}` and the byte XOR 0x20: `}` itself becomes `}]`.
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      escaped += '}';
      escaped += static_cast<char>(c ^ 0x20);
    } else {
      escaped += c;
    }
  }
  return fmt::format("${}#{:02x}", escaped, checksum(escaped));
}

std::string toHex(const std::uint8_t *bytes, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string toHex(std::string_view text) {
  return toHex(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

// Lowest byte first, the target's order in memory: 0x12345678 gives "78563412". parseHex() reads
// the highest digit first, so it does not undo this.
std::string wordToHex(std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return toHex(bytes, 4);
}

// Empty text gives an empty vector; an odd length or a character that is not a hex digit gives
// nullopt.
std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigit(text[i]);
    const int low = hexDigit(text[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

std::optional<std::uint32_t> parseHex(std::string_view text) {
  // Eight digits fill 32 bits, so the shift below cannot lose any; longer text is refused even if
  // it only has leading zeros.
  if (text.empty() || text.size() > 8) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    const int d = hexDigit(c);
    if (d < 0) {
      return std::nullopt;
    }
    value = value << 4 | static_cast<std::uint32_t>(d);
  }
  return value;
}

std::optional<std::vector<std::uint8_t>> unescape(std::string_view data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '}') {
      // A `}` at the very end has no byte to restore.
      if (++i == data.size()) {
        return std::nullopt;
      }
      out.push_back(static_cast<std::uint8_t>(data[i] ^ 0x20));
    } else {
      out.push_back(static_cast<std::uint8_t>(data[i]));
    }
  }
  return out;
}

void Reader::push(Item::Kind kind) {
  ready_.push_back(Item{kind, kind == Item::Kind::packet ? std::move(payload_) : std::string{}});
  // A moved-from string has unspecified contents, so it is cleared before the next packet collects
  // into it.
  payload_.clear();
  tooLong_ = false;
}

void Reader::feed(std::string_view bytes) {
  for (const char c : bytes) {
    switch (state_) {
      case State::idle:
        if (c == '$') {
          state_ = State::payload;
        } else if (c == '\x03') {
          push(Item::Kind::interrupt);
        } else if (c == '+') {
          push(Item::Kind::ack);
        } else if (c == '-') {
          push(Item::Kind::nak);
        }  // anything else between packets is line noise
        break;
      case State::payload:
        if (c == '#') {
          state_ = State::checksumHigh;
        } else if (c == '$') {
          push(Item::Kind::malformed);  // and this `$` starts the next one
        } else if (payload_.size() < kMaxPayload) {
          payload_ += c;
        } else {
          // The excess is dropped but scanning goes on to the `#`, so the rest of the packet is
          // not taken for new input.
          tooLong_ = true;
        }
        break;
      case State::checksumHigh:
        checksumHigh_ = hexDigit(c);
        state_ = checksumHigh_ < 0 ? State::idle : State::checksumLow;
        if (checksumHigh_ < 0) {
          push(Item::Kind::malformed);
        }
        break;
      case State::checksumLow: {
        const int low = hexDigit(c);
        state_ = State::idle;
        if (low < 0) {
          // Tested before the checksum, which a cut-off payload could not be expected to match.
          push(Item::Kind::malformed);
        } else if (tooLong_) {
          push(Item::Kind::oversized);
        } else {
          push(checksum(payload_) == (checksumHigh_ << 4 | low) ? Item::Kind::packet : Item::Kind::badChecksum);
        }
        break;
      }
    }
  }
}

// Removes the first interrupt still queued, so that one sent ahead of a resume packet stops that
// run. Items before readyFront_ were already handed out and are not searched.
bool Reader::takeInterrupt() {
  for (std::size_t i = readyFront_; i < ready_.size(); ++i) {
    if (ready_[i].kind == Item::Kind::interrupt) {
      ready_.erase(ready_.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

std::optional<Reader::Item> Reader::next() {
  // The queue is emptied only once it is used up; until then an index moves along it, which spares
  // erasing from the front.
  if (readyFront_ == ready_.size()) {
    ready_.clear();
    readyFront_ = 0;
    return std::nullopt;
  }
  return std::move(ready_[readyFront_++]);
}

}  // namespace sim::rsp
