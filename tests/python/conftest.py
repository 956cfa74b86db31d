"""Emulated devices for the vexaapi tests: each test gets its own in-process bus."""

import os
import struct
import zlib

import pytest

import vexaapi


@pytest.fixture
def bench():
    """One emulated VexaDelta2 speaking API 2.3."""
    with vexaapi.emulated("VexaDelta2@2.3") as emulation:
        yield emulation


@pytest.fixture
def desk(bench):
    """The emulated VexaDelta2, opened."""
    with vexaapi.devices()[0].open() as device:
        yield device


def header_image(vid, pid, version, size=4096):
    """Firmware with the family's image header naming vid:pid and version, its CRC-32 last."""
    data = bytearray((i * 31 + 7) & 0xFF for i in range(size))
    struct.pack_into("<H", data, 2, 1)
    struct.pack_into("<I", data, 4, 0xE1BEADDE)
    data[8:24] = b"QD#IMG#METADATA#"
    struct.pack_into("<HH", data, 32, pid, vid)
    struct.pack_into("<HHH", data, 40, *version)
    struct.pack_into("<Q", data, 48, size - 4)
    struct.pack_into("<HH", data, 56, 0, 4)
    struct.pack_into("<I", data, size - 4, zlib.crc32(bytes(data[:size - 4])))
    return bytes(data)


@pytest.fixture
def firmware_file(tmp_path):
    """Writes firmware for vid:pid with version (major, minor, patch); returns its path."""
    def make(vid, pid, version, name="firmware.bin", size=4096):
        path = os.path.join(tmp_path, name)
        with open(path, "wb") as file:
            file.write(header_image(vid, pid, version, size))
        return path
    return make
