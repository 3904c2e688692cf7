#pragma once

// How the test programs that run outside GoogleTest report a broken check:
// one line on standard error, which CTest fails them on, and exit status 1 at
// once, without running the exit handlers they are there to test.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace program_check {

[[noreturn]] inline void fail(const char* what, long long value = 0) {
    std::fprintf(stderr, "%s: %s (%lld)\n", program_invocation_short_name, what, value);
    std::fflush(nullptr);
    std::_Exit(1);
}

inline void check(bool ok, const char* what, long long value = 0) {
    if (!ok) fail(what, value);
}

}  // namespace program_check
