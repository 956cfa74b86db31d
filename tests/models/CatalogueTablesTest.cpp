// Every catalogue against the published message tables: message order, identifiers, flags,
// API major byte, sizes and field counts per version, and the order of each known_apis
// table. Then the layout rules every catalogue keeps.

#include "models/CatalogueTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace {

using namespace catalogue_test;

// Checks every device catalogue against hand-written tables. tables() gives, for each group of
// models that share a layout, the versions as columns and one Row per message, holding its
// identifier, its flags and a "SIZE/FIELDS" cell for each column. knownOrders() gives the exact
// entry order of each model's known_apis table. The first two tests match the known_apis tables
// against that order list and against the catalogues reachable by name. The third walks each table
// cell by cell and then checks that no reachable catalogue lacks a table. The last applies
// per-field layout rules to every catalogue from allCatalogues(). The tests share no mutable
// state, only function-local statics built on first use.
struct Row {
    std::string_view key;
    // Compared with the catalogue message's messageId, so it must be unique within one version's
    // catalogue.
    uint8_t id;
    bool readable;
    bool writable;
    bool tick;
    // There must be one cell for each entry of the enclosing Table's versions, indexed by the same
    // column.
    std::vector<std::string_view> cells; // "SIZE/FIELDS" per version, "-" when absent
};

// Every model in models is checked against every version listed, so a group stands for models
// whose catalogues are identical at each of these versions; VexaDelta and VexaEpsilon appear in
// two groups because 1.7 has rows of its own.
struct Table {
    std::vector<std::string_view> models;
    std::vector<ORV::OrvaneDeviceVersionPair> versions;
    std::vector<Row> rows;
};

// Built once on first call and kept for the life of the program, so the string_view keys and cells
// keep pointing at literals.
const std::vector<Table>& tables() {
    static const std::vector<Table> t{
        {{"VexaDelta2", "VexaEpsilon2"},
         {{1, 5},
          {1, 6},
          {1, 9},
          {1, 10},
          {1, 11},
          {1, 12},
          {1, 13},
          {2, 0},
          {2, 1},
          {2, 2},
          {2, 3}},
         {
             {"/status",
              6,
              true,
              false,
              true,
              {"14/8", "14/8", "15/10", "15/10", "17/11", "17/11", "17/11", "17/11", "17/11",
               "17/11", "17/11"}},
             {"/routing",
              1,
              true,
              true,
              true,
              {"5/5", "5/5", "6/6", "6/7", "6/7", "6/7", "6/7", "6/7", "6/7", "6/7", "6/7"}},
             {"/input",
              4,
              true,
              true,
              true,
              {"38/42", "38/42", "38/43", "38/43", "38/43", "38/43", "38/44", "38/44", "38/44",
               "38/44", "38/44"}},
             {"/output",
              5,
              true,
              true,
              true,
              {"2/3", "2/4", "2/4", "2/4", "2/4", "2/4", "2/4", "2/4", "2/4", "2/4", "2/4"}},
             {"/level",
              2,
              true,
              false,
              true,
              {"21/21", "21/21", "21/21", "21/21", "21/21", "21/21", "21/21", "21/21", "21/21",
               "21/21", "21/21"}},
             {"/trigger",
              3,
              false,
              true,
              true,
              {"12/3", "12/3", "12/3", "12/3", "12/3", "12/3", "12/3", "12/3", "12/3", "12/3",
               "12/3"}},
             {"/proddata",
              24,
              false,
              true,
              false,
              {"24/2", "24/2", "24/2", "24/2", "24/2", "24/2", "24/2", "24/2", "24/2", "24/2",
               "24/2"}},
             {"/leds",
              22,
              true,
              true,
              true,
              {"51/15", "51/15", "51/15", "51/15", "51/15", "51/15", "51/15", "59/17", "60/18",
               "61/19", "61/19"}},
             {"/prod",
              23,
              true,
              true,
              false,
              {"2/2", "2/2", "2/2", "2/2", "5/4", "5/4", "5/4", "5/4", "5/4", "5/4", "5/4"}},
             {"/version",
              0,
              true,
              false,
              false,
              {"117/17", "117/17", "117/17", "117/17", "117/17", "117/17", "117/17", "117/17",
               "117/17", "117/17", "117/17"}},
         }},
        {{"VexaAlpha", "VexaBeta"},
         {{5, 2}, {5, 3}, {5, 4}},
         {
             {"/config", 0, true, true, true, {"14/9", "16/11", "16/11"}},
             {"/status", 1, true, false, false, {"8/2", "8/2", "8/2"}},
             {"/version", 10, true, false, false, {"52/18", "52/18", "54/18"}},
         }},
        {{"VexaGamma"}, {{0, 0}}, {{"/config", 0, true, true, true, {"19/12"}}}},
        {{"VexaDelta", "VexaEpsilon"},
         {{1, 2}, {1, 3}, {1, 4}},
         {
             {"/config", 0, true, true, true, {"29/24", "34/29", "34/29"}},
             {"/status", 1, true, false, true, {"10/4", "10/4", "10/4"}},
             {"/version", 10, true, false, false, {"51/17", "51/17", "53/17"}},
         }},
        {{"VexaBeta2"},
         {{1, 0}, {1, 1}, {1, 3}, {1, 4}, {1, 5}},
         {
             {"/status", 6, true, false, true, {"15/9", "15/9", "15/9", "15/9", "15/9"}},
             {"/routing", 1, true, true, true, {"6/7", "6/7", "6/7", "6/7", "6/7"}},
             {"/input", 4, true, true, true, {"38/43", "38/43", "38/43", "38/43", "38/43"}},
             {"/output", 5, true, true, true, {"2/3", "2/3", "2/3", "2/3", "2/3"}},
             {"/level", 2, true, false, true, {"21/21", "21/21", "21/21", "21/21", "21/21"}},
             {"/trigger", 3, false, true, true, {"12/3", "12/3", "12/3", "12/3", "12/3"}},
             {"/proddata", 24, false, true, false, {"24/2", "24/2", "24/2", "24/2", "24/2"}},
             {"/leds", 22, true, true, true, {"51/15", "59/17", "61/19", "61/19", "61/20"}},
             {"/prod", 23, true, true, false, {"3/3", "4/4", "5/5", "5/5", "5/5"}},
             {"/version",
              0,
              true,
              false,
              false,
              {"117/17", "117/17", "117/17", "117/17", "117/17"}},
         }},
        {{"VexaZeta"},
         {{1, 12}, {1, 13}, {1, 14}, {1, 15}, {1, 16}, {1, 17}, {1, 18}, {1, 19}, {1, 20}},
         {
             {"/ducking",
              8,
              true,
              true,
              true,
              {"96/192", "96/192", "96/192", "96/192", "96/192", "96/192", "96/192", "96/192",
               "96/192"}},
             {"/standalone_ducking",
              18,
              true,
              false,
              false,
              {"-", "-", "-", "96/192", "96/192", "96/192", "96/192", "96/192", "96/192"}},
             {"/status",
              6,
              true,
              false,
              true,
              {"16/14", "16/14", "16/14", "17/17", "17/17", "21/19", "21/19", "21/19", "21/19"}},
             {"/routing",
              1,
              true,
              true,
              true,
              {"98/193", "98/198", "98/198", "98/198", "98/202", "98/202", "98/202", "98/202",
               "98/202"}},
             {"/standalone_routing",
              11,
              true,
              false,
              false,
              {"-", "-", "-", "98/198", "98/202", "98/202", "98/202", "98/202", "98/202"}},
             {"/input",
              4,
              true,
              true,
              true,
              {"79/86", "79/90", "79/90", "79/90", "79/89", "79/89", "79/89", "79/91", "79/91"}},
             {"/standalone_input",
              14,
              true,
              false,
              false,
              {"-", "-", "-", "79/90", "79/89", "79/89", "79/89", "79/91", "79/91"}},
             {"/output",
              5,
              true,
              true,
              true,
              {"6/8", "7/12", "7/12", "7/12", "7/12", "7/12", "7/12", "7/12", "7/12"}},
             {"/standalone_output",
              15,
              true,
              false,
              false,
              {"-", "-", "-", "7/12", "7/12", "7/12", "7/12", "7/12", "7/12"}},
             {"/level",
              2,
              true,
              false,
              true,
              {"148/148", "148/148", "148/148", "148/148", "148/148", "148/148", "148/148",
               "148/148", "148/148"}},
             {"/trigger",
              3,
              false,
              true,
              true,
              {"12/3", "12/3", "12/3", "12/3", "12/3", "12/3", "12/3", "12/3", "12/3"}},
             {"/proddata",
              24,
              false,
              true,
              false,
              {"24/2", "24/2", "24/2", "24/2", "24/2", "24/2", "24/2", "24/2", "24/2"}},
             {"/prod",
              23,
              true,
              true,
              false,
              {"2/2", "2/2", "2/2", "2/2", "2/2", "7/5", "7/5", "7/5", "7/5"}},
             {"/version",
              0,
              true,
              false,
              false,
              {"117/17", "117/17", "117/17", "117/17", "117/17", "117/17", "117/17", "117/17",
               "117/17"}},
         }},
        // 1.7 speaks the second-generation layout, in its own order and identifiers.
        {{"VexaDelta", "VexaEpsilon"},
         {{1, 7}},
         {
             {"/status", 6, true, false, true, {"14/8"}},
             {"/routing", 1, true, true, true, {"6/6"}},
             {"/input", 4, true, true, true, {"38/43"}},
             {"/output", 5, true, true, true, {"2/4"}},
             {"/level", 2, true, false, true, {"21/21"}},
             {"/trigger", 3, false, true, true, {"12/3"}},
             {"/proddata", 24, false, true, false, {"24/2"}},
             {"/leds", 22, true, true, true, {"51/15"}},
             {"/prod", 23, true, true, false, {"2/2"}},
             {"/version", 0, true, false, false, {"117/17"}},
         }},
    };
    return t;
}

// Expected entry sequence of one model's known_apis table, which is not sorted by version;
// VexaDelta2, for example, starts with 2.3 and then 1.9.
struct KnownOrder {
    std::string_view model;
    std::vector<ORV::OrvaneDeviceVersionPair> order;
};

const std::vector<KnownOrder>& knownOrders() {
    // Shared by both second-generation models, since their known_apis tables list the same
    // versions in the same order.
    static const std::vector<ORV::OrvaneDeviceVersionPair> delta2{
        {2, 3}, {1, 9}, {1, 11}, {2, 0}, {1, 10}, {1, 13}, {1, 12}, {2, 2}, {1, 5}, {1, 6}, {2, 1}};
    static const std::vector<KnownOrder> t{
        {"VexaDelta2", delta2},
        {"VexaEpsilon2", delta2},
        {"VexaAlpha", {{5, 4}, {5, 3}, {5, 2}}},
        {"VexaBeta", {{5, 4}, {5, 3}, {5, 2}}},
        {"VexaDelta", {{1, 2}, {1, 3}, {1, 7}, {1, 4}}},
        {"VexaEpsilon", {{1, 2}, {1, 3}, {1, 7}, {1, 4}}},
        {"VexaBeta2", {{1, 5}, {1, 0}, {1, 1}, {1, 4}, {1, 3}}},
        {"VexaZeta",
         {{1, 17}, {1, 18}, {1, 13}, {1, 12}, {1, 14}, {1, 15}, {1, 19}, {1, 20}, {1, 16}}},
    };
    return t;
}

// Linear search of modelTables(). The returned span views the known_apis array itself, not the
// temporary vector, so it stays valid after the loop. An unknown model gives an empty span, which
// makes the first test's size assertion fail.
std::span<const KnownApi> apisOf(std::string_view model) {
    for (const ModelTable& t : modelTables()) {
        if (t.model == model) {
            return t.apis;
        }
    }
    return {};
}

// Formats a version as major.minor, e.g. {1, 7} gives "1.7", so failures print versions as text;
// the form matches the names CatalogueRef::name() builds.
std::string versionName(ORV::OrvaneDeviceVersionPair v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor);
}

// Checks the length first with ASSERT so the per-entry loop never reads past either sequence; each
// entry must also carry a non-empty catalogue.
TEST(CatalogueTables, KnownApisListTheVersionsInTableOrder) {
    for (const KnownOrder& expected : knownOrders()) {
        SCOPED_TRACE(std::string(expected.model));
        const auto apis = apisOf(expected.model);
        ASSERT_EQ(apis.size(), expected.order.size());
        for (std::size_t i = 0; i < apis.size(); ++i) {
            EXPECT_EQ(versionName(apis[i].first), versionName(expected.order[i])) << "entry " << i;
            EXPECT_FALSE(apis[i].second.empty());
        }
    }
}

// Every catalogue is reachable under ORV::<Model>::APIv<major>::Minor<minor>::api, and each
// known_apis entry pairs its version with exactly that array (equal catalogues of two models
// may be one array, so the name of each model is checked on its own).
#define VEXA_NAMED(model, major, minor)                                                            \
    Named {                                                                                        \
#model, {major, minor }, ORV::model::APIv##major::Minor##minor::api                        \
    }
// For each named catalogue, exactly one known_apis entry of that model must have its version, and
// that entry must view the very same array (same data pointer and size), not merely equal
// contents.
TEST(CatalogueTables, KnownApisPairEachVersionWithTheCatalogueOfThatName) {
    struct Named {
        std::string_view model;
        ORV::OrvaneDeviceVersionPair version;
        std::span<const PackedStructView> api;
    };
    const std::vector<Named> named{
        VEXA_NAMED(VexaZeta, 1, 12),     VEXA_NAMED(VexaZeta, 1, 13),
        VEXA_NAMED(VexaZeta, 1, 14),     VEXA_NAMED(VexaZeta, 1, 15),
        VEXA_NAMED(VexaZeta, 1, 16),     VEXA_NAMED(VexaZeta, 1, 17),
        VEXA_NAMED(VexaZeta, 1, 18),     VEXA_NAMED(VexaZeta, 1, 19),
        VEXA_NAMED(VexaZeta, 1, 20),     VEXA_NAMED(VexaDelta2, 1, 5),
        VEXA_NAMED(VexaDelta2, 1, 6),    VEXA_NAMED(VexaDelta2, 1, 9),
        VEXA_NAMED(VexaDelta2, 1, 10),   VEXA_NAMED(VexaDelta2, 1, 11),
        VEXA_NAMED(VexaDelta2, 1, 12),   VEXA_NAMED(VexaDelta2, 1, 13),
        VEXA_NAMED(VexaDelta2, 2, 0),    VEXA_NAMED(VexaDelta2, 2, 1),
        VEXA_NAMED(VexaDelta2, 2, 2),    VEXA_NAMED(VexaDelta2, 2, 3),
        VEXA_NAMED(VexaEpsilon2, 1, 5),  VEXA_NAMED(VexaEpsilon2, 1, 6),
        VEXA_NAMED(VexaEpsilon2, 1, 9),  VEXA_NAMED(VexaEpsilon2, 1, 10),
        VEXA_NAMED(VexaEpsilon2, 1, 11), VEXA_NAMED(VexaEpsilon2, 1, 12),
        VEXA_NAMED(VexaEpsilon2, 1, 13), VEXA_NAMED(VexaEpsilon2, 2, 0),
        VEXA_NAMED(VexaEpsilon2, 2, 1),  VEXA_NAMED(VexaEpsilon2, 2, 2),
        VEXA_NAMED(VexaEpsilon2, 2, 3),  VEXA_NAMED(VexaBeta2, 1, 0),
        VEXA_NAMED(VexaBeta2, 1, 1),     VEXA_NAMED(VexaBeta2, 1, 3),
        VEXA_NAMED(VexaBeta2, 1, 4),     VEXA_NAMED(VexaBeta2, 1, 5),
        VEXA_NAMED(VexaAlpha, 5, 2),     VEXA_NAMED(VexaAlpha, 5, 3),
        VEXA_NAMED(VexaAlpha, 5, 4),     VEXA_NAMED(VexaBeta, 5, 2),
        VEXA_NAMED(VexaBeta, 5, 3),      VEXA_NAMED(VexaBeta, 5, 4),
        VEXA_NAMED(VexaDelta, 1, 2),     VEXA_NAMED(VexaDelta, 1, 3),
        VEXA_NAMED(VexaDelta, 1, 4),     VEXA_NAMED(VexaDelta, 1, 7),
        VEXA_NAMED(VexaEpsilon, 1, 2),   VEXA_NAMED(VexaEpsilon, 1, 3),
        VEXA_NAMED(VexaEpsilon, 1, 4),   VEXA_NAMED(VexaEpsilon, 1, 7),
    };
    // Counts names per model so the final loop can detect table entries that have no matching
    // name.
    std::map<std::string_view, std::size_t> perModel;
    for (const Named& n : named) {
        SCOPED_TRACE(std::string(n.model) + " " + versionName(n.version));
        ++perModel[n.model];
        std::size_t hits = 0;
        for (const KnownApi& entry : apisOf(n.model)) {
            if (entry.first == n.version) {
                ++hits;
                EXPECT_EQ(entry.second.data(), n.api.data());
                EXPECT_EQ(entry.second.size(), n.api.size());
            }
        }
        // Zero hits means the version is missing from the model's table; two means it is listed
        // twice.
        EXPECT_EQ(hits, 1u);
    }
    // Nothing in a table that has no name of its own.
    for (const ModelTable& t : modelTables()) {
        // operator[] yields 0 for a model with no names, so such a table fails here instead of
        // being skipped; because every name hit exactly once, equal counts leave no room for an
        // unnamed entry.
        EXPECT_EQ(perModel[t.model], t.apis.size()) << t.model;
    }
}
#undef VEXA_NAMED

// For each model of a group and each version column, finds the catalogue and checks every tabled
// message's size, field count, identifier, flags and API major byte. It also checks that rows
// marked "-" are absent and compares the catalogue's message order with the row order.
TEST(CatalogueTables, EveryMessageOfEveryVersionHasTheTabledHeaderSizeAndFieldCount) {
    // Collects "Model major.minor" names in the same format as CatalogueRef::name(), so the last
    // loop can spot catalogues that no table describes.
    std::set<std::string> covered;
    for (const Table& table : tables()) {
        for (std::string_view model : table.models) {
            for (std::size_t col = 0; col < table.versions.size(); ++col) {
                const auto v = table.versions[col];
                const std::string name = std::string(model) + " " + versionName(v);
                SCOPED_TRACE(name);
                std::span<const PackedStructView> api;
                // If nothing matches, api stays empty and the ASSERT below ends this test for the
                // model and version.
                for (const CatalogueRef& c : allCatalogues()) {
                    if (c.model == model && c.version == v) {
                        api = c.api;
                    }
                }
                ASSERT_FALSE(api.empty()) << "no catalogue";
                covered.insert(name);

                // Holds the rows in table order minus the absent ones; VexaZeta 1.12, for example,
                // has no standalone rows, so its expected order starts /ducking, /status,
                // /routing.
                std::vector<std::string_view> expectedOrder;
                for (const Row& row : table.rows) {
                    // Worked case: VexaZeta column 3 is 1.15, where /standalone_ducking reads
                    // "96/192"; columns 0 to 2 (1.12 to 1.14) read "-", so there the message must
                    // be missing.
                    if (row.cells[col] == "-") {
                        EXPECT_EQ(message(api, row.key), nullptr) << row.key << " must be absent";
                        continue;
                    }
                    expectedOrder.push_back(row.key);
                    const PackedStructView* m = message(api, row.key);
                    // The ASSERT stops this test here, since the checks below dereference m.
                    ASSERT_NE(m, nullptr) << row.key;
                    // Rebuilds the cell from the catalogue, e.g. a message of size 117 with 17
                    // fields gives "117/17", so the check is plain string equality.
                    const std::string cell =
                        std::to_string(m->size) + "/" + std::to_string(m->fields.size());
                    EXPECT_EQ(cell, row.cells[col]) << row.key;
                    EXPECT_EQ(m->messageId, row.id) << row.key;
                    EXPECT_EQ(m->readable, row.readable) << row.key;
                    EXPECT_EQ(m->writable, row.writable) << row.key;
                    EXPECT_EQ(m->tick, row.tick) << row.key;
                    // Each message records the major of the version it belongs to, so VexaDelta2's
                    // 2.x messages carry 2 and its 1.x messages carry 1.
                    EXPECT_EQ(m->apiMajorVersion, v.major) << row.key;
                }
                // Order is checked separately because the loop above finds messages by key, which
                // would pass with any order or with extra untabled messages.
                std::vector<std::string_view> order;
                for (const PackedStructView& m : api) {
                    order.push_back(m.key);
                }
                EXPECT_EQ(order, expectedOrder);
            }
        }
    }
    // Every catalogue reachable through the public headers is one the tables describe.
    for (const CatalogueRef& c : allCatalogues()) {
        EXPECT_TRUE(covered.count(c.name()) == 1) << c.name() << " is not in the tables";
    }
}

// The rules that sessions rely on, for every field of every catalogue.
TEST(CatalogueTables, EveryCatalogueKeepsTheLayoutRules) {
    // These are the only type letters a field may have; each rule below names the letters it
    // applies to.
    const std::string_view letters = "bcfgiunpq";
    for (const CatalogueRef& c : allCatalogues()) {
        SCOPED_TRACE(c.name());
        // Per catalogue, message keys and identifiers must be unique, and each enumeration name
        // must map to one object across all messages.
        std::set<std::string_view> messageKeys;
        std::set<uint8_t> ids;
        std::map<std::string_view, const PackedStructView::Enum*> enumByName;
        for (const PackedStructView& m : c.api) {
            SCOPED_TRACE(std::string(m.key));
            // A message key is a single segment, one leading slash and no other, which is what
            // lets parameter() split a full key after the message key.
            EXPECT_TRUE(m.key.starts_with("/") && m.key.find('/', 1) == std::string_view::npos);
            EXPECT_TRUE(messageKeys.insert(m.key).second) << "message key twice";
            EXPECT_TRUE(ids.insert(m.messageId).second) << "message id twice";
            std::set<std::string_view> fieldKeys;
            // Maps each bit index within the message (8 times the byte offset plus the bit
            // position) to the field that claims it.
            std::map<std::size_t, std::string_view> bitOwner;
            for (const PackedStructView::Field& f : m.fields) {
                SCOPED_TRACE(std::string(f.key));
                // The type is exactly one character; ASSERT because f.type[0] is read next.
                ASSERT_EQ(f.type.size(), 1u);
                const char t = f.type[0];
                EXPECT_NE(letters.find(t), std::string_view::npos);
                EXPECT_TRUE(f.key.starts_with("/"));
                EXPECT_TRUE(fieldKeys.insert(f.key).second) << "field key twice";
                // Widened to size_t before adding, so offset plus size cannot wrap in a narrower
                // type.
                EXPECT_LE(std::size_t{f.offset} + f.size, m.size) << "field outside its message";
                // Letters b, g, n, p and q must carry bit information and all others must not; b
                // and g then use it for position and width.
                const bool needsBits = std::string_view("bgnpq").find(t) != std::string_view::npos;
                EXPECT_EQ(f.bits.has_value(), needsBits);
                // A b field is a single bit: width 0 and pos inside the field's bytes, so a 1-byte
                // field allows pos 0 to 7.
                if (t == 'b') {
                    EXPECT_LT(f.bits->pos, 8 * f.size);
                    EXPECT_EQ(f.bits->width, 0);
                }
                // A g field spans width bits from pos, 1 to 31 wide and wholly inside its bytes; a
                // 2-byte field at pos 4 may be at most 12 wide.
                if (t == 'g') {
                    EXPECT_GE(f.bits->width, 1);
                    EXPECT_LE(f.bits->width, 31);
                    EXPECT_LE(f.bits->pos + f.bits->width, 8 * f.size);
                }
                if (t == 'f') {
                    EXPECT_EQ(f.size, 4);
                }
                // The letters i, u, n, p and q occupy 1, 2 or 4 bytes.
                if (std::string_view("iunpq").find(t) != std::string_view::npos) {
                    EXPECT_TRUE(f.size == 1 || f.size == 2 || f.size == 4);
                }
                // min, max and step must use the same variant alternative, and the letter fixes
                // which one: 0 for i, 1 for u and g, 2 for any other letter allowed limits.
                if (f.limits) {
                    const std::size_t alt = f.limits->min.index();
                    EXPECT_EQ(f.limits->max.index(), alt);
                    EXPECT_EQ(f.limits->step.index(), alt);
                    const std::size_t want = t == 'i' ? 0 : (t == 'u' || t == 'g') ? 1 : 2;
                    EXPECT_EQ(std::string_view("bc").find(t), std::string_view::npos)
                        << "b and c fields take no limits";
                    EXPECT_EQ(alt, want) << "limits hold the letter's alternative";
                }
                // Only u, g and b fields may name an enumeration. emplace keeps the first object
                // seen for a name, so a later field with that name but a different object fails
                // the comparison.
                if (f.enumeration) {
                    EXPECT_NE(std::string_view("ugb").find(t), std::string_view::npos);
                    const auto [at, fresh] = enumByName.emplace(f.enumeration->name, f.enumeration);
                    EXPECT_EQ(at->second, f.enumeration)
                        << "two objects for enumeration " << f.enumeration->name;
                }
                // Only bit fields may share bytes, and never a bit.
                std::size_t first = 8 * f.offset;
                std::size_t count = 8 * f.size;
                if (t == 'b') {
                    first += f.bits->pos;
                    count = 1;
                } else if (t == 'g') {
                    first += f.bits->pos;
                    count = f.bits->width;
                }
                // emplace fails for a bit already claimed and the message names the earlier owner;
                // overlap with any non-bit field's bytes fails the same way.
                for (std::size_t bit = first; bit < first + count; ++bit) {
                    const auto [at, fresh] = bitOwner.emplace(bit, f.key);
                    EXPECT_TRUE(fresh) << "bit " << bit << " also belongs to " << at->second;
                }
            }
        }
        // Counts distinct enumeration names, so one enumeration used by many fields counts once.
        EXPECT_LE(enumByName.size(), 11u);
    }
}

} // namespace
