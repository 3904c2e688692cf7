#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvd::devices::kelvad::hid::report {

// Codes handed to the engine's error handler. The session keeps the last one as
// the device's last error, which callers see, and decides by them whether an
// opening failed or a connection is dropped: the values never change.
namespace error {
inline constexpr int DeviceStatus = 0x8001;     // a status error, or a measurement reply that does not fit its request
inline constexpr int HandshakeFailed = 0x8002;  // capability list or protocol version unreadable
inline constexpr int RequestGivenUp = 0x8004;   // unanswered after its last resend
inline constexpr int StmChecksumMismatch = 0x8006;  // the reader's sum of a flashed STM image is not ours
inline constexpr int RebootFailed = 0x8009;     // the reboot into the wanted mode failed
inline constexpr int ApiTooNew = 0x800B;        // the reader speaks a protocol version above 3
}  // namespace error

// Report ids on the wire. Report classes name theirs after these; the engine and
// the report describer use them directly.
namespace reportid {
inline constexpr uint16_t SupportedReports = 0x0010;
inline constexpr uint16_t Acknowledge = 0x0020;  // both directions
inline constexpr uint16_t Bulk = 0x0030;         // chunks of long values, files and log texts, both directions
inline constexpr uint16_t Heartbeat = 0x0040;
inline constexpr uint16_t ApiVersion = 0x0050;
inline constexpr uint16_t Abort = 0x0060;
inline constexpr uint16_t DeviceLog = 0x0070;
inline constexpr uint16_t Versions = 0x0080;
inline constexpr uint16_t BootloaderReboot = 0x0100;
inline constexpr uint16_t BootloaderFlashOut = 0x0110;
inline constexpr uint16_t BootloaderEspFlashOut = 0x0111;
inline constexpr uint16_t BootloaderChecksum = 0x0120;
inline constexpr uint16_t BootloaderLock = 0x0130;
inline constexpr uint16_t DataFieldRead = 0x0200;
inline constexpr uint16_t DataFieldWrite = 0x0210;
inline constexpr uint16_t DataFieldDescription = 0x0220;
inline constexpr uint16_t FileRead = 0x0240;
inline constexpr uint16_t FileWrite = 0x0250;
inline constexpr uint16_t FileList = 0x0260;
inline constexpr uint16_t RpcList = 0x0280;
inline constexpr uint16_t RpcStart = 0x0290;
inline constexpr uint16_t Status = 0x0300;
inline constexpr uint16_t Environment = 0x0310;
inline constexpr uint16_t AbsTrigger = 0x0320;
inline constexpr uint16_t AbsWavelength = 0x0330;
inline constexpr uint16_t KestaTrigger = 0x0340;
inline constexpr uint16_t LedBarEffects = 0x0351;
inline constexpr uint16_t Progress = 0x0360;
inline constexpr uint16_t AbsModuleSetup = 0x0370;
inline constexpr uint16_t AbsModuleData = 0x0371;
inline constexpr uint16_t PeltoData = 0x0400;
inline constexpr uint16_t TarvoData = 0x0500;
inline constexpr uint16_t KestaData = 0x0600;
inline constexpr uint16_t EspStatus = 0x1000;
}  // namespace reportid

// Fields of an acknowledgement (report 0x0020), both directions.
namespace ackfield {
inline constexpr std::size_t AcknowledgedIdOffset = 2;  // u16: the report id acknowledged
inline constexpr std::size_t CodeOffset = 4;            // u16: 0 accepted, otherwise refused
inline constexpr std::size_t TextOffset = 6;
inline constexpr std::size_t TextLength = 56;  // to the message field; a text that fills it has no terminator
}  // namespace ackfield

// Interface names of the measurement triggers, under which the session
// registers whichever class fits the reader. The engine resets them when it
// aborts, so that no measurement or calibration sequence goes on past it.
namespace interfacename {
inline constexpr std::string_view AbsTriggerMeasurement = "AbsTriggerMeasurement";
inline constexpr std::string_view LumTriggerMeasurement = "LumTriggerMeasurement";
}  // namespace interfacename

// Data fields the library reads by number.
namespace datafield {
inline constexpr uint16_t Identification = 3;
inline constexpr uint16_t BootloaderVersion = 4;
inline constexpr uint16_t QueueDepth = 7;
inline constexpr uint16_t RefNumber = 8;
inline constexpr uint16_t StmChip = 10;  // the chip the STM firmware runs on
inline constexpr uint16_t EspChip = 12;  // the ESP chip
inline constexpr uint16_t PartsAligned = 0x1002;
}  // namespace datafield

}  // namespace kvd::devices::kelvad::hid::report
