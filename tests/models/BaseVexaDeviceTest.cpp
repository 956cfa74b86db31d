/*
 * Exercises BaseVexaDevice through TableModel, whose open binds a catalogue table chosen by the
 * test, on a ScriptedDeviceBackend that reports a chosen API version, DFU state and memory.
 * Catalogue choice is checked directly through BaseVexaDevice::Impl::lookupSessionAPI. The
 * ModelOpen fixture then follows open, first poll, firmware-version read, tick, close, reopen and
 * destruction, counting backend reads and closes in a shared Log. LogCapture swaps spdlog's
 * default logger, so tests can assert on exactly what was logged. LegacyVexaDevice is checked for
 * the framing it sets on its backend and for its firmware-download options.
 */
#include "models/ModelTestCatalogues.h"
#include "models/ScriptedDeviceBackend.h"
#include "transport/RecordingControlBackend.h"

#include <VexaAPI/BaseVexaDeviceImpl.h>
#include <VexaAPI/LegacyUAC1VendorUSBBackendStrategy.h>
#include <VexaAPI/LegacyVexaDevice.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <optional>

namespace ORV {
namespace {

using Testing::catalogueTag;
using Testing::ModelTestCatalogues;
using Testing::ScriptedDeviceBackend;
using Script = ScriptedDeviceBackend::Script;

// The same pair of numbers is passed again as the single entry of every model's second constructor
// argument.
const OrvaneDeviceID kId{0x1234, 0x0001, "SN1"};

// A model whose catalogue table a test chooses.
class TableModel : public BaseVexaDevice {
public:
    TableModel(std::unique_ptr<IOrvaneDeviceBackend> backend,
               std::vector<BaseVexaDevice::KnownApi> table)
        : BaseVexaDevice(kId, {{0x1234, 0x0001}}, std::move(backend)), table_(std::move(table)) {}

    // The table is bound only after the base open returns, so a throwing base open never reaches
    // bindKnownApi. The base result is passed through unchanged.
    int open(bool allowDFU) override {
        const int result = BaseVexaDevice::open(allowDFU);
        bindKnownApi(table_);
        return result;
    }

    std::vector<BaseVexaDevice::KnownApi> table_;
};

// Captures what the library logs on the default logger during a test.
class LogCapture {
public:
    // Installs a logger at trace level that writes only "level|message" into a 16-line ring
    // buffer. The destructor restores the previous default, so a capture must end within its test,
    // and lines beyond the last 16 are lost.
    LogCapture()
        : previous_(spdlog::default_logger()),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16)) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::trace);
        logger->set_pattern("%l|%v");
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    // Formatted lines keep the pattern's line ending; stripping trailing CR and LF lets them
    // compare equal to plain strings.
    std::vector<std::string> lines() const {
        std::vector<std::string> out = sink_->last_formatted();
        for (std::string& line : out) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                line.pop_back();
            }
        }
        return out;
    }

private:
    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Catalogue choice for a device reporting a version, over tables in the order the model
// classes use.
struct LookupRow {
    const char* table;
    OrvaneDeviceVersionPair reported;
    const char* expected; // "" for no catalogue

    friend void PrintTo(const LookupRow& r, std::ostream* os) {
        *os << r.table << " reporting " << r.reported.major << "." << r.reported.minor;
    }
};

class CatalogueChoice : public testing::TestWithParam<LookupRow> {
protected:
    // Versions are listed out of order, so taking the first or last match by position would pick
    // differently from taking the highest. Any name not listed here gets the "first-gen" table.
    std::vector<BaseVexaDevice::KnownApi> tableNamed(const std::string& name) {
        if (name == "delta2") {
            return catalogues.table({{2, 3},
                                     {1, 9},
                                     {1, 11},
                                     {2, 0},
                                     {1, 10},
                                     {1, 13},
                                     {1, 12},
                                     {2, 2},
                                     {1, 5},
                                     {1, 6},
                                     {2, 1}});
        }
        if (name == "beta2") {
            return catalogues.table({{1, 5}, {1, 0}, {1, 1}, {1, 4}, {1, 3}});
        }
        if (name == "zeta") {
            return catalogues.table(
                {{1, 17}, {1, 18}, {1, 13}, {1, 12}, {1, 14}, {1, 15}, {1, 19}, {1, 20}, {1, 16}});
        }
        return catalogues.table({{5, 4}, {5, 3}, {5, 2}});
    }

    ModelTestCatalogues catalogues;
};

TEST_P(CatalogueChoice, PicksTheNewestMinorNotAboveTheDeviceElseOneDotZero) {
    const LookupRow& row = GetParam();
    auto backend = std::make_unique<ScriptedDeviceBackend>(Script{.apiVersion = row.reported});
    // An empty table of its own: the lookup below is given its table directly.
    TableModel device(std::move(backend), {});
    device.open(false);
    // Created after open, so anything open logs for its empty table stays out of the captured
    // lines.
    LogCapture log;

    auto session = BaseVexaDevice::Impl::lookupSessionAPI(device, tableNamed(row.table));

    if (std::string(row.expected).empty()) {
        EXPECT_EQ(session, nullptr);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"error|Compatible API not found!"});
    } else {
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(catalogueTag(SessionAPI(std::move(session))), row.expected);
        EXPECT_TRUE(log.lines().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    ModelTables, CatalogueChoice,
    testing::Values(LookupRow{"delta2", {2, 5}, "v2.3"}, LookupRow{"delta2", {1, 8}, "v1.6"},
                    LookupRow{"delta2", {1, 4}, ""}, LookupRow{"delta2", {3, 0}, ""},
                    LookupRow{"delta2", {1, 11}, "v1.11"}, LookupRow{"delta2", {2, 0}, "v2.0"},
                    LookupRow{"beta2", {1, 2}, "v1.1"}, LookupRow{"beta2", {0, 9}, "v1.0"},
                    LookupRow{"beta2", {2, 0}, "v1.0"}, LookupRow{"beta2", {1, 9}, "v1.5"},
                    LookupRow{"zeta", {1, 11}, ""}, LookupRow{"zeta", {1, 25}, "v1.20"},
                    LookupRow{"first-gen", {5, 3}, "v5.3"}, LookupRow{"first-gen", {5, 9}, "v5.4"},
                    LookupRow{"first-gen", {5, 1}, ""}, LookupRow{"first-gen", {0, 0}, ""}));

// Two 1.2 and two 1.0 entries: reporting 1.3 picks twoA, reporting 1.1 picks oneA, and 4.0 falls
// back to oneA, so the earlier entry wins each tie.
TEST(CatalogueChoiceTies, FirstOfEqualVersionsWinsForMatchAndForFallback) {
    ModelTestCatalogues c;
    const std::vector<BaseVexaDevice::KnownApi> table{{{1, 0}, c.make("oneA")},
                                                      {{1, 2}, c.make("twoA")},
                                                      {{1, 2}, c.make("twoB")},
                                                      {{1, 0}, c.make("oneB")}};
    for (auto [reported, expected] :
         {std::pair<OrvaneDeviceVersionPair, const char*>{{1, 3}, "twoA"},
          {{1, 1}, "oneA"},
          {{4, 0}, "oneA"}}) {
        TableModel device(std::make_unique<ScriptedDeviceBackend>(Script{.apiVersion = reported}),
                          {});
        device.open(false);
        auto session = BaseVexaDevice::Impl::lookupSessionAPI(device, table);
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(catalogueTag(SessionAPI(std::move(session))), expected);
    }
}

// A DFU device quietly gets nullptr. A never-opened device and a closed one both throw
// runtime_error instead, and none of the three logs anything.
TEST(CatalogueChoiceStates, DeviceInDfuModeGetsNoCatalogueAndAClosedOneIsRefused) {
    ModelTestCatalogues c;
    const auto table = c.table({{1, 0}, {1, 2}});
    TableModel dfu(
        std::make_unique<ScriptedDeviceBackend>(Script{.apiVersion = {1, 2}, .inDFU = true}), {});
    dfu.open(true);
    // Never opened, and opened then closed: there is no reported version to match.
    TableModel fresh(std::make_unique<ScriptedDeviceBackend>(Script{.apiVersion = {1, 2}}), {});
    TableModel closed(std::make_unique<ScriptedDeviceBackend>(Script{.apiVersion = {1, 2}}), table);
    closed.open(false);
    closed.close();
    LogCapture log;

    EXPECT_EQ(BaseVexaDevice::Impl::lookupSessionAPI(dfu, table), nullptr);
    for (TableModel* device : {&fresh, &closed}) {
        try {
            BaseVexaDevice::Impl::lookupSessionAPI(*device, table);
            ADD_FAILURE() << "a closed device has no version to match";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Device must be opened first.");
        }
    }
    EXPECT_TRUE(log.lines().empty());
}

// memory[0] holds the "/version" bytes and memory[1] the "/state" value 42. backend_ is a raw
// pointer into a backend the model owns, valid only while that model lives.
class ModelOpen : public testing::Test {
protected:
    // A device reporting 1.2 whose "/version" message holds firmware 3.10.2.
    std::unique_ptr<TableModel> device(Script script, std::vector<BaseVexaDevice::KnownApi> table) {
        auto backend = std::make_unique<ScriptedDeviceBackend>(script, &log);
        backend->memory[0] = {3, 10, 2};
        backend->memory[1] = {42};
        backend_ = backend.get();
        return std::make_unique<TableModel>(std::move(backend), std::move(table));
    }
    std::unique_ptr<TableModel> device() {
        return device(Script{.apiVersion = {1, 2}}, catalogues.table({{1, 0}, {1, 2}}));
    }

    ModelTestCatalogues catalogues;
    ScriptedDeviceBackend::Log log;
    ScriptedDeviceBackend* backend_ = nullptr;
};

TEST_F(ModelOpen, BindsTheCatalogueRunsTheFirstPollAndReadsTheFirmwareVersion) {
    auto d = device();

    EXPECT_EQ(d->open(false), 7);

    auto session = d->getSessionAPI();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->getVersion(), (OrvaneDeviceVersionPair{1, 2}));
    EXPECT_EQ(catalogueTag(*session), "v1.2");
    EXPECT_EQ(log.reads, 2); // the polled "/state" and "/version"
    EXPECT_EQ(std::get<uint32_t>(session->getParam("/state/value").get()), 42u);
    // The three "/version" bytes 3, 10, 2 become the firmware triple.
    EXPECT_EQ(d->deviceInfo()->fwVersion, (OrvaneDeviceVersionTriple{3, 10, 2}));
}

// Once without a firmware-minor field and once with it typed "c": both give 3.0.0, so the major is
// kept and every component from the unreadable one on stays zero.
TEST_F(ModelOpen, FirmwareVersionStopsAtTheFirstComponentThatCannotBeRead) {
    for (ModelTestCatalogues::Options options :
         {ModelTestCatalogues::Options{.withFwMinor = false},
          ModelTestCatalogues::Options{.fwMinorType = "c"}}) {
        auto d = device(Script{.apiVersion = {1, 0}}, {{{1, 0}, catalogues.make("t", options)}});
        d->open(false);
        EXPECT_EQ(d->deviceInfo()->fwVersion, (OrvaneDeviceVersionTriple{3, 0, 0}));
    }
}

// A missing catalogue does not fail open. The session stays null, fwVersion stays 0.0.0, one error
// is logged and tick makes no reads.
TEST_F(ModelOpen, WithoutMatchingCatalogueTheDeviceIsOpenWithoutSession) {
    LogCapture capture;
    auto d = device(Script{.apiVersion = {3, 0}}, catalogues.table({{1, 2}}));

    EXPECT_EQ(d->open(false), 7);

    EXPECT_EQ(d->getSessionAPI(), nullptr);
    EXPECT_EQ(d->deviceInfo()->fwVersion, (OrvaneDeviceVersionTriple{0, 0, 0}));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"error|Compatible API not found!"});
    EXPECT_NO_THROW(d->tick(false));
    EXPECT_EQ(log.reads, 0);
}

// open(true) on a DFU device keeps the backend's 9.9.9. open(false) on the same device throws
// USBBackendException, still with no session and no reads.
TEST_F(ModelOpen, DeviceInDfuModeGetsNoSessionAndKeepsTheBackendFirmwareVersion) {
    auto d = device(Script{.apiVersion = {1, 2}, .inDFU = true}, catalogues.table({{1, 2}}));

    d->open(true);
    EXPECT_EQ(d->getSessionAPI(), nullptr);
    EXPECT_EQ(d->deviceInfo()->fwVersion, (OrvaneDeviceVersionTriple{9, 9, 9}));

    EXPECT_THROW(d->open(false), Exceptions::USBBackendException);
    EXPECT_EQ(d->getSessionAPI(), nullptr);
    EXPECT_EQ(log.reads, 0);
}

// Reporting 2.0 against 1.5 and 1.0 falls back to 1.0. The first poll then throws
// invalid_argument, yet the 1.0 session stays bound and fwVersion is not replaced.
TEST_F(ModelOpen, FallbackCatalogueOfAnotherMajorFailsTheFirstPollButStaysBound) {
    auto d = device(Script{.apiVersion = {2, 0}}, catalogues.table({{1, 5}, {1, 0}}));

    try {
        d->open(false);
        FAIL() << "the first poll must be refused";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Message API version not supported by the device.");
    }
    auto session = d->getSessionAPI();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->getVersion(), (OrvaneDeviceVersionPair{1, 0}));
    EXPECT_EQ(d->deviceInfo()->fwVersion, (OrvaneDeviceVersionTriple{9, 9, 9}));
}

// Each close still reaches the backend, hence two closes. Afterwards the held session still
// answers with the last polled 42, deviceInfo throws and tick does nothing.
TEST_F(ModelOpen, CloseDropsTheSessionReturnsFalseAndLeavesHostHandlesUsable) {
    auto d = device();
    d->open(false);
    auto held = d->getSessionAPI();

    EXPECT_FALSE(d->close()); // the backend itself reported true
    EXPECT_FALSE(d->close());

    EXPECT_EQ(log.closes, 2);
    EXPECT_EQ(d->getSessionAPI(), nullptr);
    EXPECT_EQ(std::get<uint32_t>(held->getParam("/state/value").get()), 42u);
    EXPECT_THROW(d->deviceInfo(), std::runtime_error);
    EXPECT_NO_THROW(d->tick(false));
}

// Each open builds a new session. A reopen that fails because the backend gives no device
// information leaves none, not the earlier one.
TEST_F(ModelOpen, ReopenReplacesTheSessionAndAFailedReopenLeavesNone) {
    auto d = device();
    d->open(false);
    auto first = d->getSessionAPI();

    d->open(false);
    auto second = d->getSessionAPI();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);

    backend_->script_.hasInfo = false;
    EXPECT_THROW(d->open(false), Exceptions::USBBackendException);
    EXPECT_EQ(d->getSessionAPI(), nullptr);
}

// The order matters: a host set followed by tick writes 77 to device memory, then a device-side
// change followed by tick reads 5 back and marks the field changed.
TEST_F(ModelOpen, TickCarriesHostEditsToTheDeviceAndDeviceChangesBack) {
    auto d = device();
    EXPECT_NO_THROW(d->tick(false)); // never opened: nothing to poll
    EXPECT_EQ(log.reads, 0);

    d->open(false);
    auto value = d->getSessionAPI()->getParam("/state/value");
    value.set(uint32_t{77});
    d->tick(false);
    EXPECT_EQ(backend_->memory[1].at(0), 77);
    EXPECT_EQ(std::get<uint32_t>(value.get()), 77u);

    backend_->memory[1][0] = 5;
    d->tick(false);
    EXPECT_EQ(std::get<uint32_t>(value.get()), 5u);
    EXPECT_TRUE(value.has_changed());
}

// A throwing backend close during destruction is caught and logged as an error instead of
// escaping. closes is only checked as at least 1.
TEST_F(ModelOpen, DestructionSurvivesABackendWhoseCloseThrows) {
    auto d = device(Script{.apiVersion = {1, 2}, .closeThrows = true}, catalogues.table({{1, 2}}));
    d->open(false);
    auto held = d->getSessionAPI();
    LogCapture capture;

    EXPECT_NO_THROW(d.reset());

    EXPECT_GE(log.closes, 1);
    ASSERT_FALSE(capture.lines().empty());
    EXPECT_EQ(capture.lines().front(), "error|Error when closing a device: close failed");
    // The host's handle outlives the device.
    EXPECT_EQ(std::get<uint32_t>(held->getParam("/state/value").get()), 42u);
}

// The framing switches from MK2 to legacy UAC1, with the matching strategy, even though open then
// throws, so it is set before the failing part of open.
TEST(LegacyModel, PresetsTheLegacyUac1FramingOnAVendorBackendEvenWhenOpenFails) {
    auto backend = std::make_unique<Testing::RecordingControlBackend>();
    backend->selectProtocol(VendorUSBOrvaneDeviceBackend::kProtocolMK2);
    auto* vendor = backend.get();
    LegacyVexaDevice device(kId, {{0x1234, 0x0001}}, std::move(backend));

    // This backend reports no device information, so the open itself fails.
    EXPECT_THROW(device.open(false), Exceptions::USBBackendException);

    EXPECT_EQ(vendor->protocolKind(), VendorUSBOrvaneDeviceBackend::kProtocolLegacyUAC1);
    EXPECT_NE(dynamic_cast<LegacyUAC1VendorUSBBackendStrategy*>(vendor->strategy()), nullptr);
}

// Legacy downloads stay in DFU mode and skip serial matching, with libraryFlag set and no
// fallback, on both the sync path and the async path (which yields 1). The base model reboots to
// the application and matches the serial.
TEST(LegacyModel, FirmwareDownloadStaysInDfuModeWithoutSerialMatching) {
    ScriptedDeviceBackend::Log legacyLog, baseLog;
    LegacyVexaDevice legacy(kId, {{0x1234, 0x0001}},
                            std::make_unique<ScriptedDeviceBackend>(Script{}, &legacyLog));
    TableModel base(std::make_unique<ScriptedDeviceBackend>(Script{}, &baseLog), {});
    const OrvaneDeviceFWHolder fw{};

    EXPECT_TRUE(legacy.doFWDownload(fw));
    ASSERT_TRUE(legacyLog.downloadOptions);
    EXPECT_FALSE(legacyLog.downloadOptions->rebootToApplication);
    EXPECT_FALSE(legacyLog.downloadOptions->matchSerialNumber);
    EXPECT_TRUE(legacyLog.downloadOptions->libraryFlag);
    EXPECT_FALSE(legacyLog.downloadOptions->useFallback);

    // Cleared so the async check sees only the options its own call recorded.
    legacyLog.downloadOptions.reset();
    std::atomic<int> progress{0};
    EXPECT_EQ(legacy.doAsyncFWDownload(fw, progress).get(), 1);
    ASSERT_TRUE(legacyLog.downloadOptions);
    EXPECT_FALSE(legacyLog.downloadOptions->rebootToApplication);
    EXPECT_FALSE(legacyLog.downloadOptions->matchSerialNumber);

    EXPECT_TRUE(base.doFWDownload(fw));
    ASSERT_TRUE(baseLog.downloadOptions);
    EXPECT_TRUE(baseLog.downloadOptions->rebootToApplication);
    EXPECT_TRUE(baseLog.downloadOptions->matchSerialNumber);
}

} // namespace
} // namespace ORV
