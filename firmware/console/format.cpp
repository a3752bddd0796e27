#include "console/format.h"

#include <cstdarg>

#include "console/uart0.h"

namespace console {

namespace {
constexpr char lineFeed = '\n';
constexpr char carriageReturn = '\r';
constexpr unsigned int maxDigits = 10;  // 4294967295
}  // namespace

void printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  unsigned int pos = 0;
  while (format[pos] != '\0') {
    const char current = format[pos];
    if (current == '%') {
      const char conversion = format[pos + 1];
      if (conversion == '\0') {
        break;  // a lone percent sign at the end is dropped
      }
      switch (conversion) {
        case 'c':
          U0Write(static_cast<char>(va_arg(args, int)));
          break;
        case 'd':
        case 'i':
          SWInt(va_arg(args, int));
          break;
        case 'u':
          SWUInt(va_arg(args, unsigned int));
          break;
        case 's':
          SWString(va_arg(args, const char *));
          break;
        default:
          U0Write(conversion);  // "%%" and anything unknown: the character itself
          break;
      }
      pos += 2;
    } else if (current == lineFeed) {
      U0Write(carriageReturn);
      U0Write(lineFeed);
      ++pos;
    } else {
      U0Write(current);
      ++pos;
    }
  }
  va_end(args);
}

void SWString(const char *string) {
  for (unsigned int pos = 0; string[pos] != '\0'; ++pos) {
    U0Write(string[pos]);
  }
}

void SWUInt(unsigned int dataword) {
  char buffer[maxDigits + 1];
  if (dataword == 0) {
    buffer[0] = '0';
    buffer[1] = '\0';
  } else {
    unsigned int count = 0;
    // Ends through the zero test for every 32-bit value; the bound only
    // keeps the index provably inside the buffer.
    while (count < maxDigits) {
      // The remainder from the quotient: the compiler divides by ten with a
      // multiplication, and a `%` beside it would pull in the library's
      // general division for nothing.
      const unsigned int quotient = dataword / 10U;
      buffer[count] = static_cast<char>('0' + (dataword - quotient * 10U));
      dataword = quotient;
      if (dataword == 0) {
        break;
      }
      ++count;
    }
    // count is at most 9 here: a 32-bit value has at most ten digits.
    // cppcheck-suppress arrayIndexOutOfBoundsCond
    buffer[count + 1] = '\0';
    unsigned int len = count;
    const unsigned int halflen = (len + 1) / 2;
    for (count = 0; count < halflen; ++count) {
      const char temp = buffer[count];
      buffer[count] = buffer[len];
      buffer[len] = temp;
      --len;
    }
  }
  SWString(buffer);
}

void SWInt(int num) {
  if (num < 0) {
    U0Write('-');
    // Negate in unsigned arithmetic so that INT_MIN comes out as 2147483648.
    SWUInt(0U - static_cast<unsigned int>(num));
  } else {
    SWUInt(static_cast<unsigned int>(num));
  }
}

}  // namespace console
