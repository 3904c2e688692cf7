// The simulated Kesta's measurement: pages as laid out on the wire, the
// repeat bit answered from the last measurement, and the fault switches.
#include <cstring>

#include "tests/simulator/sim_host.h"

namespace simtest {
namespace {

// Each test gets reader K1 attached in application mode and opened. TearDown closes the handle
// before SimTest's TearDown, which checks that no handle is left open.
class KestaModel : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        h = attachAndOpen("kesta", "K1");
    }
    void TearDown() override {
        hid_close(h);
        SimTest::TearDown();
    }
    void setPlate(float base) {
        float plate[96];
        // Every well holds base plus its index, so each value shows which well it came from. For
        // example, base 100 gives well 13 the value 113.
        for (int well = 0; well < 96; ++well) plate[well] = base + static_cast<float>(well);
        ASSERT_EQ(kelvad_sim_set_kesta_plate("K1", plate), 0);
    }
    // Measures every well but well 13; returns the pages after the acknowledgement.
    std::vector<Report> measure(uint32_t integration, uint8_t flags, size_t pages = 8) {
        // The integration time is written over the argument field at offset 2.
        Report r = request(0x0340, 0x4080);
        put32(r, 2, integration);
        // Bytes 6 to 17 form a 96-bit well mask. Byte 7 covers wells 8 to 15, so clearing bit 5
        // leaves out well 8 + 5 = 13.
        for (size_t i = 6; i < 18; ++i) r[i] = 0xFF;
        r[7] = static_cast<uint8_t>(~(1u << 5));
        r[19] = flags;
        // Expects the acknowledgement plus `pages` reports, waiting up to 300 ms for each one.
        auto out = exchange(h, r, pages, 300);
        EXPECT_EQ(out.size(), pages + 1);
        // Drops the acknowledgement so that index p is page p.
        if (!out.empty()) out.erase(out.begin());
        return out;
    }
    static float value(const Report& page, int k) {
        // Twelve floats sit at offsets 12 to 59, and the flag byte follows at 60. memcpy
        // reinterprets the bits without breaking aliasing rules.
        const uint32_t bits = u32(page, 12 + 4 * k);
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    hid_device* h = nullptr;
};

TEST_F(KestaModel, PagesCarryThePlateAndTheRepeatBitGetsTheLastMeasurement) {
    setPlate(100.0f);
    auto pages = measure(2000000, 0);
    ASSERT_EQ(pages.size(), 8u);
    for (uint8_t p = 0; p < 8; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(u16(pages[p], 0), 0x0600);
        EXPECT_EQ(u16(pages[p], 62), 0x4080);
        // Byte 2 is the page index and byte 3 is the page count.
        EXPECT_EQ(pages[p][2], p);
        EXPECT_EQ(pages[p][3], 8);
        EXPECT_EQ(u32(pages[p], 4), 2000000u);
        EXPECT_EQ(u32(pages[p], 8), 192000u);
        EXPECT_EQ(pages[p][60], 0x01);
        for (int k = 0; k < 12; ++k) {
            // Page p holds wells 12p to 12p+11. For example, page 1 with k = 1 is well 13, which
            // was left out and reads 0.
            const int well = p * 12 + k;
            EXPECT_EQ(value(pages[p], k), well == 13 ? 0.0f : 100.0f + static_cast<float>(well));
        }
    }
    EXPECT_EQ(kelvad_sim_kesta_received_integration("K1"), 2000000);

    setPlate(500.0f);
    // Flag bit 0 asks for the repeat. The plate and integration time change, but the reply still
    // carries the previous run.
    pages = measure(100000, 0x01);
    ASSERT_EQ(pages.size(), 8u);
    EXPECT_EQ(value(pages[0], 0), 100.0f) << "the last measurement, not a new one";
    EXPECT_EQ(u32(pages[0], 4), 2000000u) << "at its integration time";
    // The requested integration time is still recorded, even though the repeat ignores it.
    EXPECT_EQ(kelvad_sim_kesta_received_integration("K1"), 100000);
    EXPECT_EQ(kelvad_sim_kesta_repeats("K1"), 1);
    pages = measure(100000, 0);
    ASSERT_EQ(pages.size(), 8u);
    EXPECT_EQ(value(pages[0], 0), 500.0f);
    EXPECT_EQ(u32(pages[0], 4), 100000u);
}

TEST_F(KestaModel, FaultSwitchesApplyToAsManyTransmissionsAsAsked) {
    // A page switch must name a page that exists. A swap also needs the page after it, so 7 is
    // refused with eight pages.
    ASSERT_EQ(kelvad_sim_set_kesta_page_gap("K1", 8, 1), -1);
    ASSERT_EQ(kelvad_sim_set_kesta_pages_swapped("K1", 7, 1), -1);
    ASSERT_EQ(kelvad_sim_set_kesta_page_gap("K1", 2, 1), 0);
    // The last argument is how many transmissions the switch lasts: the gap lasts one and the swap
    // lasts two.
    ASSERT_EQ(kelvad_sim_set_kesta_pages_swapped("K1", 4, 2), 0);
    ASSERT_EQ(kelvad_sim_set_kesta_reply_integration("K1", 7), 0);
    auto order = [](const std::vector<Report>& pages) {
        std::vector<int> out;
        for (const auto& p : pages) out.push_back(p[2]);
        return out;
    };
    // Asks for seven pages because page 2 is left out of this transmission.
    auto pages = measure(2000000, 0, 7);
    EXPECT_EQ(order(pages), (std::vector<int>{0, 1, 3, 5, 4, 6, 7}));
    EXPECT_EQ(u32(pages[0], 4), 7u);
    // The gap is spent, while the swap on pages 4 and 5 still applies for its second transmission.
    EXPECT_EQ(order(measure(2000000, 0)), (std::vector<int>{0, 1, 2, 3, 5, 4, 6, 7}));
    // Setting -1 makes the pages echo the requested integration time again.
    ASSERT_EQ(kelvad_sim_set_kesta_reply_integration("K1", -1), 0);
    pages = measure(2000000, 0);
    EXPECT_EQ(order(pages), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(u32(pages[0], 4), 2000000u);
}

}  // namespace
}  // namespace simtest
