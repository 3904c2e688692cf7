/*
 * Turns any report into a single log line. describeReport decodes the rq field into requester,
 * request number and message number. For ids that payloadText knows, it adds the payload fields
 * read at their fixed byte offsets. Text fields pass through loggableText, which escapes control
 * bytes, and hex-shown numbers pass through toHexString. An unknown id, or a failed format, leaves
 * the payload empty, and the line then has no parenthesised part.
 */
#include "protocol/describe_report.h"

#include <fmt/format.h>

#include "protocol/protocol_constants.h"

namespace kvd::devices::kelvad::hid::report {

namespace {

// Any nonzero byte counts as yes.
const char* yesNo(uint8_t value) { return value != 0 ? "yes" : "no"; }

// The descriptions are log text: kept verbatim, spacing included (see protocol/log.h).
std::string payloadText(const RawReport& r) {
    switch (r.reportId()) {
        case reportid::SupportedReports:
            // Byte 2 is a zero-based page index shown one-based. For example, u8(2)=0 and u8(3)=3
            // print page=1/3.
            return fmt::format("page={}/{}", r.u8(2) + 1, r.u8(3));
        case reportid::Acknowledge: {
            const uint16_t code = r.u16(ackfield::CodeOffset);
            // The message text is read only for a nonzero code; code 0 prints an empty msg.
            return fmt::format("id={}; code=0x{:X};  msg={}", toHexString(r.u16(ackfield::AcknowledgedIdOffset)), code,
                               code != 0 ? loggableText(r, ackfield::TextOffset, ackfield::TextLength) : std::string());
        }
        case reportid::Bulk:
            return fmt::format("offset={}; length={}", r.u32(2), r.u32(6));
        case reportid::Heartbeat:
            return fmt::format("enabled={}", yesNo(r.u8(2)));
        case reportid::ApiVersion:
            return fmt::format("version={}", r.u32(2));
        case reportid::Abort:
            return fmt::format("id={}", toHexString(r.u16(2)));
        case reportid::DeviceLog:
            return fmt::format("level={}; offset={}; length={}", toHexString(r.u8(2)), r.u32(3), r.u32(7));
        case reportid::Versions:
            return fmt::format("sys={}; stm={}; stmDev={}; esp={}; espDev={}; stmBoot={}", r.u32(2), r.u32(6),
                               r.u32(10), r.u32(14), r.u32(18), r.u32(22));
        case reportid::BootloaderChecksum:
            return fmt::format("checksum={}", r.u32(2));
        case reportid::DataFieldRead:
        case reportid::DataFieldWrite:
            // Read and write share one layout: index at byte 2, flags at byte 4.
            return fmt::format("index={}; flags=0x{:X}", toHexString(r.u16(2)), r.u8(4));
        case reportid::DataFieldDescription:
            return fmt::format("index={}; count={}; flags=0x{:X}; name={};", toHexString(r.u16(2)), r.u16(4),
                               r.u8(61), loggableText(r, 6, 55));
        case reportid::FileRead:
        case reportid::FileWrite:
            // The flags at byte 4 are printed after the size at byte 5, out of byte order.
            return fmt::format("index={}; size={}; flags=0x{:X}", toHexString(r.u16(2)), r.u32(5), r.u8(4));
        case reportid::FileList:
            return fmt::format("index={}; count={}; size={}; flags=0x{:X}; name={};", toHexString(r.u16(2)),
                               r.u16(4), r.u32(57), r.u8(61), loggableText(r, 6, 51));
        case reportid::RpcList:
            return fmt::format("index={}; count={}; name={}; flags=0x{:X}", r.u16(2), r.u16(4),
                               loggableText(r, 6, 55), r.u8(61));
        case reportid::RpcStart:
            return fmt::format("index={}", r.u16(2));
        case reportid::Status: {
            const uint8_t occupied = r.u8(3);
            // This field has three states: 1 is yes, 2 is unknown, and any other value is no.
            const char* occupiedText = occupied == 1 ? "yes" : occupied == 2 ? "unknown" : "no";
            return fmt::format(
                "initialized={}; occupied={}; measuring={}; error=0x{:X}; uptime={}; boot_completed={}",
                yesNo(r.u8(2)), occupiedText, yesNo(r.u8(9)), r.u8(4), r.u32(5), yesNo(r.u8(10)));
        }
        case reportid::Environment:
            return fmt::format("temperature={}; humidity={}; acceleration_xyz={} {} {}", r.i16(2), r.i16(4),
                               r.i16(6), r.i16(8), r.i16(10));
        case reportid::AbsTrigger:
            return fmt::format("sig={}nm; ref={}nm; is_ref={}; flags=0x{:X}", r.i16(2), r.i16(4), yesNo(r.u8(6)),
                               r.u8(7));
        case reportid::KestaTrigger:
            // The twelve channel bytes 6 to 17 sit between the i32 integration time at byte 2 and
            // is_ref at byte 18, but are printed last.
            return fmt::format(
                "integration={}us; is_ref={}; flags=0x{:X}; channels_selected: {:X} {:X} {:X} {:X} {:X} {:X} "
                "{:X} {:X} {:X} {:X} {:X} {:X}",
                r.i32(2), yesNo(r.u8(18)), r.u8(19), r.u8(6), r.u8(7), r.u8(8), r.u8(9), r.u8(10), r.u8(11),
                r.u8(12), r.u8(13), r.u8(14), r.u8(15), r.u8(16), r.u8(17));
        case reportid::LedBarEffects:
            return fmt::format(
                "effect={}; color=r{} g{} b{}; effect_state={}; flags=0x{:X}; minimum duration={}ms",
                toHexString(r.u8(2)), r.u8(3), r.u8(4), r.u8(5), r.u8(6), r.u8(7), r.u32(8));
        case reportid::Progress:
            return fmt::format("measurement_time_remaining_ms ={}; measurement_progress_percent={}", r.u32(2),
                               r.u8(6));
        case reportid::AbsModuleSetup:
            return fmt::format("flags=0x{:X}", r.u8(2));
        case reportid::AbsModuleData:
            // FWHM is stored in tenths of a nanometre and ampacity in tens of milliamperes. For
            // example, u16(42)=125 prints 12.50 nm and u8(44)=20 prints 200 mA.
            return fmt::format(
                "seq={}; seq_len={}; slot_index={}; ref_number={}; serial_number={}; production_date={}; "
                "mask_supported_positions=0x{:X}; wavelength={} nm; FWHM={:.2f} nm; ampacity={} mA; "
                "num_setup_attempts={}; calibrated_slot_index={}; module_state={}",
                r.u8(2), r.u8(3), r.u8(4), loggableText(r, 5, 11), loggableText(r, 16, 12), loggableText(r, 28, 11),
                r.u8(39), r.u16(40), r.u16(42) * 0.1, r.u8(44) * 10, r.u32(45), r.u8(49), r.u8(50));
        case reportid::PeltoData:
            return fmt::format("sig={}; ref={}; sig0={}; ref0={}; duration={}; nm={}; flags=0x{:X}", r.i32(2),
                               r.i32(6), r.i32(10), r.i32(14), r.u32(18), r.u16(22), r.u8(24));
        case reportid::TarvoData:
            // The page is shown one-based, as for SupportedReports; flags and progress are read
            // from bytes 60 and 61.
            return fmt::format("page={}/{}; sig={}nm; ref={}nm; duration={}ms; flags=0x{:X}; progress={}%",
                               r.u8(2) + 1, r.u8(3), r.i16(4), r.i16(6), r.u32(8), r.u8(60), r.u8(61));
        case reportid::KestaData:
            return fmt::format("page={}/{}; integration:{}us; duration={}ms; flags=0x{:X}; progress={}%",
                               r.u8(2) + 1, r.u8(3), r.u32(4), r.u32(8), r.u8(60), r.u8(61));
        case reportid::EspStatus:
            return fmt::format(
                "connection_state={}; last_connection_error={}; is_connected_to_cloud={}; "
                "last_cloud_connection_error={}; self_test_status={}; self_test_errors=0x{:X}; wifi_mode={}; "
                "wifi_rssi={}dBm",
                toHexString(r.u8(2)), toHexString(r.u8(3)), r.u8(4), r.u32(5), toHexString(r.u8(9)), r.u32(10),
                toHexString(r.u8(14)), r.i16(15));
        // An unknown id gives an empty payload, which describeReport prints without parentheses.
        default:
            return {};
    }
}

}  // namespace

std::string loggableText(const RawReport& report, std::size_t offset, std::size_t maxLength) {
    std::string out;
    for (char c : report.text(offset, maxLength)) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes below 0x20 and 0x7F become a backslash, x and two upper-case hex digits, so a line
        // feed prints as \x0A. Bytes from 0x80 up are kept as they are.
        if (byte < 0x20 || byte == 0x7F)
            out += fmt::format("\\x{:02X}", byte);
        else
            out.push_back(c);
    }
    return out;
}

// For example, 255 gives 0xFF and 10 gives 0xA.
std::string toHexString(int value) { return fmt::format("0x{:X}", value); }

std::string describeReport(const RawReport& report) {
    // The rq field is split by the rq helpers into requester, request number and message number;
    // the raw value is also printed in decimal.
    const uint16_t rqValue = report.rq();
    const std::string requester = toHexString(rq::requester(rqValue));
    const int requestNo = rq::requestNo(rqValue);
    const int messageNo = rq::messageNo(rqValue);
    const std::string id = toHexString(report.reportId());
    std::string payload;
    // Any exception from payloadText is caught, so a formatting failure still yields the line
    // without payload.
    try {
        payload = payloadText(report);
    } catch (...) {
        // Only allocation can fail here; the line is still worth writing without it.
        payload.clear();
    }
    // For example, an unknown id 0x77 prints as 0x77 followed directly by the bracketed rq fields.
    if (payload.empty()) {
        return fmt::format("{} [requester={}, requestNo={}, messageNo={}, rq={}]", id, requester, requestNo,
                           messageNo, rqValue);
    }
    return fmt::format("{} ({}) [requester={}, requestNo={}, messageNo={}, rq={}]", id, payload, requester,
                       requestNo, messageNo, rqValue);
}

}  // namespace kvd::devices::kelvad::hid::report
