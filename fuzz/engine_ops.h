#pragma once

// The byte code of the engine target's inputs, shared by the target and the
// seed generator so that the seeds stay readable as the code changes.
//
// An input is a header of two bytes and then operations until the bytes run
// out; an operation whose arguments are cut off reads zeros for them.
//   header[0]: bit 0 every ack and data deadline is 0 ms, so each step expires
//              what waits and the retry and give-up paths run; bits 1-2 the
//              device's protocol version (0 and 1 give 1, 2 gives 2, 3 gives 3);
//              bit 3 the request-queue depth is known, header[1] & 7 being it;
//              bit 4 sequential mode; bit 5 every report id counts as unsupported.
//   then an opcode byte (taken modulo OpCount) and its arguments.

#include <cstdint>

namespace kelvad_fuzz::engine {

enum HeaderFlag : uint8_t {
    ZeroDeadlines = 0x01,
    VersionShift = 1,
    VersionMask = 0x06,
    DepthKnown = 0x08,
    Sequential = 0x10,
    NothingSupported = 0x20,
};

enum Op : uint8_t {
    // Answers a report the engine wrote: [which written report, modulo their
    // count] [reply kind, modulo ReplyKindCount] [rq change] [payload length]
    // [payload bytes from byte 2 on]. Nothing written yet: the op is skipped.
    Reply = 0,
    // A whole report as the device could send it: [64 bytes].
    Raw = 1,
    // One more step with nothing new: lets zero deadlines expire.
    Step = 2,
    // A new request from a caller: [which, modulo RequestKindCount] [argument].
    Request = 3,
    // An abort from a caller: [0 without an abort report to the device, 1 with
    // one, 2 a clear-state instead].
    Abort = 4,
    OpCount = 5,
};

// What a Reply op answers with: the report id, and for an acknowledgement the
// acknowledged id and code come from the request and the payload.
enum ReplyKind : uint8_t {
    Ack = 0,           // id of the request at 2, code at 4 from the first payload byte
    SameId = 1,        // a reply of the request's own id
    DataFieldValue = 2,
    DataFieldDescription = 3,
    BulkChunk = 4,
    TarvoPage = 5,
    EnvironmentReply = 6,
    StatusReply = 7,
    AbortReply = 8,
    AnyId = 9,         // the id from the first two payload bytes
    SupportedReportsPage = 10,
    ApiVersionReply = 11,
    ReplyKindCount = 12,
};

// How a Reply op changes the request's message field: bits 0-1 choose
// 0 keep it, 1 requester 0, 2 another requester, 3 take the rq from the next
// two payload bytes.
enum RqChange : uint8_t { KeepRq = 0, NoRequester = 1, OtherRequester = 2, RqFromPayload = 3 };

enum RequestKind : uint8_t {
    EnvironmentRead = 0,
    FieldValueRead = 1,     // argument: field number
    FieldIdsRead = 2,       // the paged list of field descriptions
    TarvoMeasure = 3,       // argument: flags
    TarvoCalibrate = 4,
    Handshake = 5,          // the start-up handshake, which first resets the engine
    RequestKindCount = 6,
};

}  // namespace kelvad_fuzz::engine
