#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz targets into corpus/<target>/ (stdlib only).

Run once when a target or its input layout changes; inputs that libFuzzer found and that
add coverage are kept beside these in the same directories.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "seed-" + name), "wb") as f:
        f.write(bytes(data))


DEVICE = bytes([18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 1, 0, 1, 1, 1, 2, 3, 1])
APP_CONFIGURATION = bytes([
    9, 2, 45, 0, 3, 1, 0, 0x80, 50,           # configuration
    9, 4, 0, 0, 0, 1, 1, 0x20, 0,             # audio control (UAC2)
    8, 0x24, 0x0A, 0x29, 3, 7, 0, 0,          # clock source
    9, 4, 1, 0, 0, 0xFF, 0xF0, 0, 0,          # vendor
    9, 4, 2, 0, 0, 0xFE, 1, 1, 0,             # DFU run-time
])
APP_WITH_FUNCTIONAL = bytes([
    9, 2, 54, 0, 3, 1, 0, 0x80, 50,
    9, 4, 0, 0, 0, 1, 1, 0x00, 0,             # audio control (UAC1)
    8, 0x24, 0x0A, 0x29, 3, 7, 0, 0,
    9, 4, 1, 0, 0, 0xFF, 0x01, 0, 0,          # vendor
    9, 4, 3, 0, 0, 0xFE, 1, 1, 0,             # DFU run-time
    9, 0x21, 0x0F, 0xFF, 0, 0, 4, 0x10, 1,    # its functional descriptor
])
DFU_CONFIGURATION = bytes([
    9, 2, 27, 0, 1, 1, 0, 0x80, 50,
    9, 4, 0, 0, 0, 0xFE, 1, 2, 0,
    9, 0x21, 0x07, 0xFF, 0, 0, 4, 0x10, 1,
])
SERIAL = bytes([12, 3, ord('S'), 0, ord('N'), 0, ord('-'), 0, ord('1'), 0, 0x41, 0x01])
LANGUAGES = bytes([4, 3, 9, 4])


def usb_descriptor(device, configuration, reply, out_size):
    n = len(configuration)
    return bytes([len(device), n & 0xFF, n >> 8, out_size]) + device + configuration + reply


def image_with_header(vid, pid, version, size, whole_file=False):
    image = bytearray((i * 37 + 11) & 0xFF for i in range(size))
    struct.pack_into("<HHI", image, 0, 0x5AA5, 1, 0xE1BEADDE)
    image[8:24] = b"QD#IMG#METADATA#"
    struct.pack_into("<HH", image, 32, pid, vid)
    struct.pack_into("<HHH", image, 40, *version)
    if whole_file:
        struct.pack_into("<QHH", image, 48, 0xFFFFFFFFFFFFFFFF, 0, 0)
    else:
        covered = size - 4
        struct.pack_into("<QHH", image, 48, covered, 0, 4)
        struct.pack_into("<I", image, covered, zlib.crc32(bytes(image[:covered])))
    return bytes(image)


def with_suffix(payload, vid, pid, bcd):
    body = payload + struct.pack("<HHHH", bcd, pid, vid, 0x0100) + b"UFD" + bytes([16])
    return body + struct.pack("<I", zlib.crc32(body) ^ 0xFFFFFFFF)


def main():
    write("usb_descriptor", "app", usb_descriptor(DEVICE, APP_CONFIGURATION, SERIAL, 128))
    write("usb_descriptor", "languages", usb_descriptor(DEVICE, APP_CONFIGURATION, LANGUAGES, 128))
    write("usb_descriptor", "long-total",
          usb_descriptor(DEVICE, bytes([9, 2, 0xFF, 0xFF, 1, 1, 0, 0x80, 50, 0, 4]), b"\x02\x03", 1))
    write("usb_descriptor", "short-interface",
          usb_descriptor(DEVICE, bytes([9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFE, 1, 2, 0]),
                         b"\x05", 4))
    write("usb_descriptor", "short-device", usb_descriptor(bytes([18, 1, 0]), APP_CONFIGURATION, b"", 0))

    write("firmware_file", "header", image_with_header(0x1A2B, 0x0010, (2, 4, 1), 256))
    write("firmware_file", "header-whole-file", image_with_header(0x1A2B, 0x0010, (1, 0, 0), 96, True))
    write("firmware_file", "suffix", with_suffix(bytes(range(100)), 0x1A2B, 0x0011, 0x0213))
    write("firmware_file", "header-and-suffix",
          with_suffix(image_with_header(0x1A2B, 0x0010, (3, 0, 7), 128), 0x1A2B, 0x0010, 0x0300))
    write("firmware_file", "foreign", b"\x7fELF" + bytes(60))

    write("dfu_functional_descriptor", "dfu-mode", bytes([0]) + DFU_CONFIGURATION)
    write("dfu_functional_descriptor", "run-time", bytes([3]) + APP_WITH_FUNCTIONAL)
    write("dfu_functional_descriptor", "cut", bytes([0]) + DFU_CONFIGURATION[:22])

    write("string_descriptor", "serial", bytes([128, 4]) + SERIAL)
    write("string_descriptor", "languages", bytes([16, 4]) + LANGUAGES)
    write("string_descriptor", "tiny-buffer", bytes([1, 0]) + SERIAL + b"\x00")

    write("configuration_walk", "second-generation", bytes([2]) + APP_CONFIGURATION)
    write("configuration_walk", "first-generation", bytes([1]) + APP_WITH_FUNCTIONAL)
    write("configuration_walk", "dfu-mode", bytes([2]) + DFU_CONFIGURATION)

    def status(state, status_code=0, poll=0):
        return bytes([6, status_code, poll & 0xFF, (poll >> 8) & 0xFF, poll >> 16, state, 0])
    ack = b"\x00"
    idle, dnload_idle, dnbusy, manifest = 2, 5, 4, 7
    head = struct.pack("<BHH", 0x07, 64, 200)
    download = status(idle) + bytes([1, idle]) + status(idle)
    for _ in range(4):
        download += ack + status(dnbusy, poll=5) + status(dnload_idle)
    download += ack + status(manifest, poll=5) + status(idle)
    write("dfu_engine", "download", head + download)
    write("dfu_engine", "error-state", head + status(10, 0x07) + ack + status(idle))
    write("dfu_engine", "upload", struct.pack("<BHH", 0x03, 16, 0) + status(idle) * 3 +
          bytes([16]) + bytes(range(16)) + bytes([3]) + b"end")

    def request(kind, code, value, index, length, data=b""):
        return struct.pack("<BBHHH", kind, code, value, index, length) + data
    for model in range(3):
        write("emulated_device", "model-%d" % model, bytes([model, 0, 0]) +
              request(0xC1, 0, 0, 0, 64) + bytes([0]) +
              request(0xA1, 1, 0x0100, 0x0500, 4) + bytes([0]) +
              request(0x21, 1, 0x0100, 0x0500, 4, struct.pack("<I", 48000)) + bytes([0]) +
              request(0xA1, 3, 0, 4, 6) + bytes([0]))
    write("emulated_device", "dfu-mode", bytes([1, 0, 1]) +
          request(0xA1, 3, 0, 0, 6) + bytes([0]) +
          request(0x21, 1, 0, 0, 16, bytes(range(16))) + bytes([20]) +
          request(0xA1, 3, 0, 0, 6) + bytes([20]) +
          request(0x21, 1, 1, 0, 0) + bytes([20]) +
          request(0xA1, 3, 0, 0, 6) + bytes([200]))

    for name, text in [("integer", b"24"), ("hex", b"0x1F"), ("bool", b"on"), ("enum", b"postvst"),
                       ("float", b"-12.5"), ("json-string", b'"POSTVST"'), ("nan", b"nan"),
                       ("exponent", b"1e3")]:
        for field in (0, 7, 40):
            write("value_parser", "%s-%d" % (name, field), bytes([0, 0, field, 0]) + text)

    write("profile", "example",
          b'{"format":"vexa-profile","formatVersion":1,"model":"VexaDelta2","api":"2.3",'
          b'"firmware":"1.0.0","serial":"D201100000","saved":"2025-03-01T18:04:05.120Z",'
          b'"settings":{"/routing/mixer/crossfade":25.0,"/routing/mixer/mode":"ADD_XLR",'
          b'"/routing/mixer_inputs/source_select":"POSTDSP","/input/xlr1/gain":42,'
          b'"/input/xlr1/mute":false,"/output/headphone1/volume":-12.25}}')
    write("profile", "wrong-types",
          b'{"format":"vexa-profile","formatVersion":1,"model":"VexaZeta",'
          b'"settings":{"/input/xlr1/gain":"loud","/nope":1,"/input/xlr1/mute":[1],'
          b'"/output/headphone1/volume":1e400,"/routing/mixer/mode":null}}')
    write("profile", "not-a-profile", b'{"format":"other","formatVersion":2}')

    for model in range(4):
        write("parameter_message", "model-%d" % model,
              bytes([model, 0, 1]) + bytes((i * 29 + 3) & 0xFF for i in range(64)))
    write("parameter_message", "all-ones", bytes([2, 1, 0]) + b"\xff" * 256)


if __name__ == "__main__":
    main()
