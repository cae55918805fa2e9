// Small text helpers of the thermostat bus simulator: case folding, trimming,
// strict number parsing and the escaped forms used by the log and by the
// control channel's raw-byte commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tsim {

std::string upper(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
std::string_view trim(std::string_view s);

// Whole-text decimal integer with an optional sign, within [lo, hi].
std::optional<long> parseLong(std::string_view s, long lo, long hi);
// Whole-text finite decimal number.
std::optional<double> parseDouble(std::string_view s);

// Printable form of raw bytes: backslash and bytes outside 0x20..0x7e
// become \xHH.
std::string escape(std::string_view bytes);
// Reverse of a typed escape text: \r \n \t \0 \\ and \xHH; nullopt when
// an escape is malformed.
std::optional<std::string> unescape(std::string_view text);

// Sets err and gives false, for failing checks in one statement.
inline bool fail(std::string& err, std::string why) {
  err = std::move(why);
  return false;
}

}  // namespace tsim
