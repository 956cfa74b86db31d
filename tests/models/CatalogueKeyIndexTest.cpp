// Every generated catalogue carries a perfect hash over its full keys: a session of it
// finds every key through that index, to the very field, and turns away keys that differ
// from one in a single character, as a lookup by message and field would.

#include "models/CatalogueTestSupport.h"

#include <VexaAPI/SessionAPIImpl.h>
#include <VexaAPI/SessionParamImpl.h>

#include "session/KeyIndex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ORV;
using catalogue_test::CatalogueRef;

namespace catalogue_test {
void PrintTo(const CatalogueRef& c, std::ostream* os) {
    *os << c.name();
}
} // namespace catalogue_test

namespace {

class CatalogueKeyIndex : public ::testing::TestWithParam<CatalogueRef> {};

// Keys one edit away from a real key; none of them is a key of any catalogue.
struct NearMiss {
    const char* name;
    std::function<std::string(const std::string&)> make;
};

const std::vector<NearMiss>& nearMisses() {
    static const std::vector<NearMiss> misses{
        {"last character changed", [](std::string k) { return k.back() ^= 1, k; }},
        {"first character after the message changed",
         [](std::string k) { return k[k.find('/', 1) + 1] ^= 2, k; }},
        {"last character dropped", [](std::string k) { return k.pop_back(), k; }},
        {"one character added", [](std::string k) { return k + "x"; }},
        {"trailing separator", [](std::string k) { return k + "/"; }},
        {"upper case",
         [](std::string k) {
             for (char& c : k)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return k;
         }},
        {"doubled", [](std::string k) { return k + k; }},
    };
    return misses;
}

bool isKey(const SessionAPI& session, const std::string& key) {
    try {
        session.getParam(key);
        return true;
    } catch (const std::out_of_range&) {
        return false;
    } catch (const std::runtime_error&) {
        return false;
    }
}

TEST_P(CatalogueKeyIndex, FindsEveryKeyAndNoNearMiss) {
    const CatalogueRef& c = GetParam();
    ASSERT_NE(keyindex::tableOf(c.api.data(), c.api.size()), nullptr)
        << "the catalogue was generated without its key index";
    auto session =
        std::make_shared<SessionAPI>(std::make_unique<SessionAPI::Impl>(c.version, c.api));
    const auto& messages = session->impl().messages;
    std::vector<std::string> keys;
    for (const auto& pair : messages) {
        for (const auto& field : pair.view.fields) {
            const std::string key = std::string(pair.view.key) + std::string(field.key);
            keys.push_back(key);
            // Past the first few lookups, which need no index.
            for (int i = 0; i < 2; ++i) {
                const auto param = session->getParam(key);
                ASSERT_EQ(param.impl().field, &field) << key;
                ASSERT_EQ(param.key(), key);
            }
        }
    }
    std::set<std::string> known(keys.begin(), keys.end());
    for (const auto& key : keys) {
        for (const auto& miss : nearMisses()) {
            const std::string near = miss.make(key);
            if (known.count(near) == 0) {
                EXPECT_FALSE(isKey(*session, near)) << key << ", " << miss.name << ": " << near;
            }
        }
    }
    // The errors say which half of the key is wrong.
    EXPECT_THROW(session->getParam(keys.front() + "x"), std::out_of_range);
    EXPECT_THROW(session->getParam("/no_such_message/x"), std::runtime_error);
    EXPECT_THROW(session->getParam(""), std::runtime_error);
    EXPECT_THROW(session->getParam("/"), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Generated, CatalogueKeyIndex,
                         ::testing::ValuesIn(catalogue_test::allCatalogues()),
                         [](const ::testing::TestParamInfo<CatalogueRef>& info) {
                             std::string name = info.param.name();
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             }
                             return name;
                         });

// A session over part of a catalogue has other ordinals than the generated index: it is
// served by the general index and still finds exactly its own keys.
TEST(CatalogueKeyIndexScope, PartOfACatalogueUsesTheGeneralIndex) {
    const std::span<const PackedStructView> whole = VexaZeta::APIv1::Minor20::api;
    const auto part = whole.subspan(1);
    EXPECT_EQ(keyindex::tableOf(part.data(), part.size()), nullptr);
    SessionAPI session(std::make_unique<SessionAPI::Impl>(OrvaneDeviceVersionPair{1, 20}, part));
    for (int i = 0; i < 10; ++i) {
        const auto& view = part[size_t(i) % part.size()];
        const std::string key = std::string(view.key) + std::string(view.fields.front().key);
        EXPECT_EQ(session.getParam(key).impl().field,
                  &session.impl().messages[size_t(i) % part.size()].view.fields.front());
    }
    const std::string dropped = std::string(whole[0].key) + std::string(whole[0].fields[0].key);
    EXPECT_THROW(session.getParam(dropped), std::runtime_error);
}

} // namespace
