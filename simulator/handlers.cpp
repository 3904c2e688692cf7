#include "simulator/reports/reports.h"

namespace kelvad_sim {

// Never destroyed: a program may still write to a reader from its exit
// handlers, after function-local statics constructed later are gone.
const HandlerMap& handlers() {
    static const HandlerMap& map = *[] {
        auto* heap = new HandlerMap;
        HandlerMap& m = *heap;
        installCapabilities(m);
        installBulkData(m);
        installHeartbeat(m);
        installApiVersion(m);
        installAbort(m);
        installVersions(m);
        installReboot(m);
        installLock(m);
        installStmFlash(m);
        installEspFlash(m);
        installDataFieldRead(m);
        installDataFieldWrite(m);
        installDataFieldList(m);
        installFileRead(m);
        installFileWrite(m);
        installFileList(m);
        installRpc(m);
        installStatus(m);
        installEnvironment(m);
        installAbsTrigger(m);
        installKestaMeasurement(m);
        installLedBar(m);
        installWavelengths(m);
        installProgress(m);
        installModuleSetup(m);
        installModuleRead(m);
        installEspStatus(m);
        return heap;
    }();
    return map;
}

}  // namespace kelvad_sim
