// Opening a listed reader that cannot be reached waits out the 20 s search.
#include "tests/c_api/c_api_fixture.h"

namespace kelvad_capi_test {
namespace {

using SlowOpenTest = CApiTest;

TEST_F(SlowOpenTest, AReaderThatCannotBeOpenedFailsAfterTheSearchAndUsesUpAHandle) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T1", 0), 0);
    const kelvad_device_t descriptor = listed("T1");
    unsigned int first = 0;
    ASSERT_EQ(open(descriptor, &first), NO_ERROR);
    kelvad_free_device(first);
    forget(first);

    // A very large count keeps every open attempt failing for the whole search, so this opening
    // can only end when the search runs out of time.
    ASSERT_EQ(kelvad_sim_fail_open("T1", 1000000), 0);
    const auto start = std::chrono::steady_clock::now();
    unsigned int handle = 99;
    EXPECT_EQ(open(descriptor, &handle), DEVICE_COMMUNICATION_FAILURE);
    EXPECT_EQ(handle, 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(19));

    ASSERT_EQ(kelvad_sim_fail_open("T1", 0), 0);
    unsigned int again = 0;
    ASSERT_EQ(open(descriptor, &again), NO_ERROR);
    // The failed opening used up first + 1 even though it wrote 0 back, so the next successful
    // opening gets first + 2.
    EXPECT_EQ(again, first + 2);
}

}  // namespace
}  // namespace kelvad_capi_test
