#pragma once

#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace report_test {

using namespace engine_test;

// The engine fixture with the few steps every report test repeats.
class ReportTest : public EngineTest {
protected:
    // Steps the engine and expects exactly one report written.
    RawReport sentOne() {
        auto out = stepAndWrite();
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? RawReport{} : out.front();
    }
    // The device acknowledges the request (code 0) and nothing else happens yet.
    void acknowledge(const RawReport& request, uint16_t code = 0) {
        feed(ackOf(request, code));
        step();
    }
    void deliver(const RawReport& reply) {
        feed(reply);
        step();
    }
    // The engine's error handler, with its texts.
    void captureErrors() {
        engine->setErrorHandler([this](int code, const std::string& text) { errorTexts.emplace_back(code, text); });
    }
    std::vector<std::pair<int, std::string>> errorTexts;
};

inline bool payloadEmpty(const Outcome& outcome) { return !outcome.payload.has_value(); }

}  // namespace report_test
