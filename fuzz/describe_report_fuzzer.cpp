// The report describer: any 64 bytes give one log line, and nothing is read
// outside the report.

#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "protocol/describe_report.h"

using kvd::devices::kelvad::hid::report::RawReport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // On the heap and alone there, so that a read past the 64 bytes trips the sanitizer.
    auto report = std::make_unique<RawReport>();
    kelvad_fuzz::ByteReader(data, size).fill(report->bytes.data(), RawReport::Size);
    const std::string line = kvd::devices::kelvad::hid::report::describeReport(*report);
    if (line.rfind("0x", 0) != 0) kelvad_fuzz::fail("the line does not start with the report id");
    for (char c : line) {
        if (c == '\n' || c == '\r') kelvad_fuzz::fail("a report's bytes broke its log line");
    }
    return 0;
}
