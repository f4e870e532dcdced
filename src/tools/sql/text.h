// Text forms of the column values that the ODBC client's result list holds
// (UTF-8 <-> UTF-16, the wide text of ODBC, is base/strings.h's).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"

namespace velmor::sql {

// A date as RFC 3339 writes it: 2024-02-29.
std::string FormatDate(int year, int month, int day);
// A date and time without a zone, taken as UTC: 2024-02-29T13:05:09Z, with
// the fraction of the second (nanoseconds) written without trailing zeros
// (2024-02-29T13:05:09.25Z).
std::string FormatTimestamp(int year, int month, int day, int hour, int minute, int second,
                            std::uint32_t nanoseconds);
// A driver's text of a time, a date, or a date and time with or without an
// offset ("10:20:30.1200000", "2024-02-29 10:20:30.5 +03:00") in the RFC 3339
// form: "T" between date and time, no trailing zeros in the fraction, the
// offset right after the time, "Z" for a date and time without one. Text of
// another shape comes back unchanged.
std::string NormalizeDateTimeText(std::string_view text);
// A decimal number's text with a leading zero where the driver left it out
// (".50" -> "0.50", "-.5" -> "-0.5").
std::string NormalizeDecimalText(std::string_view text);
// The shortest decimal text that reads back as the same value (1.5, 0.1, 1e+21).
std::string FormatDouble(double v);
std::string FormatFloat(float v);
// Bytes as 0x followed by two upper-case hexadecimal digits per byte.
std::string FormatBytes(std::string_view bytes);

}  // namespace velmor::sql
