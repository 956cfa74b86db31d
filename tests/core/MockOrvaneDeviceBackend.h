/*
 * Provides a gMock backend and a fixed message for device tests. MockOrvaneDeviceBackend lets a
 * test set what each backend call returns and check how it was called. FakeMessage is a message
 * whose readability, writability and API major are chosen at construction.
 */
#pragma once

#include <VexaAPI/VexaAPI.h>

#include <gmock/gmock.h>

namespace ORV::Testing {

// Each MOCK_METHOD overrides one backend virtual. The const qualifiers on read, write and inDFU
// must match the interface, or override fails to compile.
class MockOrvaneDeviceBackend : public IOrvaneDeviceBackend {
public:
    MOCK_METHOD(int, protoVersion, (OrvaneDeviceVersionPair&), (override));
    MOCK_METHOD(int, read, (IMessage&), (const, override));
    MOCK_METHOD(int, write, (const IMessage&), (const, override));
    MOCK_METHOD(int, setSampleRate, (unsigned int), (override));
    MOCK_METHOD(int, getSampleRate, (unsigned int&), (override));
    MOCK_METHOD(int, setBufferSize, (unsigned int), (override));
    MOCK_METHOD(int, getBufferSize, (unsigned int&), (override));
    MOCK_METHOD(int, open, (const OrvaneDeviceID&), (override));
    MOCK_METHOD(bool, close, (), (override));
    MOCK_METHOD(std::vector<OrvaneDeviceID>, enumerate, (const OrvaneDeviceConf&), (override));
    MOCK_METHOD(std::vector<OrvaneDeviceID>, detect, (const OrvaneDeviceConf&), (override));
    MOCK_METHOD(std::optional<OrvaneDeviceInfo>, deviceInfo, (), (override));
    MOCK_METHOD(bool, doFWDownload,
                (const OrvaneDeviceID&, const OrvaneDeviceConf&, const std::vector<uint8_t>&,
                 std::atomic<int>&, const FWDownloadOptions&),
                (override));
    MOCK_METHOD(bool, inDFU, (), (const, override));
    MOCK_METHOD(bool, dfuReset, (bool, bool), (override));
};

// A message with fixed properties and a small body.
class FakeMessage : public IMessage {
public:
    FakeMessage(bool readable, bool writable, uint8_t apiMajor)
        : readable_(readable), writable_(writable), apiMajor_(apiMajor) {}

    // The id is fixed, so every FakeMessage reports the same one.
    uint8_t messageId() const override { return 0x10; }
    bool isReadable() const override { return readable_; }
    bool isWritable() const override { return writable_; }
    uint8_t apiMajorVersion() const override { return apiMajor_; }
    size_t size() const override { return sizeof(body_); }
    uint8_t* data() override { return body_; }
    const uint8_t* data() const override { return body_; }
    // Both are no-ops, so the body holds exactly what a test wrote through data().
    void serialize() override {}
    void deserialize() override {}

private:
    bool readable_;
    bool writable_;
    uint8_t apiMajor_;
    // Four zero bytes, matching the 4 that size() reports.
    uint8_t body_[4] = {};
};

} // namespace ORV::Testing
