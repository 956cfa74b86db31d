#pragma once

#include <cstddef>
#include <cstdint>

namespace ORV {

// A raw device message: the byte image that travels on the wire. Never deleted through
// this interface, so it has no virtual destructor.
class IMessage {
public:
    virtual uint8_t messageId() const = 0;
    virtual bool isReadable() const = 0;
    virtual bool isWritable() const = 0;
    virtual uint8_t apiMajorVersion() const = 0;
    virtual size_t size() const = 0;
    virtual uint8_t* data() = 0;
    virtual const uint8_t* data() const = 0;
    virtual void serialize() = 0;
    virtual void deserialize() = 0;

protected:
    IMessage() = default;
    IMessage(const IMessage&) = default;
    IMessage& operator=(const IMessage&) = default;
    ~IMessage() = default;
};

} // namespace ORV
