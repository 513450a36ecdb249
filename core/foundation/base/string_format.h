// printf-style formatting into std::string, joining and prefix tests shared by the whole core.
#ifndef QV_CORE_FOUNDATION_BASE_STRING_FORMAT_H_
#define QV_CORE_FOUNDATION_BASE_STRING_FORMAT_H_

#include <stdarg.h>

#include <string>

namespace qv {

// Replaces *out with the formatted text and returns its length. Should the formatter itself
// fail (a negative length), *out is emptied and -1 returned.
int StringFormat(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int StringFormatV(std::string* out, const char* fmt, va_list args)
    __attribute__((format(printf, 2, 0)));

// Appends the formatted text to *out and returns the length of the appended part; on a formatter
// failure *out keeps its old content and -1 is returned.
int StringAppendFormat(std::string* out, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Appends count strings of values to *out, separator before every element but the first.
// A count of 0 or less appends nothing. Returns 0.
int StringImplode(std::string* out, const char* const* values, int count, const char* separator);

// True when str begins with prefix; an empty prefix always matches. Two null pointers match, a
// single null pointer does not.
bool StringStartsWith(const char* str, const char* prefix);

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_BASE_STRING_FORMAT_H_
