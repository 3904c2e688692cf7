#include "simulator/reports/reports.h"

namespace kelvad_sim {

const HandlerMap& handlers() {
    static const HandlerMap map = [] {
        HandlerMap m;
        installCapabilities(m);
        installBulkData(m);
        installHeartbeat(m);
        installApiVersion(m);
        installAbort(m);
        installVersions(m);
        installReboot(m);
        installLock(m);
        installDataFieldRead(m);
        installDataFieldWrite(m);
        installDataFieldList(m);
        installStatus(m);
        installEnvironment(m);
        installLedBar(m);
        installProgress(m);
        installEspStatus(m);
        return m;
    }();
    return map;
}

}  // namespace kelvad_sim
