// Device side of each report id: one install function per source file.
#pragma once

#include <vector>

#include "simulator/firmware.h"

namespace kelvad_sim {

void installCapabilities(HandlerMap& map);   // 0x0010
void installBulkData(HandlerMap& map);       // 0x0030
void installHeartbeat(HandlerMap& map);      // 0x0040
void installApiVersion(HandlerMap& map);     // 0x0050
void installAbort(HandlerMap& map);          // 0x0060
void installVersions(HandlerMap& map);       // 0x0080
void installReboot(HandlerMap& map);         // 0x0100
void installLock(HandlerMap& map);           // 0x0130
void installStmFlash(HandlerMap& map);       // 0x0110, 0x0120
void installEspFlash(HandlerMap& map);       // 0x0111
void installDataFieldRead(HandlerMap& map);  // 0x0200
void installDataFieldWrite(HandlerMap& map); // 0x0210
void installDataFieldList(HandlerMap& map);  // 0x0220
void installFileRead(HandlerMap& map);       // 0x0240
void installFileWrite(HandlerMap& map);      // 0x0250
void installFileList(HandlerMap& map);       // 0x0260
void installRpc(HandlerMap& map);            // 0x0280, 0x0290
void installStatus(HandlerMap& map);         // 0x0300
void installEnvironment(HandlerMap& map);    // 0x0310
void installAbsTrigger(HandlerMap& map);     // 0x0320
void installKestaMeasurement(HandlerMap& map); // 0x0340
void installLedBar(HandlerMap& map);         // 0x0351
void installWavelengths(HandlerMap& map);    // 0x0330
void installProgress(HandlerMap& map);       // 0x0360
void installModuleSetup(HandlerMap& map);    // 0x0370
void installModuleRead(HandlerMap& map);     // 0x0371
void installEspStatus(HandlerMap& map);      // 0x1000

// Sends `bytes` from `from` on in 0x0030 chunks of up to 52 bytes, each with
// the offset within the whole value and its total length.
void replyContinuation(Exchange& ex, const std::vector<uint8_t>& bytes, size_t from);

// Refuses the block of this index when the refused-block switch says so.
bool refuseBlock(Exchange& ex, uint32_t index);

// One 0x0371 page per module of the table (at most 255), numbered from 0.
void replyModulePages(Exchange& ex);

}  // namespace kelvad_sim
