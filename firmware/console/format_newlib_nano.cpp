// A footprint baseline, not part of the image: the same console::printf
// interface on newlib-nano's formatter, so that `make bench` can show what
// our own formatter saves. Line feeds in the output become CR LF, as ours
// do for the format (a close enough stand-in for a size comparison).
#include <cstdarg>
#include <cstdio>

#include "console/format.h"
#include "console/uart0.h"

namespace console {

namespace {
constexpr unsigned kLineLength = 128;

void emit(const char *text) {
  for (; *text != '\0'; ++text) {
    if (*text == '\n') {
      U0Write('\r');
    }
    U0Write(*text);
  }
}
}  // namespace

void printf(const char *format, ...) {
  char line[kLineLength];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  emit(line);
}

void SWString(const char *string) {
  printf("%s", string);
}

void SWUInt(unsigned int dataword) {
  printf("%u", dataword);
}

void SWInt(int num) {
  printf("%d", num);
}

}  // namespace console

// The library's heap hook, which its formatter's code refers to but never
// calls here: this image has no heap, so it always fails.
extern "C" void *_sbrk(int /*increment*/) {
  return reinterpret_cast<void *>(-1);  // NOLINT(performance-no-int-to-ptr): sbrk's "no memory"
}
