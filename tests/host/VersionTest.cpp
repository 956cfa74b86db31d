// One text form, one parser and one order for versions, whoever shows them.
#include <VexaHost/Version.h>

#include <gtest/gtest.h>

namespace {

// versionText joins the components with dots, two for a pair and three for a triple.
// parseVersionText accepts exactly two dot-separated numbers, dropping leading zeros ("2.03" gives
// 2.3). A missing side, a third component or letters give nullopt.
TEST(Version, TextParseAndOrder) {
    EXPECT_EQ(vexa::host::versionText(ORV::OrvaneDeviceVersionPair{2, 3}), "2.3");
    EXPECT_EQ(vexa::host::versionText(ORV::OrvaneDeviceVersionTriple{2, 4, 0}), "2.4.0");

    struct Parsed {
        const char* text;
        std::optional<std::pair<int, int>> version;
    };
    for (const auto& c : std::vector<Parsed>{{"2.3", {{2, 3}}},
                                             {"2.03", {{2, 3}}},
                                             {"2", std::nullopt},
                                             {"2.", std::nullopt},
                                             {".3", std::nullopt},
                                             {"2.3.1", std::nullopt},
                                             {"a.b", std::nullopt}}) {
        const auto parsed = vexa::host::parseVersionText(c.text);
        // ASSERT so that a mismatch stops before an empty optional is dereferenced below.
        ASSERT_EQ(parsed.has_value(), c.version.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->major, c.version->first) << c.text;
            EXPECT_EQ(parsed->minor, c.version->second) << c.text;
        }
    }

    struct Ordered {
        ORV::OrvaneDeviceVersionTriple a, b;
        int order;
    };
    for (const auto& c : std::vector<Ordered>{{{1, 2, 3}, {1, 2, 3}, 0},
                                              {{1, 2, 3}, {1, 2, 4}, -1},
                                              {{1, 3, 0}, {1, 2, 9}, 1},
                                              {{2, 0, 0}, {1, 9, 9}, 1}}) {
        // The first differing component decides, from major down: 1.3.0 is above 1.2.9 and 2.0.0
        // above 1.9.9, and on these cases the result is -1, 0 or 1.
        EXPECT_EQ(vexa::host::compareVersions(c.a, c.b), c.order)
            << vexa::host::versionText(c.a) << " vs " << vexa::host::versionText(c.b);
    }
}

} // namespace
