// The engine with a real protocol thread, woken by the engine's hooks as the
// device session does, and a transport pump answering every request.
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "tests/engine/engine_fixture.h"

namespace engine_test {
namespace {

// Four sender threads each send 60 requests. Some of those requests are cancelled, and one sender
// aborts communication partway through. The test passes only if every request that was not
// cancelled hears exactly one outcome, while a protocol thread and a transport thread run the
// engine concurrently.
TEST(EngineThreads, RequestsFromManyThreadsEachGetOneOutcome) {
    LogCapture logs;
    ProtocolHandler engine(std::make_unique<ReportHandler<request::RequestReport>>(),
                           std::make_unique<ReportHandler<response::ResponseReport>>(), rq::HostRequester, 1, true);
    engine.privateImpl().applyDeviceApiVersion(2);
    engine.privateImpl().setQueueDepth(4);
    auto report = std::make_shared<TestReport>(engine, 0x0310, 0x0310);
    engine.requestHandler().addReport(report, "Env");

    std::recursive_mutex protocolMutex;
    std::condition_variable_any wakeup;
    bool running = true;
    // The protocol thread holds protocolMutex except while it waits. Taking the lock before
    // notifying means a wake raised during process() is delivered at the next wait instead of
    // falling between the two and being lost.
    auto wake = [&] {
        std::lock_guard lock(protocolMutex);
        wakeup.notify_all();
    };
    std::mutex transportMutex;
    std::condition_variable_any transportWake;
    bool queued = false;
    engine.setRequestQueuedHandler(wake);
    engine.setReportSentHandler(wake);
    // The flag is set under transportMutex, so a report queued while the transport thread is busy
    // draining still triggers another pass.
    engine.setReportQueuedHandler([&] {
        std::lock_guard lock(transportMutex);
        queued = true;
        transportWake.notify_all();
    });

    std::mutex outcomeMutex;
    std::condition_variable outcomeArrived;
    std::map<unsigned, int> outcomeCount;
    std::set<unsigned> cancelled;
    // Outcomes are counted per request id, so a request that reports twice can be found in the
    // final check.
    auto callback = [&](Code, const std::any&, unsigned id) {
        std::lock_guard lock(outcomeMutex);
        ++outcomeCount[id];
        outcomeArrived.notify_all();
    };

    std::jthread protocolThread([&] {
        std::unique_lock lock(protocolMutex);
        while (running) {
            engine.process();
            // The thread sleeps until the engine's next timeout, capped at 5000 ms. With no
            // timeout pending it sleeps the full 5 s unless a hook wakes it.
            const auto wait = std::min<std::chrono::milliseconds>(engine.nextTimeout().value_or(5000ms), 5000ms);
            wakeup.wait_for(lock, wait);
        }
    });
    // Writes what the engine hands out and answers each request with an
    // acknowledgement and its reply.
    std::jthread transportThread([&](std::stop_token stop) {
        for (;;) {
            {
                std::unique_lock lock(transportMutex);
                // The stop_token overload also returns on request_stop, with the predicate
                // possibly still false, so the stop is checked before the flag is cleared.
                transportWake.wait(lock, stop, [&] { return queued; });
                if (stop.stop_requested()) return;
                queued = false;
            }
            // The flag is cleared before draining. A report queued mid-drain either is popped here
            // or sets the flag again, so none waits unseen.
            while (!engine.outgoingQueueEmpty()) {
                const RawReport sent = engine.popOutgoingReport();
                // Each sent report gets an acknowledgement and then a reply for report 0x0310
                // carrying 7.
                engine.pushIncomingReport(ackOf(sent));
                engine.pushIncomingReport(replyOf(sent, 0x0310, 7));
            }
        }
    });

    constexpr int Senders = 4;
    constexpr int PerSender = 60;
    std::vector<unsigned> ids[Senders];
    {
        // The jthreads join when this scope ends, so every id is recorded before the outcome wait
        // reads ids without locking.
        std::vector<std::jthread> senders;
        for (int s = 0; s < Senders; ++s) {
            senders.emplace_back([&, s] {
                for (int i = 0; i < PerSender; ++i) {
                    const unsigned id = report->send(ResponseCallback(callback), static_cast<uint8_t>(i));
                    ids[s].push_back(id);
                    // Cancelling at i = 3, 13, 23, 33, 43 and 53 gives six per sender, 24 in all.
                    // The id is recorded before cancelRequest, so the wait never demands an
                    // outcome for it. If a cancelled request reports anyway, its count is still
                    // checked.
                    if (i % 10 == 3) {
                        {
                            std::lock_guard lock(outcomeMutex);
                            cancelled.insert(id);
                        }
                        engine.cancelRequest(id);
                    }
                    // Only sender 0, at i = 30, aborts, while the other senders keep sending.
                    if (s == 0 && i == PerSender / 2) engine.abortCommunication(false);
                }
            });
        }
    }

    {
        std::unique_lock lock(outcomeMutex);
        const bool all = outcomeArrived.wait_for(lock, 30s, [&] {
            for (auto& list : ids)
                for (unsigned id : list)
                    if (!cancelled.count(id) && !outcomeCount.count(id)) return false;
            return true;
        });
        EXPECT_TRUE(all) << "every request that was not cancelled hears its outcome";
        // Any id counted more than once fails here, cancelled or not.
        for (auto& [id, count] : outcomeCount) EXPECT_EQ(count, 1) << "request " << id;
    }

    {
        // running is changed under the protocol mutex, so the loop sees it on waking. This is the
        // only way that loop ends.
        std::lock_guard lock(protocolMutex);
        running = false;
        wakeup.notify_all();
    }
    protocolThread.join();
    // Requesting the stop wakes the transport thread's stop_token wait.
    transportThread.request_stop();
    transportThread.join();
}

}  // namespace
}  // namespace engine_test
