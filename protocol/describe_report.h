#pragma once

#include <string>

#include "protocol/raw_report.h"

namespace kvd::devices::kelvad::hid::report {

// "0x{:X}": upper-case hexadecimal without leading zeros.
std::string toHexString(int value);

// A text field of a report as a log line shows it: the reader's bytes, but a
// control character (a line feed above all) as \xNN, so that no report can
// break its line in two or forge another one.
std::string loggableText(const RawReport& report, std::size_t offset, std::size_t maxLength);

// One log line for any report: id, payload text where the id is known, and the
// decoded message field. Never throws on odd contents and never reads past 64 bytes.
std::string describeReport(const RawReport& report);

}  // namespace kvd::devices::kelvad::hid::report
