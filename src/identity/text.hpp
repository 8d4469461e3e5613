#pragma once
// Small text helpers shared by the identity units.
#include <string>
#include <string_view>

namespace quornale::identity {

// Removes leading and trailing white space as Unicode defines it (ASCII white space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), so that text pasted
// from chat or mail with a no-break space around it still reads.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace quornale::identity
