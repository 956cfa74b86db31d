// What a web page of another site can do to the daemon: nothing. Host (DNS rebinding),
// Origin, content types and body caps are checked before a byte of the body is read, no
// answer grants cross-origin access, and only the built-in files are served.
#include "tools/vexad/DaemonFixture.h"
#include "tools/vexad/RequestGuard.h"

#include <fmt/format.h>

namespace vexad::test {
namespace {

// One row of the rule table: a status of 0 with an empty code means checkRequest must return no
// refusal; any other status and code must both match the refusal it returns.
struct GuardCase {
    const char* name;
    RequestFacts request;
    int status; // 0: allowed
    const char* code;
};

// Gives gtest the case name to print for a failing parameter, rather than a dump of the struct's
// bytes.
void PrintTo(const GuardCase& c, std::ostream* os) {
    *os << c.name;
}

RequestFacts patch(std::optional<std::string> origin = std::nullopt,
                   std::optional<std::string> type = "application/json",
                   std::optional<std::string> length = "20") {
    return {"PATCH",         "/api/v1/devices/X/params", "127.0.0.1:7419", std::move(origin),
            std::move(type), std::move(length),          std::nullopt};
}

// A bodiless GET; passing nullopt as host gives a request with no Host at all, as in the NoHost
// case.
RequestFacts get(std::optional<std::string> host, std::optional<std::string> origin = {}) {
    return {"GET", "/api/v1/devices", std::move(host), std::move(origin), {}, {}, {}};
}

// A POST to the firmware path, the one route in the table that takes application/octet-stream and
// a larger cap.
RequestFacts upload(std::string type, std::string length) {
    return {"POST", "/api/v1/devices/X/firmware", "localhost:7419", {}, type, length, {}};
}

class RequestGuardTest : public ::testing::TestWithParam<GuardCase> {};

// The guard is given port 7419, the port every allowed Host and own Origin in the table carries;
// the cases with port 80 or 8080 are refused for that alone.
TEST_P(RequestGuardTest, DecidesAsTheRulesSay) {
    const auto& c = GetParam();
    GuardSettings settings;
    settings.port = 7419;
    const auto refusal = checkRequest(c.request, settings);
    if (c.status == 0) {
        // The streamed text is built only when the expectation fails, so what() is called only on
        // a refusal that exists.
        EXPECT_FALSE(refusal) << refusal->what();
        return;
    }
    // ASSERT, not EXPECT: the next two lines dereference the refusal and must not run on an empty
    // one.
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status(), c.status);
    EXPECT_EQ(refusal->code(), c.code);
}

// The table pins these rules: Host must be a loopback name or address, in any letter case, with
// the guard's port; a foreign Origin is allowed on a GET but a foreign, null, other-scheme or
// other-port Origin on PATCH gets 403; writes need application/json, parameters allowed; the JSON
// cap is 1048576 bytes, so 1048577 and a length too big for 64 bits get 413 while 12abc gets 400;
// chunked without a length gets 411; firmware takes octet-stream up to 16777216; OPTIONS gets 405.
INSTANTIATE_TEST_SUITE_P(
    Rules, RequestGuardTest,
    ::testing::Values(
        GuardCase{"LoopbackAddress", get("127.0.0.1:7419"), 0, ""},
        GuardCase{"Localhost", get("localhost:7419"), 0, ""},
        GuardCase{"LocalhostAnyCase", get("LocalHost:7419"), 0, ""},
        GuardCase{"Ipv6Loopback", get("[::1]:7419"), 0, ""},
        GuardCase{"ReboundName", get("evil.example:7419"), 403, "forbidden-host"},
        GuardCase{"OtherPort", get("127.0.0.1:80"), 403, "forbidden-host"},
        GuardCase{"NoPort", get("localhost"), 403, "forbidden-host"},
        GuardCase{"NoHost", get(std::nullopt), 403, "forbidden-host"},
        GuardCase{"ForeignOriginMayRead", get("127.0.0.1:7419", "http://evil.example"), 0, ""},
        GuardCase{"NoOriginMayWrite", patch(), 0, ""},
        GuardCase{"OwnOriginMayWrite", patch("http://localhost:7419"), 0, ""},
        GuardCase{"ForeignOrigin", patch("http://evil.example"), 403, "forbidden-origin"},
        GuardCase{"NullOrigin", patch("null"), 403, "forbidden-origin"},
        GuardCase{"OwnHostOtherScheme", patch("https://127.0.0.1:7419"), 403, "forbidden-origin"},
        GuardCase{"OwnHostOtherPort", patch("http://127.0.0.1:8080"), 403, "forbidden-origin"},
        GuardCase{"JsonWithCharset", patch({}, "application/json; charset=utf-8"), 0, ""},
        GuardCase{"FormBody", patch({}, "application/x-www-form-urlencoded"), 415,
                  "unsupported-media-type"},
        GuardCase{"MultipartBody", patch({}, "multipart/form-data; boundary=x"), 415,
                  "unsupported-media-type"},
        GuardCase{"TextBody", patch({}, "text/plain"), 415, "unsupported-media-type"},
        GuardCase{"NoType", patch({}, std::nullopt), 415, "unsupported-media-type"},
        GuardCase{"JsonAtCap", patch({}, "application/json", "1048576"), 0, ""},
        GuardCase{"JsonOverCap", patch({}, "application/json", "1048577"), 413, "body-too-large"},
        GuardCase{"HugeLength", patch({}, "application/json", "99999999999999999999999"), 413,
                  "body-too-large"},
        GuardCase{"BadLength", patch({}, "application/json", "12abc"), 400, "bad-request"},
        GuardCase{"Chunked",
                  RequestFacts{"PUT",
                               "/api/v1/devices/X/profile",
                               "127.0.0.1:7419",
                               {},
                               "application/json",
                               {},
                               "chunked"},
                  411, "length-required"},
        GuardCase{"FirmwareImage", upload("application/octet-stream", "16777216"), 0, ""},
        GuardCase{"FirmwareOverCap", upload("application/octet-stream", "16777217"), 413,
                  "body-too-large"},
        GuardCase{"FirmwareAsJson", upload("application/json", "10"), 415,
                  "unsupported-media-type"},
        GuardCase{
            "Preflight",
            RequestFacts{"OPTIONS", "/api/v1/devices/X/params", "127.0.0.1:7419", {}, {}, {}, {}},
            405, "method-not-allowed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the real daemon; hostLine gives a Host header with the port it really listens on, so raw
// requests pass the host check and reach the rule under test.
class VexadSecurityTest : public DaemonFixture {
protected:
    std::string hostLine() const { return fmt::format("Host: 127.0.0.1:{}\r\n", daemon_->port()); }
};

// The daemon must answer 413 from Content-Length alone. No body byte and no Connection: close are
// sent, so a daemon that waited for the 67108864 announced bytes would not answer within the
// two-second bound checked below.
TEST_F(VexadSecurityTest, RefusesAnOversizedBodyFromItsHeadersAlone) {
    // Headers announce 64 MiB and no byte of the body follows: the answer must still come.
    const auto started = std::chrono::steady_clock::now();
    const auto answer = raw("PATCH /api/v1/devices/D201100000/params HTTP/1.1\r\n" + hostLine() +
                            "Content-Type: application/json\r\nContent-Length: 67108864\r\n\r\n");
    EXPECT_NE(answer.find("HTTP/1.1 413"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"code\":\"body-too-large\""), std::string::npos) << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(VexadSecurityTest, AFormPostFromAnotherSiteChangesNothing) {
    // Read first so the last line can show that neither request changed the stored gain.
    const auto before = deviceValue("/input/xlr1/gain");
    const std::string body = "{\"/input/xlr1/gain\": 9}";
    // A well-formed JSON write to the gain, refused only for its foreign Origin.
    const auto answer =
        raw("PATCH /api/v1/devices/D201100000/params HTTP/1.1\r\n" + hostLine() +
            "Origin: http://evil.example\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_NE(answer.find("HTTP/1.1 403"), std::string::npos) << answer;
    // text/plain is a content type an HTML form can send without a preflight; the firmware route
    // must refuse it with 415.
    const auto form = raw("POST /api/v1/devices/D201100000/firmware HTTP/1.1\r\n" + hostLine() +
                          "Content-Type: text/plain\r\nContent-Length: 3\r\nConnection: "
                          "close\r\n\r\nabc");
    EXPECT_NE(form.find("HTTP/1.1 415"), std::string::npos) << form;
    EXPECT_EQ(deviceValue("/input/xlr1/gain"), before);
}

TEST_F(VexadSecurityTest, ARebindingPageGetsNothing) {
    // The port matches, so only the foreign host name can cause the 403.
    const auto answer = raw("GET /api/v1/devices HTTP/1.1\r\nHost: attacker.example:" +
                            std::to_string(daemon_->port()) + "\r\nConnection: close\r\n\r\n");
    EXPECT_NE(answer.find("HTTP/1.1 403"), std::string::npos) << answer;
    // The device serial must appear nowhere in the answer, so no device listing came with the
    // refusal.
    EXPECT_EQ(answer.find(kDeltaSerial), std::string::npos);
}

TEST_F(VexadSecurityTest, NoAnswerGrantsCrossOriginAccess) {
    httplib::Headers origin = {{"Origin", "http://evil.example"}};
    // Covers an API list, the page and a device path; rfind at position 0 tests for the
    // Access-Control- prefix, so any CORS header on any of them fails the test.
    for (const auto* path : {"/api/v1/devices", "/", "/api/v1/devices/D201100000/params"}) {
        const auto result = client_->Get(path, origin);
        ASSERT_TRUE(result);
        for (const auto& [name, value] : result->headers) {
            EXPECT_EQ(name.rfind("Access-Control-", 0), std::string::npos) << path << " " << name;
        }
    }
    // A PATCH preflight from a foreign origin must fail with status 400 or above and carry no
    // Allow-Origin, so a browser would not go on to send the write.
    const auto preflight = client_->Options(
        "/api/v1/devices/D201100000/params",
        {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "PATCH"}});
    ASSERT_TRUE(preflight);
    EXPECT_GE(preflight->status, 400);
    EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Origin"));
}

TEST_F(VexadSecurityTest, ServesTheBuiltInFilesAndNothingElse) {
    const auto page = client_->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"),
              std::string::npos);
    // A known asset under /js is served.
    EXPECT_EQ(client_->Get("/js/app.js")->status, 200);
    // Sent through raw so each path goes out exactly as written: parent-directory escapes,
    // percent-encoded dots, an embedded NUL, files of the source tree, and a bare directory. None
    // may get 200 or show a passwd line starting with root:.
    for (const auto* path :
         {"/../../../etc/passwd", "/js/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd",
          "/index.html%00.js", "/CMakeLists.txt", "/web/index.html", "/js/"}) {
        const auto answer =
            raw(fmt::format("GET {} HTTP/1.1\r\n{}Connection: close\r\n\r\n", path, hostLine()));
        EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << path << "\n" << answer;
        EXPECT_EQ(answer.find("root:"), std::string::npos) << path;
    }
}

} // namespace
} // namespace vexad::test
