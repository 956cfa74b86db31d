// The daemon belongs to its user: another account's connections, over TCP or the Unix socket,
// are closed before a byte is read and change nothing; a port taken by another account is
// named with its owner. The cases run as root, switching to "nobody" for the other account.
#include "tools/vexactl/UnixHttpClient.h"
#include "tools/vexad/DaemonFixture.h"
#include "tools/vexad/OtherAccount.h"

#include <sys/stat.h>

namespace vexad::test {
namespace {

// Connects over TCP (port) or a Unix socket (path), sends one request and prints what came
// back, as Python's repr of the bytes.
constexpr const char* kClient = R"(import socket, sys
kind, where, method = sys.argv[1], sys.argv[2], sys.argv[3]
body = b'{"/input/xlr1/gain": 24}' if method == 'PATCH' else b''
if kind == 'tcp':
    s = socket.create_connection(('127.0.0.1', int(where)), timeout=5)
else:
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(5)
    s.connect(where)
request = (method + ' /api/v1/devices/D201100000/params HTTP/1.1\r\nHost: 127.0.0.1:' +
           (where if kind == 'tcp' else '0') + '\r\nContent-Type: application/json\r\n' +
           'Content-Length: ' + str(len(body)) + '\r\n\r\n').encode() + body
try:
    s.sendall(request)
    got = b''
    while True:
        part = s.recv(65536)
        if not part:
            break
        got += part
except OSError as e:
    got = b''
print(repr(got))
)";

struct Access {
    const char* name;
    bool unixSocket;
    const char* method;
};

void PrintTo(const Access& access, std::ostream* os) {
    *os << access.name;
}

class VexadOwnerOnlyTest : public DaemonFixture, public ::testing::WithParamInterface<Access> {
protected:
    void SetUp() override {
        if (!canSwitchAccounts()) {
            GTEST_SKIP() << "needs root and runuser to act as another account";
        }
        DaemonFixture::SetUp();
    }
};

TEST_P(VexadOwnerOnlyTest, AnotherAccountIsClosedBeforeAByteIsReadAndChangesNothing) {
    const Access& access = GetParam();
    const int32_t before = std::get<int32_t>(deviceValue("/input/xlr1/gain"));
    ASSERT_NE(before, 24);
    const auto socket = daemon_->socketPath();
    ASSERT_FALSE(socket.empty());
    if (access.unixSocket) {
        // Past the socket's mode, the daemon's own check still refuses.
        ::chmod(socket.c_str(), 0666);
    }
    SharedDirectory shared;
    const auto where = access.unixSocket ? socket.string() : std::to_string(daemon_->port());
    const auto answer = runAsNobody(shared, kClient,
                                    std::string(access.unixSocket ? "unix " : "tcp ") + where +
                                        " " + access.method);
    EXPECT_EQ(answer, "b''\n");
    EXPECT_EQ(std::get<int32_t>(deviceValue("/input/xlr1/gain")), before);
    // The user's own requests are still answered.
    EXPECT_EQ(get("/api/v1/devices").first, 200);
}

INSTANTIATE_TEST_SUITE_P(Transports, VexadOwnerOnlyTest,
                         ::testing::Values(Access{"TcpRead", false, "GET"},
                                           Access{"TcpChange", false, "PATCH"},
                                           Access{"SocketRead", true, "GET"},
                                           Access{"SocketChange", true, "PATCH"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Listens on a free TCP port as nobody, writes the port to a file and holds it until a stop
// file appears.
constexpr const char* kSquatter = R"(import os, socket, sys, time
s = socket.socket()
s.bind(('127.0.0.1', 0))
s.listen()
with open(sys.argv[1] + '.tmp', 'w') as f:
    f.write(str(s.getsockname()[1]) + '\n')
os.rename(sys.argv[1] + '.tmp', sys.argv[1])
for _ in range(600):
    if os.path.exists(sys.argv[2]):
        break
    time.sleep(0.05)
)";

using VexadPortTest = VexadOwnerOnlyTest;

TEST_F(VexadPortTest, APortTakenByAnotherAccountIsRefusedNamingItsOwner) {
    SharedDirectory shared;
    const auto portFile = shared.path() / "port";
    const auto stopFile = shared.path() / "stop";
    runAsNobody(shared, kSquatter, portFile.string() + " " + stopFile.string(), true);
    const auto port = waitForFile(portFile);
    ASSERT_FALSE(port.empty());

    DaemonOptions options;
    options.port = std::stoi(port);
    options.runtimeFile = false;
    options.socketPath = (shared.path() / "second.sock").string();
    Daemon second(options);
    std::string error;
    EXPECT_FALSE(second.start(error));
    EXPECT_NE(error.find("the port is taken by uid 65534"), std::string::npos) << error;
    EXPECT_NE(error.find("python3"), std::string::npos) << error; // visible to root
    EXPECT_NE(error.find("(another user)"), std::string::npos) << error;
    std::ofstream(stopFile) << "stop\n";
}

TEST(VexadListenTest, AnAddressBeyondLoopbackIsRefused) {
    for (const char* host : {"0.0.0.0", "::", "192.0.2.1"}) {
        DaemonOptions options;
        options.host = host;
        options.port = 0;
        options.runtimeFile = false;
        Daemon daemon(options);
        std::string error;
        EXPECT_FALSE(daemon.start(error)) << host;
        EXPECT_NE(error.find("only a loopback address"), std::string::npos) << error;
    }
}

// Every change names who asked: in the log and as an "audit" event, with the uid and, over the
// socket, the process.
using VexadAuditTest = DaemonFixture;

TEST_F(VexadAuditTest, ChangesCarryTheCallerOverEitherTransport) {
    EventReader events(daemon_->port(), "/api/v1/events?meters=none");
    ASSERT_TRUE(events.contains(": connected"));
    ASSERT_EQ(
        send("PATCH", "/api/v1/devices/D201100000/params", R"({"/input/xlr1/gain": 11})").first,
        200);
    const vexactl::UnixHttpClient socket(daemon_->socketPath(), std::chrono::seconds(10));
    const auto answer = socket.request("PATCH", "/api/v1/devices/D201100000/params",
                                       R"({"/input/xlr1/gain": 12})", "application/json");
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The socket takes the tool's requests without a Host of the daemon's.
    EXPECT_EQ(socket.request("GET", "/api/v1/devices").status, 200);

    ASSERT_TRUE(events.waitFor([](const std::string& text) {
        return text.find("\"via\":\"socket\"") != std::string::npos;
    })) << events.text();
    std::vector<nlohmann::json> audits;
    const auto text = events.text();
    for (auto at = text.find("event: audit\ndata: "); at != std::string::npos;
         at = text.find("event: audit\ndata: ", at + 1)) {
        const auto start = at + 19;
        audits.push_back(nlohmann::json::parse(text.substr(start, text.find('\n', start) - start)));
    }
    ASSERT_EQ(audits.size(), 2u) << text;
    for (const auto& audit : audits) {
        EXPECT_EQ(audit["action"], "set");
        EXPECT_EQ(audit["serial"], kDeltaSerial);
        EXPECT_EQ(audit["outcome"], "written");
        EXPECT_EQ(audit["by"]["uid"], ::geteuid());
    }
    EXPECT_EQ(audits[0]["by"]["via"], "tcp");
    EXPECT_EQ(audits[0]["what"]["/input/xlr1/gain"], 11);
    EXPECT_EQ(audits[1]["by"]["via"], "socket");
    EXPECT_EQ(audits[1]["by"]["pid"], ::getpid());
    EXPECT_EQ(audits[1]["what"]["/input/xlr1/gain"], 12);
}

} // namespace
} // namespace vexad::test
