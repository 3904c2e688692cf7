// The module and wavelength reports through a session against simulated
// readers: which model registers which, and what the reader's pages and
// wavelength slots decode to.
#include "reports/request/abs_module_data.h"
#include "reports/request/abs_wavelength.h"
#include "tests/e2e/e2e_fixture.h"

namespace kelvad_e2e {
namespace {

namespace req = rpt::request;
using Modules = req::AbsModuleData::ModuleList;

// Helpers that reach a report by type and wait for the outcome of one request on it.
class AbsModulesE2E : public E2ETest {
protected:
    // Sends with `send` on the registered report R and waits for the outcome.
    template <typename R, typename Send>
    std::optional<Outcome> run(HidSerialDevice& device, Send send) {
        OutcomeProbe probe;
        auto* report = device.protocolHandler().requestHandler().getReport<R>();
        EXPECT_NE(report, nullptr);
        if (!report) return std::nullopt;
        send(*report, probe.callback());
        // Uses the probe's default wait.
        return probe.wait();
    }
    std::optional<Outcome> readModules(HidSerialDevice& device) {
        return run<req::AbsModuleData>(device, [](auto& r, auto cb) { r.sendRead(std::move(cb)); });
    }
    std::optional<Outcome> readWavelengths(HidSerialDevice& device) {
        return run<req::AbsWavelength>(device, [](auto& r, auto cb) { r.sendRead(std::move(cb)); });
    }
};

TEST_F(AbsModulesE2E, EachModelRegistersItsReports) {
    const struct {
        const char* model;
        bool wavelengths;
        bool modules;
    } cases[] = {{"tarvo", true, true}, {"pelto", true, false}, {"kesta", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        kelvad_sim_reset();
        auto device = attachAndOpen(c.model, "R-1");
        auto& requests = device->protocolHandler().requestHandler();
        EXPECT_EQ(requests.hasReport<req::AbsWavelength>(), c.wavelengths);
        EXPECT_EQ(requests.hasReport<req::AbsModuleData>(), c.modules);
        // Whatever report is registered must also report itself supported.
        if (auto* wavelengths = requests.getReport<req::AbsWavelength>()) {
            EXPECT_TRUE(wavelengths->isSupported());
        }
        if (auto* modules = requests.getReport<req::AbsModuleData>()) {
            EXPECT_TRUE(modules->isSupported());
        }
    }
}

TEST_F(AbsModulesE2E, ATarvoReadsAndSetsUpItsModulesWithTheirTexts) {
    auto device = attachAndOpen("tarvo", "T-1");
    const kelvad_sim_module_t table[] = {
        {0, "QT MOD 4050X", "SN-000000001X", "2023-04-12Z", 0x0F, 405, 85, 25, 0, 0, 0},
        {5, "", nullptr, "2024-01-31", 0x30, 620, 120, 30, 7, 4, 2},
        {2, "Q", "S", "D", 0xFF, 65535, 65535, 255, 0xFFFFFFFF, 255, 3},
    };
    // The rows test truncation, an empty and a null text, and the maximum of each numeric field.
    ASSERT_EQ(kelvad_sim_set_modules("T-1", table, 3), 0);

    auto outcome = readModules(*device);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->code, Code::Ok);
    const auto* modules = payloadAs<Modules>(outcome);
    ASSERT_NE(modules, nullptr);
    ASSERT_EQ(modules->size(), 3u);
    const auto& first = (*modules)[0];
    EXPECT_EQ(first.slotIndex, 0);
    EXPECT_EQ(first.refNumber, "QT MOD 4050");  // each text cut at its field's width
    // The serial number loses its last character for the same reason, while the date text is kept
    // in full.
    EXPECT_EQ(first.serialNumber, "SN-000000001");
    EXPECT_EQ(first.productionDate, "2023-04-12Z");
    EXPECT_EQ(first.maskSupportedPositions, 0x0F);
    EXPECT_EQ(first.wavelength, 405);
    EXPECT_EQ(first.fwhm, 85);
    EXPECT_EQ(first.ampacity, 25);
    EXPECT_EQ(first.numSetupAttempts, 0u);
    EXPECT_EQ(first.moduleState, 0);
    const auto& second = (*modules)[1];
    EXPECT_EQ(second.slotIndex, 5);
    EXPECT_EQ(second.refNumber, "");
    // A null text from the simulator decodes as an empty string, the same as "".
    EXPECT_EQ(second.serialNumber, "");
    EXPECT_EQ(second.productionDate, "2024-01-31");
    EXPECT_EQ(second.calibratedSlotIndex, 4);
    EXPECT_EQ(second.numSetupAttempts, 7u);
    const auto& third = (*modules)[2];
    EXPECT_EQ(third.refNumber, "Q");
    EXPECT_EQ(third.wavelength, 65535);
    EXPECT_EQ(third.fwhm, 65535);
    EXPECT_EQ(third.ampacity, 255);
    // The all-ones 32-bit count survives decoding unchanged.
    EXPECT_EQ(third.numSetupAttempts, 0xFFFFFFFFu);
    EXPECT_EQ(third.moduleState, 3);

    // The set-up answers with the pages of the modules as they are afterwards.
    auto setup = run<req::AbsModuleData>(*device, [](auto& r, auto cb) { r.sendSetup(std::move(cb)); });
    ASSERT_TRUE(setup);
    ASSERT_EQ(setup->code, Code::Ok);
    const auto* after = payloadAs<Modules>(setup);
    ASSERT_NE(after, nullptr);
    ASSERT_EQ(after->size(), 3u);
    // Set-up bumps the first module's attempts from 0 to 1, and each module's state moves on.
    EXPECT_EQ((*after)[0].numSetupAttempts, 1u);
    EXPECT_EQ((*after)[0].moduleState, 1);
    EXPECT_EQ((*after)[1].moduleState, 2);
    // Set-up is a single 0x0370 request whose bytes 2 to 61 are all zero.
    const auto sent = traffic(KELVAD_SIM_TO_DEVICE, 0x0370);
    ASSERT_EQ(sent.size(), 1u);
    for (size_t i = 2; i < 62; ++i) EXPECT_EQ(sent[0].data[i], 0) << i;
}

TEST_F(AbsModulesE2E, PagesInReverseOrderFailTheReadAndTheNextReadIsWhole) {
    auto device = attachAndOpen("tarvo", "T-1");
    // Reverses the pages of only the next 0x0371 reply.
    ASSERT_EQ(kelvad_sim_set_pages_reversed("T-1", 0x0371, 1), 0);
    auto reversed = readModules(*device);
    ASSERT_TRUE(reversed);
    EXPECT_EQ(reversed->code, Code::Failed);
    EXPECT_FALSE(reversed->payload.has_value());

    // After the behaviour is cleared, a fresh read must not reuse anything left from the failed
    // one.
    ASSERT_EQ(kelvad_sim_clear_behaviour("T-1", 0x0371), 0);
    auto whole = readModules(*device);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->code, Code::Ok);
    const auto* modules = payloadAs<Modules>(whole);
    ASSERT_NE(modules, nullptr);
    ASSERT_EQ(modules->size(), 4u);  // the simulated Tarvo's own table
    // The default table lists slot indices 0 to 3 in order.
    for (size_t i = 0; i < modules->size(); ++i) EXPECT_EQ((*modules)[i].slotIndex, i);
    EXPECT_TRUE(device->isOpen());
}

TEST_F(AbsModulesE2E, AModuleReadRefusedWithCode4AnswersTheEnginesCode) {
    auto device = attachAndOpen("tarvo", "T-1");
    // The reader acks the read with return code 4, which reaches the caller as DeviceError4, not a
    // generic failure.
    ASSERT_EQ(kelvad_sim_set_ack("T-1", 0x0371, 4, "modules busy"), 0);
    auto outcome = readModules(*device);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::DeviceError4);
}

TEST_F(AbsModulesE2E, WavelengthsSkipZeroAndNegativeSlots) {
    const struct {
        const char* model;
        std::vector<int> slots;  // empty: the model's own
        std::vector<int> wavelengths;
    } cases[] = {
        {"tarvo", {450, 0, 540, -5, 620, -32768, 32767}, {450, 540, 620, 32767}},
        {"tarvo", {0, 0, -1}, {}},
        {"pelto", {}, {450, 620}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        kelvad_sim_reset();
        auto device = attachAndOpen(c.model, "R-1");
        if (!c.slots.empty()) {
            ASSERT_EQ(kelvad_sim_set_wavelengths("R-1", c.slots.data(), c.slots.size()), 0);
        }
        auto outcome = readWavelengths(*device);
        ASSERT_TRUE(outcome);
        ASSERT_EQ(outcome->code, Code::Ok);
        const auto* list = payloadAs<std::vector<int>>(outcome);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(*list, c.wavelengths);
    }
}

}  // namespace
}  // namespace kelvad_e2e
