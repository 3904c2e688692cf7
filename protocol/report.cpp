/*
 * Names each return code for logs, calls an optional response callback only when one is set, and
 * advances the messageNo bits of an rq value.
 */
#include "protocol/report.h"

namespace kvd::devices::kelvad::hid::report {

const char* toString(Report::ReturnCode code) {
    switch (code) {
        case Report::ReturnCode::Ok: return "Ok";
        case Report::ReturnCode::DeviceUnsupported: return "DeviceUnsupported";
        case Report::ReturnCode::DeviceError2: return "DeviceError2";
        case Report::ReturnCode::DeviceError3: return "DeviceError3";
        case Report::ReturnCode::DeviceError4: return "DeviceError4";
        case Report::ReturnCode::Aborted: return "Aborted";
        case Report::ReturnCode::Failed: return "Failed";
        case Report::ReturnCode::Timeout: return "Timeout";
        case Report::ReturnCode::NotSupported: return "NotSupported";
        case Report::ReturnCode::ReconnectFailed: return "ReconnectFailed";
    }
    // This is reached only for a value outside the listed enumerators, such as an int cast to
    // ReturnCode.
    return "Unknown";
}

void invokeCallback(std::optional<ResponseCallback>& callback, Report::ReturnCode code, const std::any& payload,
                    unsigned int requestId) {
    // A disengaged optional is a no-op: no callback runs and no error is raised.
    if (!callback) return;
    (*callback)(code, payload, requestId);
}

namespace response {

uint16_t ResponseReport::nextMessageNo(uint16_t rqValue) {
    // The mask keeps the increment's carry out of the requestNo bits. For example, 0x40FF has
    // messageNo 0x7F, 0x80 & 0x7F gives 0, and the result is 0x4080 with the requester and
    // requestNo unchanged.
    const uint16_t messageNo = static_cast<uint16_t>((rqValue + 1) & rq::MessageNoMask);
    return static_cast<uint16_t>((rqValue & ~rq::MessageNoMask) | messageNo);
}

}  // namespace response
}  // namespace kvd::devices::kelvad::hid::report
