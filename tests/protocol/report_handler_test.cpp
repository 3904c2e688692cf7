/*
 * Tests ReportHandler as a registry of shared report objects keyed by each type's InterfaceName.
 * createReport builds and registers a report, addReport registers an existing object, getReport
 * and hasReport look up by type, and snapshot lists the objects. callWhenAvailable runs a callback
 * once its type is present. A name holds one object, and later registrations get the first one
 * back. Fake types count their constructions, so a test can tell whether a refused type was built.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "protocol/report_handler.h"
#include "tests/support/log_capture.h"

namespace rpt = kvd::devices::kelvad::hid::report;

namespace {

// Polymorphic base, so dynamic_cast can tell which class was registered.
struct FakeReport {
    virtual ~FakeReport() = default;
};

struct GenericStatus : FakeReport {
    static constexpr std::string_view InterfaceName = "Status";
    explicit GenericStatus(int& constructed) { ++constructed; }
};

// Inherits GenericStatus's InterfaceName, so both types register under Status.
struct TarvoStatus : GenericStatus {
    using GenericStatus::GenericStatus;
};

struct Flash : FakeReport {
    static constexpr std::string_view InterfaceName = "BootloaderFlash";
    explicit Flash(int& constructed) { ++constructed; }
};

// Takes no constructor argument, so createReport is called for it with none.
struct Fields : FakeReport {
    static constexpr std::string_view InterfaceName = "DataFields";
};

using kelvad_test::LogCapture;

using Registry = rpt::ReportHandler<FakeReport>;

}  // namespace

TEST(ReportHandler, SecondRegistrationUnderATakenNameIsRefusedWithOneWarning) {
    LogCapture log;
    Registry registry;
    int constructed = 0;
    auto first = registry.createReport<TarvoStatus>(constructed);
    // Same name as the TarvoStatus registered above, so the first object comes back.
    auto second = registry.createReport<GenericStatus>(constructed);
    EXPECT_EQ(first, second);
    // The refused class is never built, so nothing it would register can outlive it.
    EXPECT_EQ(constructed, 1);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, HidLogLevel::Warning);
    EXPECT_EQ(log.lines()[0].message, "A report for the interface 'Status' has already been registered");
    // Asking for GenericStatus still finds the TarvoStatus.
    EXPECT_NE(dynamic_cast<TarvoStatus*>(registry.getReport<GenericStatus>()), nullptr);
    EXPECT_EQ(registry.snapshot().size(), 1u);

    auto other = std::make_shared<GenericStatus>(constructed);
    // addReport under a taken name also returns the first object. A use count of 1 shows the
    // registry kept no reference to other, and the refusal logs a second warning.
    EXPECT_EQ(registry.addReport(other, "Status"), first);
    EXPECT_EQ(other.use_count(), 1);
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST(ReportHandler, LookupsOfUnknownNamesAnswerNullWithoutInserting) {
    Registry registry;
    // A null object is not inserted: nullptr comes back and the name stays free.
    EXPECT_EQ(registry.addReport(nullptr, "Status"), nullptr);
    EXPECT_FALSE(registry.hasReport<GenericStatus>());
    EXPECT_EQ(registry.getReport<GenericStatus>(), nullptr);
    // Asked again after getReport, the name is still unknown, so the lookup did not insert an
    // entry.
    EXPECT_FALSE(registry.hasReport<GenericStatus>());
    EXPECT_TRUE(registry.snapshot().empty());
}

TEST(ReportHandler, SnapshotKeepsRegistrationOrder) {
    Registry registry;
    int constructed = 0;
    auto a = registry.createReport<Flash>(constructed);
    auto b = registry.createReport<Fields>();
    auto c = registry.createReport<GenericStatus>(constructed);
    EXPECT_EQ(registry.snapshot(), (std::vector<std::shared_ptr<FakeReport>>{a, b, c}));
}

TEST(ReportHandler, CallWhenAvailableRunsOnceWhenTheReportArrives) {
    Registry registry;
    int constructed = 0;
    int calls = 0;
    // Registered before any Flash exists, so the callback waits.
    registry.callWhenAvailable<Flash>([&](Flash&) { ++calls; });
    registry.createReport<GenericStatus>(constructed);
    EXPECT_EQ(calls, 0);
    auto flash = registry.createReport<Flash>(constructed);
    EXPECT_EQ(calls, 1);
    // Later Flash registrations are refused under the taken name and do not run the callback
    // again.
    registry.createReport<Flash>(constructed);
    registry.addReport(std::make_shared<Flash>(constructed), "BootloaderFlash");
    EXPECT_EQ(calls, 1);
}

TEST(ReportHandler, CallWhenAvailableRunsAtOnceForARegisteredReport) {
    Registry registry;
    int constructed = 0;
    auto flash = registry.createReport<Flash>(constructed);
    Flash* seen = nullptr;
    registry.callWhenAvailable<Flash>([&](Flash& f) {
        seen = &f;
        // Runs without the registry's lock: it may use the registry.
        EXPECT_TRUE(registry.hasReport<Flash>());
    });
    EXPECT_EQ(seen, flash.get());
}

TEST(ReportHandler, ObserversMayUseTheRegistry) {
    Registry registry;
    int constructed = 0;
    bool sawFields = false;
    registry.callWhenAvailable<GenericStatus>([&](GenericStatus&) {
        // Registers from inside the callback; the test expects this to complete and be visible at
        // once.
        registry.createReport<Fields>();
        sawFields = registry.getReport<Fields>() != nullptr;
    });
    registry.createReport<GenericStatus>(constructed);
    EXPECT_TRUE(sawFields);
}

TEST(ReportHandler, RegistrationWhileAnotherThreadReadsIsSafe) {
    Registry registry;
    std::atomic<bool> done{false};
    std::atomic<size_t> maxSeen{0};
    // Takes snapshots and lookups in a loop while the main thread registers three reports. A
    // snapshot may fall between registrations but must never exceed three.
    std::jthread reader([&] {
        while (!done.load()) {
            const auto reports = registry.snapshot();
            maxSeen = std::max(maxSeen.load(), reports.size());
            (void)registry.getReport<Fields>();
        }
    });
    int constructed = 0;
    registry.createReport<GenericStatus>(constructed);
    registry.createReport<Fields>();
    registry.createReport<Flash>(constructed);
    done = true;
    // Joined before the checks, so the reader's last write to maxSeen is complete.
    reader.join();
    EXPECT_LE(maxSeen.load(), 3u);
    EXPECT_EQ(registry.snapshot().size(), 3u);
}
