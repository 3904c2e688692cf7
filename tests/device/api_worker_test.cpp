/*
 * Tests the ApiWorker's task queue on its own. Tasks never overlap, and each poster's tasks run in
 * posting order. A task posted from a task runs after it. A throwing task is logged without
 * stopping the queue, and stop drops what is still queued. Each worker is given an EngineOnly
 * protocol handler, and latches make the tests wait for tasks instead of sleeping. The last test
 * checks how report return codes map to interface error codes.
 */
#include <latch>

#include "device/api_worker.h"
#include "device/hid_serial_device.h"
#include "protocol/protocol_handler.h"
#include "tests/support/sim_fixture.h"

using namespace kelvad::device::library::detail::device;
namespace rpt = kvd::devices::kelvad::hid::report;

namespace {
// A protocol handler built from fresh request and response handlers, which is enough to construct
// a worker while the test attaches no simulated reader.
struct EngineOnly {
    rpt::ProtocolHandler protocol{std::make_unique<rpt::ReportHandler<rpt::request::RequestReport>>(),
                                  std::make_unique<rpt::ReportHandler<rpt::response::ResponseReport>>(),
                                  rpt::rq::HostRequester, 1, false};
};
}  // namespace

TEST(ApiWorker, TasksRunOneAtATimeInEachPostersOrder) {
    EngineOnly engine;
    std::mutex mutex;
    std::vector<std::pair<int, int>> ran;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::latch allRan(30);
    {
        ApiWorker worker(engine.protocol);
        std::vector<std::jthread> posters;
        for (int t = 0; t < 3; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < 10; ++i) {
                    worker.post([&, t, i] {
                        // fetch_add returns the count from before this task entered, so any value
                        // other than 0 means another task was running at the same moment.
                        if (running.fetch_add(1) != 0) overlapped = true;
                        {
                            std::lock_guard lock(mutex);
                            ran.emplace_back(t, i);
                        }
                        running.fetch_sub(1);
                        allRan.count_down();
                    });
                }
            });
        }
        // Clearing the vector joins the jthreads, so all 3 × 10 = 30 tasks are posted before the
        // wait. The end of the block then destroys the worker before ran is read.
        posters.clear();
        allRan.wait();
    }
    EXPECT_FALSE(overlapped);
    for (int t = 0; t < 3; ++t) {
        int expected = 0;
        // Filtering ran by poster leaves that poster's sequence numbers, which must come out 0 to
        // 9 in order. expected ending at 10 shows that none were lost.
        for (const auto& [thread, seq] : ran) {
            if (thread == t) {
                EXPECT_EQ(seq, expected++);
            }
        }
        EXPECT_EQ(expected, 10);
    }
}

TEST(ApiWorker, ATaskPostedByATaskRunsAfterIt) {
    EngineOnly engine;
    std::vector<int> order;
    std::latch done(1);
    ApiWorker worker(engine.protocol);
    worker.post([&] {
        worker.post([&] {
            order.push_back(2);
            done.count_down();
        });
        order.push_back(1);
    });
    done.wait();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(ApiWorker, AFailingTaskIsLoggedAndTheNextOneRuns) {
    kelvad_test::LogCapture log;
    EngineOnly engine;
    std::latch done(1);
    ApiWorker worker(engine.protocol);
    worker.post([] { throw std::runtime_error("boom"); });
    worker.post([&] { done.count_down(); });
    done.wait();
    EXPECT_EQ(log.count("A device task failed: boom"), 1);
}

TEST(ApiWorker, TasksStillQueuedWhenItIsDestroyedNeverRun) {
    EngineOnly engine;
    std::latch started(1);
    std::latch release(1);
    std::atomic<int> laterRan{0};
    auto worker = std::make_unique<ApiWorker>(engine.protocol);
    worker->post([&] {
        started.count_down();
        release.wait();
    });
    for (int i = 0; i < 5; ++i) worker->post([&] { ++laterRan; });
    // Waiting until the first task runs means stop finds one task in progress and five still
    // queued.
    started.wait();
    // Destruction stops the worker first; the task that runs finishes, the rest are dropped.
    worker->stop();
    release.count_down();
    worker.reset();
    EXPECT_EQ(laterRan.load(), 0);
}

// Ten return codes, several of which share DEVICE_OPERATION_FAILED, DEVICE_COMMUNICATION_FAILURE
// or UNSUPPORTED_OPERATION.
TEST(ErrorCodes, EveryReturnCodeMapsToItsInterfaceCode) {
    using RC = rpt::Report::ReturnCode;
    const std::pair<RC, kelvad_error_code> table[] = {
        {RC::Ok, NO_ERROR},
        {RC::DeviceUnsupported, UNSUPPORTED_OPERATION},
        {RC::DeviceError2, DEVICE_OPERATION_FAILED},
        {RC::DeviceError3, DEVICE_OPERATION_FAILED},
        {RC::DeviceError4, DEVICE_OPERATION_FAILED},
        {RC::Aborted, DEVICE_OPERATION_FAILED},
        {RC::Failed, DEVICE_OPERATION_FAILED},
        {RC::Timeout, DEVICE_COMMUNICATION_FAILURE},
        {RC::NotSupported, UNSUPPORTED_OPERATION},
        {RC::ReconnectFailed, DEVICE_COMMUNICATION_FAILURE},
    };
    for (const auto& [code, expected] : table) EXPECT_EQ(errorCodeFromReturnCode(code), expected);
}
