// The simulated readers' absorbance measurements and the faults tests switch on for them.
#include <cstring>

#include "tests/simulator/sim_host.h"

namespace simtest {
namespace {

// Builds a measurement request for report id 0x0320. The third argument of request lands in bytes
// 2-3, so the signal wavelength sits there, the reference wavelength in bytes 4-5, the isRef byte
// at 6 and the flags at 7. The default rq 0x4080 is the value that measure checks in the
// acknowledgement, so changing it here breaks that check.
Report trigger(uint16_t sig, uint16_t ref, uint8_t isRef, uint8_t flags, uint16_t rq = 0x4080) {
    Report r = request(0x0320, rq, sig);
    put16(r, 4, ref);
    r[6] = isRef;
    r[7] = flags;
    return r;
}

// Plate values are 32-bit floats starting at byte 12, four bytes apart. For example, k = 11 reads
// bytes 56-59, the last slot before byte 60, which echoes the flags. The memcpy reinterprets the
// little-endian bits as a float without breaking aliasing rules.
float valueAt(const Report& page, int k) {
    float v = 0;
    const uint32_t bits = u32(page, 12 + 4 * k);
    std::memcpy(&v, &bits, 4);
    return v;
}

class Absorbance : public SimTest {
protected:
    // h is only assigned inside each test body, so a test that stops before opening leaves it
    // null, and the close is skipped.
    void TearDown() override {
        if (h) hid_close(h);
        SimTest::TearDown();
    }
    // The result pages of one measurement request (after its acknowledgement).
    std::vector<Report> measure(uint8_t flags, size_t pages = 8) {
        // Always asks with signal 450, reference 620 and isRef 0. The first report is the
        // acknowledgement and the rest are result pages. When fewer pages arrive, the vector is
        // shorter, and callers check its size. An empty result fails the EXPECT but still returns
        // an empty vector instead of crashing.
        auto out = exchange(h, trigger(450, 620, 0, flags), pages, 300);
        EXPECT_GE(out.size(), 1u);
        if (!out.empty()) expectAck(out[0], 0x0320, 0, 0x4080);
        if (!out.empty()) out.erase(out.begin());
        return out;
    }
    // Byte 2 of each page is its page index, so the order of this list is the order in which the
    // pages arrived.
    static std::vector<int> pageNumbers(const std::vector<Report>& pages) {
        std::vector<int> numbers;
        for (const auto& p : pages) numbers.push_back(p[2]);
        return numbers;
    }
    hid_device* h = nullptr;
};

TEST_F(Absorbance, ATarvoSendsItsPlateInEightPagesAndRepeatsItOnRequest) {
    h = attachAndOpen("tarvo", "T1");
    float plate[96];
    // The values run from -3.0 (i = 0) to 139.5 (i = 95). All of them are exact in a float, so the
    // exact EXPECT_EQ comparisons below hold.
    for (int i = 0; i < 96; ++i) plate[i] = 1.5f * static_cast<float>(i) - 3.0f;
    ASSERT_EQ(kelvad_sim_set_tarvo_plate("T1", plate), 0);
    const auto pages = measure(1);
    ASSERT_EQ(pages.size(), 8u);
    for (int p = 0; p < 8; ++p) {
        SCOPED_TRACE(p);
        const Report& page = pages[p];
        EXPECT_EQ(u16(page, 0), 0x0500);
        EXPECT_EQ(page[2], p);
        // Byte 3 is the total page count, and page p carries plate entries p*12 to p*12+11.
        EXPECT_EQ(page[3], 8);
        EXPECT_EQ(u16(page, 4), 450);
        EXPECT_EQ(u16(page, 6), 620);
        EXPECT_EQ(page[60], 0x01);
        EXPECT_EQ(u16(page, 62), 0x4080);
        for (int k = 0; k < 12; ++k) EXPECT_EQ(valueAt(page, k), plate[p * 12 + k]);
    }
    // The repeat bit gives the last measurement again, not a new one.
    float other[96] = {};
    ASSERT_EQ(kelvad_sim_set_tarvo_plate("T1", other), 0);
    // 0x09 is the flag value 1 plus the 0x08 bit. The zeroed plate proves the repeated values come
    // from the earlier measurement, and the counter staying at 1 shows that no new measurement was
    // taken.
    const auto repeated = measure(0x09);
    ASSERT_EQ(repeated.size(), 8u);
    EXPECT_EQ(repeated[5][60], 0x09);
    EXPECT_EQ(valueAt(repeated[5], 3), plate[5 * 12 + 3]);
    EXPECT_EQ(kelvad_sim_abs_measurements("T1"), 1);
    // A plain request measures again and reads the zeroed plate, so the value is 0.0 and the
    // counter rises to 2.
    EXPECT_EQ(valueAt(measure(1)[0], 1), 0.0f);
    EXPECT_EQ(kelvad_sim_abs_measurements("T1"), 2);
}

TEST_F(Absorbance, PageFaultsLastTheirTransmissions) {
    h = attachAndOpen("tarvo", "T1");
    ASSERT_EQ(kelvad_sim_set_tarvo_page_gap("T1", 2, 1), 0);
    // Page 2 is left out of one transmission, so only seven pages are asked for. The repeat that
    // follows sends all eight, showing the gap lasted one transmission only.
    EXPECT_EQ(pageNumbers(measure(1, 7)), (std::vector<int>{0, 1, 3, 4, 5, 6, 7}));
    EXPECT_EQ(pageNumbers(measure(9)), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    ASSERT_EQ(kelvad_sim_set_tarvo_pages_swapped("T1", 3, -1), 0);
    // With -1, the swap of pages 3 and 4 stays in place for both the fresh and the repeated
    // transmission.
    for (uint8_t flags : {1, 9}) EXPECT_EQ(pageNumbers(measure(flags)), (std::vector<int>{0, 1, 2, 4, 3, 5, 6, 7}));
    // Page 7 has no following page to swap with, and page 8 is outside 0-7, so both settings are
    // refused with -1.
    EXPECT_EQ(kelvad_sim_set_tarvo_pages_swapped("T1", 7, 1), -1);
    EXPECT_EQ(kelvad_sim_set_tarvo_page_gap("T1", 8, 1), -1);
}

TEST_F(Absorbance, AuxiliaryPagesWrongWavelengthsAndCalibration) {
    h = attachAndOpen("tarvo", "T1");
    float aux[96];
    for (int i = 0; i < 96; ++i) aux[i] = 100.0f + static_cast<float>(i);
    ASSERT_EQ(kelvad_sim_set_tarvo_aux_plate("T1", aux), 0);
    ASSERT_EQ(kelvad_sim_set_abs_reply_wavelengths("T1", 1, 540, 0), 0);
    // The auxiliary plate doubles the reply to 16 pages. The eight pages flagged 0x02 come first,
    // so pages[7] slot 11 holds aux[95] = 195.
    const auto pages = measure(1, 16);
    ASSERT_EQ(pages.size(), 16u);
    EXPECT_EQ(pages[0][60], 0x02);
    EXPECT_EQ(valueAt(pages[7], 11), 195.0f);
    // The pages flagged 0x01 report the configured wavelengths 540 and 0 instead of the requested
    // 450 and 620.
    EXPECT_EQ(pages[8][60], 0x01);
    EXPECT_EQ(u16(pages[8], 4), 540);
    EXPECT_EQ(u16(pages[8], 6), 0);

    // isRef 1 with reference 0 and flags 0 asks for a calibration. It returns one page marked
    // 0x10, and the measurement counter stays at 1.
    const auto calibration = exchange(h, trigger(450, 0, 1, 0), 1, 300);
    ASSERT_EQ(calibration.size(), 2u);
    EXPECT_EQ(u16(calibration[1], 0), 0x0500);
    EXPECT_EQ(calibration[1][60], 0x10);
    EXPECT_EQ(kelvad_sim_abs_measurements("T1"), 1);
}

TEST_F(Absorbance, APeltoSendsTransientReadingsThenTheFinalOne) {
    h = attachAndOpen("pelto", "P1");
    // With these settings, the Pelto sends exactly two readings for one request.
    ASSERT_EQ(kelvad_sim_set_pelto_values("P1", 250, 900, 1000, -1000, 1), 0);
    const auto readings = measure(1, 2);
    ASSERT_EQ(readings.size(), 2u);
    for (size_t i = 0; i < readings.size(); ++i) {
        SCOPED_TRACE(i);
        const Report& r = readings[i];
        EXPECT_EQ(u16(r, 0), 0x0400);
        // The four values are signed 32-bit numbers at bytes 2, 6, 10 and 14, so -1000 only comes
        // back through the int32_t cast.
        EXPECT_EQ(static_cast<int32_t>(u32(r, 2)), 250);
        EXPECT_EQ(static_cast<int32_t>(u32(r, 6)), 900);
        EXPECT_EQ(static_cast<int32_t>(u32(r, 10)), 1000);
        EXPECT_EQ(static_cast<int32_t>(u32(r, 14)), -1000);
        EXPECT_EQ(u16(r, 22), 450);
        // Byte 24 marks the final reading: it is 0 on the transient reading and 1 on the last one.
        EXPECT_EQ(r[24], i == 1 ? 1 : 0);
    }
    // A calibration is answered with the status.
    const auto calibration = exchange(h, trigger(450, 0, 1, 0), 1, 300);
    ASSERT_EQ(calibration.size(), 2u);
    EXPECT_EQ(u16(calibration[1], 0), 0x0300);
}

}  // namespace
}  // namespace simtest
