#include "console/format.h"

#include <cstdarg>

#include "console/uart0.h"

namespace console {

namespace {
constexpr char lineFeed = '\n';
constexpr char carriageReturn = '\r';
constexpr unsigned int maxDigits = 10;  // 4294967295

// n / 10 by shifts and adds (q is n * 0.8 from below, then / 8, then the
// remainder corrects the last unit). This core has no divide instruction,
// and in Thumb state no long multiply to divide by a reciprocal either, so
// `/ 10U` would pull the library's general division into the Thumb image.
unsigned int divideByTen(unsigned int n) {
  unsigned int q = (n >> 1) + (n >> 2);
  q += q >> 4;
  q += q >> 8;
  q += q >> 16;
  q >>= 3;
  const unsigned int r = n - q * 10U;
  return q + (r > 9U ? 1U : 0U);
}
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
  unsigned int count = 0;
  // Least significant digit first. Ends through the zero test for every
  // 32-bit value; the bound only keeps the index provably inside the buffer.
  do {
    // The remainder from the quotient: a `%` beside it would pull in the
    // library's general division for nothing.
    const unsigned int quotient = divideByTen(dataword);
    buffer[count] = static_cast<char>('0' + (dataword - quotient * 10U));
    ++count;
    dataword = quotient;
  } while (dataword != 0 && count < maxDigits);
  buffer[count] = '\0';
  for (unsigned int i = 0; i < count / 2; ++i) {
    const char temp = buffer[i];
    buffer[i] = buffer[count - 1 - i];
    buffer[count - 1 - i] = temp;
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
