#pragma once

// What the fuzz targets share: reading an input as a stream of bytes, failing
// loudly, and a log sink that keeps the library's formatting but prints nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/log.h"

namespace kelvad_fuzz {

// Reads an input front to back; past its end every read gives zeros.
class ByteReader {
public:
    ByteReader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    void fill(uint8_t* out, std::size_t count) {
        const std::size_t n = std::min(count, size_ - std::min(pos_, size_));
        if (n > 0) std::memcpy(out, data_ + pos_, n);
        std::memset(out + n, 0, count - n);
        pos_ += n;
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A broken promise of the library: libFuzzer keeps the input that led here.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "kelvad fuzz: %s\n", what);
    std::abort();
}

// Every message is still formatted, as the library formats it for any sink;
// printing them would only slow the run down. KELVAD_FUZZ_LOG=1 prints them
// to standard error, for following one input that failed.
inline void installLogSink() {
    const char* wanted = std::getenv("KELVAD_FUZZ_LOG");
    if (wanted != nullptr && std::string(wanted) == "1") {
        hid_logger_function = [](HidLogLevel level, const std::string&, std::string&& message) {
            std::fprintf(stderr, "[%d] %s\n", static_cast<int>(level), message.c_str());
        };
        return;
    }
    hid_logger_function = [](HidLogLevel, const std::string&, std::string&&) {};
}

}  // namespace kelvad_fuzz
