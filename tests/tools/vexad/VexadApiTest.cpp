// The daemon's JSON API on emulated devices: device list, parameters (read, written all or
// nothing, read back), catalogues, profiles and firmware, with the status codes and stable
// error codes clients rely on.
#include "tools/vexad/DaemonFixture.h"

#include <VexaAPI/Crc32.h>

#include <cstring>

namespace vexad::test {
namespace {

using nlohmann::json;

class VexadApiTest : public DaemonFixture {};

TEST_F(VexadApiTest, ListsTheDevicesWithTheirIdentityModeVersionsAndLocation) {
    const auto [status, devices] = get("/api/v1/devices");
    ASSERT_EQ(status, 200);
    // The fixture plugs exactly one emulated device, and the ASSERT stops the test before
    // devices[0] is read from an empty array.
    ASSERT_EQ(devices.size(), 1u);
    const auto& device = devices[0];
    EXPECT_EQ(device["serial"], kDeltaSerial);
    EXPECT_EQ(device["model"], "VexaDelta2");
    EXPECT_EQ(device["mode"], "APP");
    EXPECT_EQ(device["api"], "2.3");
    EXPECT_TRUE(device["firmware"].is_string());
    EXPECT_EQ(device["location"], "0x01100000");
    EXPECT_EQ(device["poll_ms"], 20);
    EXPECT_EQ(device["vid"], 0x35F1);
    EXPECT_TRUE(device["pid"].is_number());

    EXPECT_EQ(get("/api/v1/devices/d201100000").first, 200) << "serials match in any case";
    // An unknown serial answers 404 with a stable machine code in "code", which clients match
    // instead of the message text.
    const auto [missing, error] = get("/api/v1/devices/NOPE");
    EXPECT_EQ(missing, 404);
    EXPECT_EQ(error["code"], "device-not-found");
}

TEST_F(VexadApiTest, ParamsUnderAPrefixCarryValueTextTypeAccessLimitsAndEnumeration) {
    const auto [status, params] = get("/api/v1/devices/D201100000/params?prefix=/input/xlr1");
    ASSERT_EQ(status, 200);
    ASSERT_TRUE(params.contains("/input/xlr1/gain"));
    // rfind(prefix, 0) only tries a match at position 0, so it equals 0 exactly when the key
    // starts with "/input/xlr1/". This proves no sibling such as "/input/xlr10/..." leaks into the
    // answer.
    for (const auto& [key, entry] : params.items()) {
        EXPECT_EQ(key.rfind("/input/xlr1/", 0), 0u) << key;
    }
    const auto& gain = params["/input/xlr1/gain"];
    EXPECT_EQ(gain["type"], "int");
    EXPECT_TRUE(gain["readable"]);
    EXPECT_TRUE(gain["writable"]);
    EXPECT_EQ(gain["limits"]["max"], 80);
    EXPECT_EQ(gain["limits"]["step"], 1);
    EXPECT_EQ(gain["unit"], "dB");
    EXPECT_TRUE(gain["text"].is_string());

    // An enumerated parameter carries its choices as an "entries" object, and a prefix that names
    // a whole key returns just that key.
    const auto [_, routing] = get("/api/v1/devices/D201100000/params?prefix=/routing/mixer/mode");
    EXPECT_TRUE(routing["/routing/mixer/mode"]["entries"].is_object());

    // Whole path components only; an unknown prefix is an unknown key.
    const auto [notFound, error] = get("/api/v1/devices/D201100000/params?prefix=/input/xlr");
    // "/input/xlr" is a string prefix of "/input/xlr1" but not a whole component, so it matches
    // nothing and is answered like an unknown key.
    EXPECT_EQ(notFound, 404);
    EXPECT_EQ(error["code"], "key-not-found");
}

// Strings are converted by the field's type: "0x20" becomes the int 32 and "on" becomes true. The
// answer holds the values read back after the write, not the ones sent.
TEST_F(VexadApiTest, PatchWritesEveryValueTogetherAndAnswersWhatTheDeviceReadBack) {
    const auto [status, answer] = send("PATCH", "/api/v1/devices/D201100000/params",
                                       R"({"/input/xlr1/gain": "0x20", "/input/xlr1/mute": "on",
                 "/output/headphone1/volume": -12.3})");
    ASSERT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer["/input/xlr1/gain"]["value"], 32);
    EXPECT_EQ(answer["/input/xlr1/mute"]["value"], true);
    // The device keeps floats at the field's step.
    EXPECT_NE(answer["/output/headphone1/volume"]["value"], -12.3);
    // deviceValue reads the emulated device directly, so this checks the write reached hardware
    // and not just the answer. std::get throws if the variant holds another type.
    EXPECT_EQ(std::get<int32_t>(deviceValue("/input/xlr1/gain")), 32);
    EXPECT_TRUE(std::get<bool>(deviceValue("/input/xlr1/mute")));
}

// A table row for the refused PATCH cases: the request body, the expected HTTP status and the
// top-level error code.
struct RefusedPatch {
    const char* name;
    const char* body;
    int status;
    const char* code;       // of the answer
    const char* firstError; // code of the first per-key error, or ""
};

// gtest finds this overload by argument-dependent lookup and prints the case name instead of a
// byte dump of the struct.
void PrintTo(const RefusedPatch& c, std::ostream* os) {
    *os << c.name;
}

class VexadRefusedPatchTest : public DaemonFixture,
                              public ::testing::WithParamInterface<RefusedPatch> {};

TEST_P(VexadRefusedPatchTest, RefusesAndWritesNothing) {
    const auto& c = GetParam();
    // Each body names gain, or fails before any write, so an unchanged gain afterwards shows the
    // whole batch was dropped.
    const auto before = std::get<int32_t>(deviceValue("/input/xlr1/gain"));
    const auto [status, answer] = send("PATCH", "/api/v1/devices/D201100000/params", c.body);
    EXPECT_EQ(status, c.status) << answer.dump();
    EXPECT_EQ(answer["code"], c.code) << answer.dump();
    EXPECT_TRUE(answer["error"].is_string());
    // Malformed or empty bodies are refused as a whole with no per-key "errors" array, so that
    // array is only checked when a per-key code is expected.
    if (std::strlen(c.firstError) != 0) {
        ASSERT_TRUE(answer["errors"].is_array()) << answer.dump();
        EXPECT_EQ(answer["errors"][0]["code"], c.firstError);
        EXPECT_TRUE(answer["errors"][0]["key"].is_string());
    }
    // The good value beside a bad one never reaches the device.
    EXPECT_EQ(std::get<int32_t>(deviceValue("/input/xlr1/gain")), before);
}

// 404 appears only when unknown keys are the sole fault. In UnknownKeyBesideBadValue a bad value
// on a known key turns the answer into 400 invalid-params. Non-objects and {} count as bad-json,
// like unparsable text.
INSTANTIATE_TEST_SUITE_P(
    Cases, VexadRefusedPatchTest,
    ::testing::Values(RefusedPatch{"OutOfRange", R"({"/input/xlr1/gain": 81})", 400,
                                   "invalid-params", "invalid-value"},
                      RefusedPatch{"GoodBesideBad",
                                   R"({"/input/xlr1/gain": 7, "/input/xlr1/mute": "maybe"})", 400,
                                   "invalid-params", "invalid-value"},
                      RefusedPatch{"NotWholeNumber", R"({"/input/xlr1/gain": "5abc"})", 400,
                                   "invalid-params", "invalid-value"},
                      RefusedPatch{"Nan", R"({"/output/headphone1/volume": "nan"})", 400,
                                   "invalid-params", "invalid-value"},
                      RefusedPatch{"ReadOnly",
                                   R"({"/input/xlr1/gain": 7, "/status/xlr1_connected": true})",
                                   400, "invalid-params", "read-only"},
                      RefusedPatch{"UnknownKeyOnly", R"({"/input/xlr9/gain": 7})", 404,
                                   "key-not-found", "key-not-found"},
                      RefusedPatch{"UnknownKeyBesideBadValue",
                                   R"({"/input/xlr1/gain": 7, "/nope": 1, "/input/xlr1/mute": 3})",
                                   400, "invalid-params", "invalid-value"},
                      RefusedPatch{"BadJson", R"({"/input/xlr1/gain": )", 400, "bad-json", ""},
                      RefusedPatch{"NotAnObject", R"([1, 2])", 400, "bad-json", ""},
                      RefusedPatch{"EmptyObject", R"({})", 400, "bad-json", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VexadApiTest, CatalogueListsModelsAndDescribesAKeySpace) {
    const auto [status, catalogue] = get("/api/v1/catalogue");
    ASSERT_EQ(status, 200);
    const auto& models = catalogue["models"];
    const auto delta = std::find_if(models.begin(), models.end(),
                                    [](const json& m) { return m["model"] == "VexaDelta2"; });
    ASSERT_NE(delta, models.end());
    // "2.3" is the api version the device listing reports, so the catalogue must offer that
    // version for the model.
    EXPECT_NE(std::find((*delta)["versions"].begin(), (*delta)["versions"].end(), "2.3"),
              (*delta)["versions"].end());

    const auto [keysStatus, space] = get("/api/v1/catalogue/VexaZeta/1.20");
    ASSERT_EQ(keysStatus, 200);
    // The exact count pins the whole VexaZeta 1.20 key space. Catalogue entries describe keys
    // without values because no device is read.
    EXPECT_EQ(space["keys"].size(), 1188u);
    EXPECT_FALSE(space["keys"][0].contains("value"));

    // Model and version are checked separately: an unknown model is reported before its version is
    // looked at.
    EXPECT_EQ(get("/api/v1/catalogue/VexaNone/1.0").second["code"], "unknown-model");
    EXPECT_EQ(get("/api/v1/catalogue/VexaZeta/9.9").second["code"], "unknown-version");
}

TEST_F(VexadApiTest, ProfileRoundTripsWithADryRunFirst) {
    // The raw client keeps the profile body as exact text so the same bytes can be PUT back later.
    const auto saved = client_->Get("/api/v1/devices/D201100000/profile");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200);
    const auto profile = json::parse(saved->body);
    EXPECT_EQ(profile["format"], "vexa-profile");
    const auto original = profile["settings"]["/input/xlr1/gain"];

    // This moves gain off its saved value. If the original is 40 the new value is 41, otherwise it
    // is 40, so exactly one setting then differs from the profile.
    ASSERT_EQ(send("PATCH", "/api/v1/devices/D201100000/params",
                   json{{"/input/xlr1/gain", original.get<int>() == 40 ? 41 : 40}}.dump())
                  .first,
              200);
    // dry-run=1 only plans. It lists each difference with its target value, and the device value
    // checked below must still be the changed one.
    const auto [dryStatus, plan] =
        send("PUT", "/api/v1/devices/D201100000/profile?dry-run=1", saved->body);
    ASSERT_EQ(dryStatus, 200) << plan.dump();
    EXPECT_TRUE(plan["dryRun"]);
    ASSERT_EQ(plan["differences"].size(), 1u) << plan.dump();
    EXPECT_EQ(plan["differences"][0]["key"], "/input/xlr1/gain");
    EXPECT_EQ(plan["differences"][0]["to"], original);
    EXPECT_NE(deviceValue("/input/xlr1/gain"), ORV::ParamValue(original.get<int32_t>()));

    // Without dry-run the same body is applied, and "applied" lists the one key that had to be
    // written.
    const auto [applyStatus, applied] =
        send("PUT", "/api/v1/devices/D201100000/profile", saved->body);
    ASSERT_EQ(applyStatus, 200);
    EXPECT_EQ(applied["applied"].size(), 1u);
    EXPECT_EQ(deviceValue("/input/xlr1/gain"), ORV::ParamValue(original.get<int32_t>()));

    // A profile for another model is refused before any comparison, even on a dry run.
    auto other = profile;
    other["model"] = "VexaZeta";
    EXPECT_EQ(
        send("PUT", "/api/v1/devices/D201100000/profile?dry-run=1", other.dump()).second["code"],
        "profile-mismatch");
    EXPECT_EQ(send("PUT", "/api/v1/devices/D201100000/profile?dry-run=1", R"({"format": 1})")
                  .second["code"],
              "invalid-profile");
    // dry-run takes only recognised values; "maybe" is a 400, not silently treated as false or
    // true.
    EXPECT_EQ(send("PUT", "/api/v1/devices/D201100000/profile?dry-run=maybe", saved->body).first,
              400);
}

// A firmware image of the family: header at the start, CRC-32 of the rest behind it.
std::string firmwareImage(uint16_t vid, uint16_t pid, ORV::OrvaneDeviceVersionTriple version) {
    // 4096 filler bytes, of which only the header fields written below and the trailing checksum
    // are set.
    std::vector<uint8_t> image(4096, 0x5C);
    // Writes value least-significant byte first. For example, put(32, 0x1234, 2) stores 0x34 at 32
    // and 0x12 at 33.
    const auto put = [&](size_t at, uint64_t value, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) {
            image[at + i] = uint8_t(value >> (8 * i));
        }
    };
    put(0, 0x5AA5, 2);
    put(2, 1, 2);
    put(4, 0xE1BEADDE, 4);
    std::memcpy(&image[8], "QD#IMG#METADATA#", 16);
    put(32, pid, 2);
    put(34, vid, 2);
    put(40, version.major, 2);
    put(42, version.minor, 2);
    put(44, version.patch, 2);
    // 4096 - 4 = 4092 bytes are covered by the checksum, and this length is also stored in the
    // header at offset 48.
    const size_t covered = image.size() - 4;
    put(48, covered, 8);
    put(56, 0, 2);
    put(58, 4, 2);
    // The CRC runs over bytes 0..4091 after every header field is in place, and is stored in the
    // last four bytes. Any header change made after this would invalidate the image.
    quendel::QDCrc32Sum sum;
    sum.AddBytes(image.data(), covered);
    put(covered, sum.GetSum(), 4);
    return std::string(image.begin(), image.end());
}

TEST_F(VexadApiTest, FirmwareIsCheckedThenInstalledWithProgressAndTheNewVersion) {
    const auto [_, device] = get("/api/v1/devices/D201100000");
    // The image must carry the device's own vid and pid, or the check reports it as not forDevice.
    const uint16_t vid = device["vid"];
    const uint16_t pid = device["pid"];
    const std::string octets = "application/octet-stream";

    const auto [garbageStatus, garbage] =
        send("POST", "/api/v1/devices/D201100000/firmware", "not firmware", octets);
    EXPECT_EQ(garbageStatus, 400);
    EXPECT_EQ(garbage["code"], "invalid-firmware");

    const auto image = firmwareImage(vid, pid, {9, 8, 7});
    // check=1 only parses and compares the image, answering 200 without starting an install.
    const auto [checkStatus, check] =
        send("POST", "/api/v1/devices/D201100000/firmware?check=1", image, octets);
    ASSERT_EQ(checkStatus, 200) << check.dump();
    EXPECT_EQ(check["image"]["version"], "9.8.7");
    EXPECT_TRUE(check["forDevice"]);
    EXPECT_TRUE(check["newer"]);

    // Version 0.0.1 is below the running firmware, so an install is refused before anything is
    // sent to the device.
    const auto older = firmwareImage(vid, pid, {0, 0, 1});
    EXPECT_EQ(send("POST", "/api/v1/devices/D201100000/firmware", older, octets).second["code"],
              "firmware-not-newer");

    // The stream is opened and confirmed connected before the upload starts, so progress and done
    // events cannot be published before anyone listens.
    EventReader events(daemon_->port(), "/api/v1/events?meters=none");
    ASSERT_TRUE(events.contains(": connected"));
    const auto [startStatus, started] =
        send("POST", "/api/v1/devices/D201100000/firmware", image, octets);
    // 202 means the install continues in the background. While it runs, a second upload answers
    // update-running and parameter reads answer 409.
    ASSERT_EQ(startStatus, 202) << started.dump();
    EXPECT_EQ(send("POST", "/api/v1/devices/D201100000/firmware", image, octets).second["code"],
              "update-running");
    EXPECT_EQ(get("/api/v1/devices/D201100000/params").first, 409);
    ASSERT_TRUE(events.contains("\"state\":\"progress\"", std::chrono::seconds(30)));
    ASSERT_TRUE(events.contains("\"state\":\"done\"", std::chrono::seconds(60))) << events.text();
    EXPECT_NE(events.text().find("\"firmware\":\"9.8.7\""), std::string::npos);
    const auto [afterStatus, after] = get("/api/v1/devices/D201100000");
    ASSERT_EQ(afterStatus, 200);
    // After the install the device is back in APP mode with the new version, and its parameters
    // are served again.
    EXPECT_EQ(after["firmware"], "9.8.7");
    EXPECT_EQ(after["mode"], "APP");
    EXPECT_EQ(get("/api/v1/devices/D201100000/params?prefix=/input").first, 200);
}

} // namespace
} // namespace vexad::test
