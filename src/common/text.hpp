#pragma once
// Unicode text helpers shared by every subsystem: the one UTF-8 decoder of the core, white space
// as the peers define it, and the double-quoted form used in error texts.
#include <cstdint>
#include <string>
#include <string_view>

namespace quornale {

// Decodes the code point at s[i] and advances i past it. Invalid UTF-8 (a bad lead or
// continuation byte, a truncated sequence, an overlong form, a surrogate, anything above
// U+10FFFF) yields -1 and advances one byte.
int32_t NextCodePoint(std::string_view s, size_t& i);

// Appends the UTF-8 form of a code point (0 to U+10FFFF, no surrogates).
void AppendUtf8(std::string& out, int32_t cp);

// The longest prefix of text that is at most maxBytes long and ends on a character boundary (a
// byte that is not part of valid UTF-8 counts as a one-byte character). Empty when maxBytes <= 0.
std::string_view CutUtf8(std::string_view text, int64_t maxBytes);

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(int32_t cp);
// Removes that white space at both ends (invalid bytes count as text), so that a name typed or
// pasted with an ideographic or no-break space around it reads as what it is.
std::string_view TrimUnicodeSpace(std::string_view s);
// True when s is empty or consists of white space only.
bool IsBlank(std::string_view s);

// Double-quoted form with Go's %q escaping: printable characters stay, '"' and '\' are escaped,
// others become \a \b \f \n \r \t \v, \xNN, \uNNNN or \UNNNNNNNN; invalid bytes become \xNN.
std::string Quote(std::string_view s);

}  // namespace quornale
