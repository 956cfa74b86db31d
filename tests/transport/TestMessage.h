/*
 * A test double for IMessage with a caller-chosen id, layout major and access flags; serialize and
 * deserialize do nothing, so the byte vector is exactly what a backend sends or fills.
 */
#pragma once

#include <VexaAPI/IMessage.h>

#include <cstdint>
#include <vector>

namespace ORV::Testing {

// A plain message buffer with freely chosen header values.
class TestMessage : public IMessage {
public:
    TestMessage(uint8_t id, uint8_t apiMajor, std::vector<uint8_t> body, bool readable = true,
                bool writable = true)
        : id_(id), apiMajor_(apiMajor), readable_(readable), writable_(writable),
          body_(std::move(body)) {}

    uint8_t messageId() const override { return id_; }
    bool isReadable() const override { return readable_; }
    bool isWritable() const override { return writable_; }
    uint8_t apiMajorVersion() const override { return apiMajor_; }
    // Size comes from the vector, so an empty body reports zero; a subclass can override it to
    // claim a length the body lacks.
    size_t size() const override { return body_.size(); }
    uint8_t* data() override { return body_.data(); }
    const uint8_t* data() const override { return body_.data(); }
    void serialize() override {}
    void deserialize() override {}

    const std::vector<uint8_t>& body() const { return body_; }

private:
    uint8_t id_;
    uint8_t apiMajor_;
    bool readable_;
    bool writable_;
    std::vector<uint8_t> body_;
};

} // namespace ORV::Testing
