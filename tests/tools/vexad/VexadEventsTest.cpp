// The event stream: changes made by one client reach the others after the next tick, meter
// frames flow while someone watches, and devices that leave and return are reported while
// the daemon keeps serving the others.
#include "tools/vexad/DaemonFixture.h"
#include "tools/vexad/EventHub.h"

namespace vexad::test {
namespace {

class VexadEventsTest : public DaemonFixture {};

// Waiting for ": connected" ensures the subscription exists before the PATCH, so the change is not
// published to nobody.
TEST_F(VexadEventsTest, AChangeFromOneClientReachesAnotherStream) {
    EventReader events(daemon_->port(), "/api/v1/events?meters=none");
    ASSERT_TRUE(events.contains(": connected"));
    ASSERT_EQ(
        send("PATCH", "/api/v1/devices/D201100000/params", R"({"/input/xlr1/gain": 33})").first,
        200);
    EXPECT_TRUE(events.contains(
        R"("changes":{"/input/xlr1/gain":{"text":"33 dB","value":33}},"serial":"D201100000")"))
        << events.text();
    // Meters stay off a stream that asked for none.
    EXPECT_EQ(events.text().find("event: meters"), std::string::npos);
}

TEST_F(VexadEventsTest, AChangeMadeOnTheDeviceItselfIsSeenAfterATick) {
    EventReader events(daemon_->port(), "/api/v1/events?meters=none");
    ASSERT_TRUE(events.contains(": connected"));
    {
        // Another host writing to the device: the daemon learns it by polling.
        auto worker = daemon_->devices().find(kDeltaSerial);
        // The worker's lock is held while this session writes gain 44 behind the daemon's back, so
        // the daemon has to find the change by polling.
        const auto lock = worker->lock();
        const auto& session = *worker->session();
        session.read(worker->device(), "/input");
        session.getParam("/input/xlr1/gain").set(ORV::ParamValue(int32_t{44}));
        session.write(worker->device(), "/input");
        // Not published here: the next tick must find it.
        session.read(worker->device(), "/input");
    }
    EXPECT_TRUE(events.contains(R"("/input/xlr1/gain":{"text":"44 dB","value":44})"))
        << events.text();
}

TEST_F(VexadEventsTest, MeterFramesMoveForTheDevicesAStreamWatches) {
    EventReader events(daemon_->port(), "/api/v1/events?meters=D201100000");
    // Waits until at least three "event: meters" frames have arrived, counting each occurrence in
    // the text read so far.
    ASSERT_TRUE(events.waitFor([](const std::string& text) {
        std::size_t frames = 0;
        for (auto at = text.find("event: meters"); at != std::string::npos;
             at = text.find("event: meters", at + 1)) {
            ++frames;
        }
        return frames >= 3;
    })) << events.text();
    EXPECT_NE(events.text().find("\"/level/"), std::string::npos);
}

TEST_F(VexadEventsTest, AnUnpluggedDeviceLeavesAndReturnsWhileTheDaemonServes) {
    // With meters=all, the removed and added events still have to get through among the meter
    // frames.
    EventReader events(daemon_->port(), "/api/v1/events?meters=all");
    ASSERT_TRUE(events.contains(": connected"));
    ASSERT_TRUE(bus_->unplug(deltaId_));
    ASSERT_TRUE(events.contains("\"type\":\"removed\"")) << events.text();
    EXPECT_TRUE(get("/api/v1/devices").second.empty());
    EXPECT_EQ(get("/api/v1/devices/D201100000/params").first, 404);

    deltaId_ = bus_->plug(delta_);
    ASSERT_TRUE(events.contains("\"type\":\"added\"")) << events.text();
    EXPECT_EQ(get("/api/v1/devices").second.size(), 1u);
    EXPECT_EQ(
        send("PATCH", "/api/v1/devices/D201100000/params", R"({"/input/xlr1/gain": 12})").first,
        200);
}

TEST_F(VexadEventsTest, ADeviceThatFailsMidTransferDoesNotTakeTheDaemonDown) {
    EventReader events(daemon_->port(), "/api/v1/events?meters=none");
    ASSERT_TRUE(events.contains(": connected"));
    // The device drops off the bus during one of the next transfers of its polling.
    ASSERT_TRUE(bus_->disconnectAtTransfer(deltaId_, 3));
    ASSERT_TRUE(events.contains("\"type\":\"removed\"")) << events.text();
    // After the failed transfer removes the device, the daemon still answers listing requests.
    EXPECT_EQ(get("/api/v1/devices").first, 200);
    deltaId_ = bus_->plug(delta_);
    EXPECT_TRUE(events.contains("\"type\":\"added\"")) << events.text();
}

// Fifty subscribers each have to receive all twenty changes, so a slow or dropped stream shows up
// as a missing value.
TEST_F(VexadEventsTest, FiftyStreamsGetEveryEvent) {
    std::vector<std::unique_ptr<EventReader>> readers;
    for (int i = 0; i < 50; ++i) {
        readers.push_back(
            std::make_unique<EventReader>(daemon_->port(), "/api/v1/events?meters=none"));
    }
    for (auto& reader : readers) {
        ASSERT_TRUE(reader->contains(": connected"));
    }
    for (int value = 1; value <= 20; ++value) {
        ASSERT_EQ(send("PATCH", "/api/v1/devices/D201100000/params",
                       nlohmann::json{{"/input/xlr1/gain", value}}.dump())
                      .first,
                  200);
    }
    for (auto& reader : readers) {
        // Waiting for the last value first means all earlier ones were already delivered.
        // nlohmann::json sorts object keys, so "text" comes before "value" as in the stream.
        EXPECT_TRUE(reader->contains(R"("value":20})"));
        const auto text = reader->text();
        for (int value = 1; value <= 20; ++value) {
            EXPECT_NE(
                text.find(nlohmann::json{{"text", std::to_string(value) + " dB"}, {"value", value}}
                              .dump()),
                std::string::npos)
                << value;
        }
    }
}

TEST(EventHubTest, CutsOffASubscriberThatFallsBehindInsteadOfDroppingEvents) {
    // The second argument caps subscribers at two. The slow subscriber never reads and has six
    // events pending, while "other" keeps at most three unread, so the backlog limit lies above
    // three and below six.
    EventHub hub(4, 2);
    auto slow = hub.subscribe({});
    auto other = hub.subscribe({});
    EXPECT_FALSE(hub.subscribe({})) << "at most two subscribers";
    for (int i = 0; i < 6; ++i) {
        hub.publish("changes", {{"i", i}});
        if (i < 3) {
            EXPECT_NE(other->next(std::chrono::milliseconds(0))->find("\"i\":" + std::to_string(i)),
                      std::string::npos);
        }
    }
    // A subscriber that falls behind gets one overflow frame and then nothing, rather than a
    // stream with gaps.
    const auto last = slow->next(std::chrono::milliseconds(0));
    ASSERT_TRUE(last);
    EXPECT_NE(last->find("event: overflow"), std::string::npos);
    EXPECT_FALSE(slow->next(std::chrono::milliseconds(0)));
}

TEST(EventHubTest, MeterFramesGoOnlyToTheSubscribersThatAskedForThatDevice) {
    EventHub hub;
    auto mine = hub.subscribe({false, {"A"}});
    auto none = hub.subscribe({false, {}});
    // wantsMeters is true only for a device some subscriber asked meters for.
    EXPECT_TRUE(hub.wantsMeters("A"));
    EXPECT_FALSE(hub.wantsMeters("B"));
    hub.publish("meters", {{"serial", "B"}}, "B");
    hub.publish("meters", {{"serial", "A"}}, "A");
    hub.publish("device", {{"type", "added"}});
    // One next() returns both the A meter frame and the device event. B's frame never reaches
    // "mine", and "none" gets no meter frames at all.
    const auto text = *mine->next(std::chrono::milliseconds(0));
    EXPECT_NE(text.find("\"serial\":\"A\""), std::string::npos);
    EXPECT_EQ(text.find("\"serial\":\"B\""), std::string::npos);
    EXPECT_NE(text.find("event: device"), std::string::npos);
    EXPECT_EQ(none->next(std::chrono::milliseconds(0))->find("event: meters"), std::string::npos);
    // After close, next returns empty at once.
    hub.close();
    EXPECT_FALSE(mine->next(std::chrono::milliseconds(0)));
}

} // namespace
} // namespace vexad::test
