/*
 * Runs the device handshake: initialize wraps the caller's completion in a shared holder and
 * queues the work as a task on the private side. The task resets state, reads SupportedReports
 * and, only when that list names the ApiVersion report, reads the device's API version and may
 * refuse it. completeInitialize then requests the queue depth when the data field read report is
 * listed, marks the handler initialized and tells the capability listeners. Each branch in the two
 * read callbacks ends in finishInitialize, with 0 or an error code.
 */
#include <algorithm>
#include <memory>

#include "protocol/api_version.h"
#include "protocol/protocol_constants.h"
#include "protocol/protocol_handler.h"
#include "protocol/protocol_handler_p.h"
#include "protocol/supported_reports.h"

namespace kvd::devices::kelvad::hid::report {

namespace {

constexpr uint16_t kApiVersionId = reportid::ApiVersion;
constexpr int kInitFailed = error::HandshakeFailed;
constexpr int kApiTooNew = error::ApiTooNew;
constexpr unsigned int kNewestApiVersion = 3;

bool lists(const std::vector<uint16_t>& ids, uint16_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

}  // namespace

using Done = std::shared_ptr<std::optional<std::function<void(int)>>>;

// The reset touches what the protocol thread's step touches, so the whole
// handshake runs there, starting as a task.
void ProtocolHandler::initialize(std::optional<std::function<void(int)>>&& done) {
    // The completion is moved into one shared holder so that the task and both nested read
    // callbacks, which capture it by copy, all refer to the same optional function.
    Done shared = std::make_shared<std::optional<std::function<void(int)>>>(std::move(done));
    // The task captures the raw private pointer, not the public object, and runs p->initialize
    // later from the queue rather than on the caller's stack.
    d->queueTask([p = d.get(), shared] { p->initialize(shared); });
}

void ProtocolHandlerPrivate::finishInitialize(const Done& done, int result) {
    // An empty optional means nobody waits for the result, so nothing is called. Otherwise the
    // call goes through guarded with a label naming it.
    if (*done) guarded("The completion of the handshake", [&] { (**done)(result); });
}

void ProtocolHandlerPrivate::initialize(const Done& done) {
    // State is reset and the initialized flag cleared before the first read, so the handler reads
    // as uninitialized for the whole exchange.
    resetState();
    setInitialized(false);
    supportedReports_->read([this, done](Report::ReturnCode code, const std::any&, unsigned int) {
        if (code != Report::ReturnCode::Ok) {
            log(HidLogLevel::Warning, "Init failed, because of a SupportedReports error.");
            reportError(kInitFailed, "");
            finishInitialize(done, kInitFailed);
            return;
        }
        // A device that does not list the ApiVersion report skips the version read and check
        // entirely and is completed at once.
        if (!lists(supportedReports_->reportIds(), kApiVersionId)) {
            completeInitialize(done);
            return;
        }
        apiVersionReport_->read([this, done](Report::ReturnCode code, const std::any& payload, unsigned int) {
            // The pointer form of any_cast yields null when the payload holds no unsigned int, and
            // that case fails the handshake like an error code does.
            const auto* version = std::any_cast<unsigned int>(&payload);
            if (code != Report::ReturnCode::Ok || version == nullptr) {
                log(HidLogLevel::Warning, "Init failed, because of an ApiVersion error. closing the device!");
                reportError(kInitFailed, "");
                finishInitialize(done, kInitFailed);
                return;
            }
            // The version limit is checked only when apiVersionCheck() returns 1. For example, a
            // device version of 4 is above 3 and fails with ApiTooNew, while 3 passes and is
            // applied.
            if (apiVersionCheck() == 1 && *version > kNewestApiVersion) {
                // Log text kept verbatim, spelling included (see protocol/log.h).
                log(HidLogLevel::Warning, "Init failed, because devices api version is to new ({}). closing the device!",
                    *version);
                reportError(kApiTooNew, "");
                finishInitialize(done, kApiTooNew);
                return;
            }
            applyDeviceApiVersion(static_cast<int>(*version));
            completeInitialize(done);
        });
    });
}

void ProtocolHandlerPrivate::completeInitialize(const Done& done) {
    // The id list is read once and used for both the queue depth test and the capability
    // listeners.
    const std::vector<uint16_t> ids = supportedReports_->reportIds();
    if (lists(ids, wire::DataFieldReadId)) requestQueueDepth();
    setInitialized(true);
    notifyCapabilityListeners(ids);
    finishInitialize(done, 0);
}

}  // namespace kvd::devices::kelvad::hid::report
