#pragma once

#include <cstdint>
#include <optional>

#include "reports/request/abs_trigger_measurement.h"
#include "reports/request/listener_list.h"

namespace kvd::devices::kelvad::hid::report::request {

// The absorbance trigger of the single-channel reader: every 0x0400 reply
// carries the four intensities of one reading, turned here into an optical
// density in millionths (µOD). Transient readings precede the final one, which
// ends the request. A calibration is answered by the reader's status.
class PeltoTriggerMeasurement : public AbsTriggerMeasurement {
public:
    static constexpr uint16_t ReplyId = reportid::PeltoData;
    static constexpr uint8_t FinalValue = 0x01;  // byte 24
    // What a sample that lets (almost) no light through reads: an OD of 5.
    static constexpr int MaxMicroOd = 5000000;

    struct Reading {
        int32_t signal = 0;
        int32_t reference = 0;
        int32_t signalZero = 0;
        int32_t referenceZero = 0;
    };

    explicit PeltoTriggerMeasurement(ProtocolHandler& handler);

    HandleResult handle(const RawReport& report) override;
    uint16_t measurementResponseId() const override { return ReplyId; }
    uint16_t calibrationResponseId() const override { return reportid::Status; }

    // The µOD of a reading; empty when it has none (a zero divisor, or a
    // reference ratio whose sign makes the logarithm undefined).
    static std::optional<int> microOd(const Reading& reading);

    // Called for every reading with its µOD (empty when invalid) and whether it is the final one.
    ListenerList<std::optional<int>, bool> odListeners;
};

}  // namespace kvd::devices::kelvad::hid::report::request
