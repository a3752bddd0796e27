// The console formatter. It knows %c, %d, %i, %u and %s, nothing else, and
// sends every character straight to U0Write(). A line feed written in the
// format goes out as CR LF; text inserted through a conversion goes out as it
// is.
//
// It lives in its own namespace so that it can never be confused with the C
// library's printf, neither by the linker nor by the compiler's built-in
// rewriting of printf calls.
#pragma once

namespace console {

void printf(const char *format, ...);
void SWString(const char *string);
void SWUInt(unsigned int dataword);
void SWInt(int num);

}  // namespace console
