#pragma once

#include <string>

#include "protocol/raw_report.h"

namespace kvd::devices::kelvad::hid::report {

// "0x{:X}": upper-case hexadecimal without leading zeros.
std::string toHexString(int value);

// One log line for any report: id, payload text where the id is known, and the
// decoded message field. Never throws on odd contents and never reads past 64 bytes.
std::string describeReport(const RawReport& report);

}  // namespace kvd::devices::kelvad::hid::report
