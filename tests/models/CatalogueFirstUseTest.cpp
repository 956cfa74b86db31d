// Catalogues are built the first time they are looked at. Threads that look at the same
// catalogue at once must all get the one array, and the known_apis table must pair each
// version with that same array.

#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace {

using namespace ORV;

TEST(CatalogueFirstUse, ConcurrentFirstLooksShareOneBuild) {
    constexpr size_t kThreads = 6;
    std::array<const PackedStructView*, kThreads> messages{};
    std::array<const PackedStructView::Enum*, kThreads> enums{};
    std::array<const KnownApi*, kThreads> tables{};
    {
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                // Half start from the table, half from the catalogue itself.
                if (i % 2 == 0)
                    tables[i] = VexaBeta2::known_apis.data();
                messages[i] = VexaBeta2::APIv1::Minor3::api.data();
                enums[i] = VexaBeta2::APIv1::Minor3::enums.data();
                if (i % 2 == 1)
                    tables[i] = VexaBeta2::known_apis.data();
            });
        }
    }
    for (size_t i = 1; i < kThreads; ++i) {
        EXPECT_EQ(messages[i], messages[0]);
        EXPECT_EQ(enums[i], enums[0]);
        EXPECT_EQ(tables[i], tables[0]);
    }
    ASSERT_NE(messages[0], nullptr);
    bool paired = false;
    for (const KnownApi& entry : VexaBeta2::known_apis) {
        if (entry.first.major == 1 && entry.first.minor == 3) {
            paired = entry.second.data() == messages[0] &&
                     entry.second.size() == VexaBeta2::APIv1::Minor3::api.size();
        }
    }
    EXPECT_TRUE(paired);
    // Fields point at the enumerations of the same build.
    for (const auto& view : VexaBeta2::APIv1::Minor3::api) {
        for (const auto& field : view.fields) {
            if (field.enumeration != nullptr) {
                EXPECT_GE(field.enumeration, enums[0]);
                EXPECT_LT(field.enumeration, enums[0] + VexaBeta2::APIv1::Minor3::enums.size());
            }
        }
    }
}

} // namespace
