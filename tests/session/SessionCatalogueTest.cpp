// Every shipped catalogue as a session: key and id lookups agree with a plain first-match
// scan, every key resolves to its own field, and every parameter decodes, reports its
// limits and prints.

#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

using namespace ORV;

namespace {

// One model's list of known APIs, each pairing a device version with its message views.
struct Table {
    const char* model;
    std::span<const KnownApi> apis;
};

std::vector<Table> tables() {
    std::vector<Table> all{
        {"VexaAlpha", VexaAlpha::known_apis},       {"VexaBeta", VexaBeta::known_apis},
        {"VexaBeta2", VexaBeta2::known_apis},       {"VexaDelta", VexaDelta::known_apis},
        {"VexaEpsilon", VexaEpsilon::known_apis},   {"VexaDelta2", VexaDelta2::known_apis},
        {"VexaEpsilon2", VexaEpsilon2::known_apis}, {"VexaZeta", VexaZeta::known_apis},
    };
    return all;
}

// Reference scan returning the first view with this key, or nullptr, which lookupMsg must match
// even when keys repeat.
const PackedStructView* firstByKey(std::span<const PackedStructView> views, std::string_view key) {
    for (const auto& view : views)
        if (view.key == key)
            return &view;
    return nullptr;
}

// The same first-match scan over message ids.
const PackedStructView* firstById(std::span<const PackedStructView> views, uint8_t id) {
    for (const auto& view : views)
        if (view.messageId == id)
            return &view;
    return nullptr;
}

// Builds a session over one catalogue and compares each lookup against the scans by index, since
// the session keeps its own entry per view.
void checkCatalogue(OrvaneDeviceVersionPair version, std::span<const PackedStructView> views) {
    SessionAPI session(std::make_unique<SessionAPI::Impl>(version, views));
    auto& impl = session.impl();
    ASSERT_EQ(impl.messages.size(), views.size());
    auto indexOf = [&](const SessionAPI::Impl::ViewDataPair* pair) {
        return pair == nullptr ? -1 : static_cast<int>(pair - impl.messages.data());
    };
    auto viewIndex = [&](const PackedStructView* view) {
        return view == nullptr ? -1 : static_cast<int>(view - views.data());
    };
    for (const auto& view : views) {
        EXPECT_EQ(indexOf(impl.lookupMsg(view.key)), viewIndex(firstByKey(views, view.key)))
            << view.key;
        EXPECT_EQ(indexOf(impl.lookupMsgById(view.messageId)),
                  viewIndex(firstById(views, view.messageId)))
            << view.key;
    }

    // An empty prefix lists every field key, so the count must equal the fields summed over all
    // views.
    const auto keys = session.getKeys("");
    size_t fieldCount = 0;
    for (const auto& view : views)
        fieldCount += view.fields.size();
    EXPECT_EQ(keys.size(), fieldCount);

    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        const auto param = session.getParam(key);
        const auto* message = impl.lookupMsg(key);
        ASSERT_NE(message, nullptr);
        // The field is the first of its message whose full key is this key.
        const PackedStructView::Field* expected = nullptr;
        // A full key is the message key followed by the field key, and getParam must resolve to
        // the first field that produces it.
        for (const auto& field : message->view.fields) {
            if (std::string(message->view.key) + std::string(field.key) == key) {
                expected = &field;
                break;
            }
        }
        EXPECT_EQ(param.impl().field, expected);
        EXPECT_NO_THROW((void)param.get());
        EXPECT_NO_THROW((void)param.limits());
        // Writing back the decoded value must pass set_check without throwing, whatever the field
        // type.
        EXPECT_NO_THROW((void)param.set_check(param.get()));
    }

    std::ostringstream printed;
    printed << session;
    const std::string text = printed.str();
    // The printed parameter table ends at the first run of three newlines, and each key must take
    // exactly one line of it.
    const auto tableEnd = text.find("\n\n\n");
    const std::string table =
        text.substr(0, tableEnd == std::string::npos ? text.size() : tableEnd + 1);
    EXPECT_EQ(static_cast<size_t>(std::count(table.begin(), table.end(), '\n')), keys.size());
}

TEST(SessionOnCatalogues, LookupsAndParametersOfEveryCatalogue) {
    for (const auto& table : tables()) {
        for (const auto& [version, views] : table.apis) {
            SCOPED_TRACE(std::string(table.model) + " " + std::to_string(version.major) + "." +
                         std::to_string(version.minor));
            checkCatalogue(version, views);
        }
    }
    // VexaGamma is not in the table form and is checked on its own at version 0.0.
    SCOPED_TRACE("VexaGamma");
    checkCatalogue({0, 0}, VexaGamma::APIv0::Minor0::api);
}

} // namespace
