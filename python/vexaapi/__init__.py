"""Find, control and update the family's USB audio devices from Python.

    import vexaapi

    for dev in vexaapi.devices():
        print(dev.model, dev.serial, dev.firmware)
    with vexaapi.devices()[0].open() as d:
        d["/input/xlr1/gain"] = 24          # checked at once, written at the end of the block
        print(d["/input/xlr1/gain"], d.meters())

Values are checked as strictly as ``vexactl set`` checks them; errors are the classes of
:class:`Error`. Without hardware, ``with vexaapi.emulated("VexaDelta2@2.3"):`` puts emulated
devices on an in-process bus, and ``with vexaapi.simulated():`` lists the library's simulated
devices.
"""

from __future__ import annotations

import atexit as _atexit
from typing import Callable, List, Optional

from . import _vexaapi
from ._errors import (AccessError, DeviceError, DeviceGone, DeviceNotFound, Error,
                      FirmwareError, InvalidValue, KeyNotFound, NotFound, PermissionDenied,
                      ProfileError, UnknownModel, WriteRefused)
from ._vexaapi import (Device, DeviceInfo, DeviceWatch, Emulation, FieldInfo, FirmwareInfo,
                       HotplugEvent, HotplugMonitor, Simulation)

__all__ = [
    "AccessError", "Device", "DeviceError", "DeviceGone", "DeviceInfo", "DeviceNotFound",
    "DeviceWatch", "Emulation", "Error", "FieldInfo", "FirmwareError", "FirmwareInfo",
    "HotplugEvent", "HotplugMonitor", "InvalidValue", "KeyNotFound", "NotFound",
    "PermissionDenied", "ProfileError", "Simulation", "UnknownModel", "WriteRefused",
    "devices", "emulated", "emulated_models", "firmware_info", "library_version", "monitor",
    "open", "simulated",
]

__version__: str = _vexaapi.library_version()


def devices() -> List[DeviceInfo]:
    """The family's devices present now (real, emulated or simulated), in the order
    ``vexactl list`` shows them. A device that cannot be opened is listed with ``error``."""
    return _vexaapi.devices()


def open(selector: str) -> Device:  # noqa: A001 - the module's open, as in vexaapi.open(...)
    """Opens the device with this serial number (any case) or list index."""
    return _vexaapi.open(selector)


def emulated(*models: str) -> Emulation:
    """Emulated devices, one per argument ``MODEL[@MAJOR.MINOR]`` ("VexaDelta2@2.3"), on an
    in-process USB bus that stands in for the system's until the block ends (use as a
    context manager). The handle's ``unplug(serial)`` and ``plug(serial)`` pull and put back
    a device's cable."""
    return Emulation(list(models))


def emulated_models() -> List[str]:
    """The models ``emulated()`` takes."""
    return _vexaapi.emulated_models()


def simulated() -> Simulation:
    """The library's simulated devices are listed (and can be opened) until the block ends."""
    return Simulation()


def monitor(callback: Optional[Callable[[HotplugEvent], None]] = None) -> HotplugMonitor:
    """Arrivals and removals of devices as :class:`HotplugEvent`: iterate over the monitor,
    or give ``callback``, which the detector's thread calls (an exception it raises is
    reported through ``sys.unraisablehook`` and kept in ``errors``). Use as a context
    manager."""
    return HotplugMonitor(callback)


def firmware_info(path: str) -> FirmwareInfo:
    """What a firmware file holds (the model and version it installs), as ``vexactl fw info``
    reads it; an unusable file has ``valid`` False and the ``problem``."""
    return _vexaapi.firmware_info(path)


def library_version() -> str:
    """The version of libVexaAPI in use."""
    return _vexaapi.library_version()


# Threads of monitors and watches end before the interpreter does.
_atexit.register(_vexaapi._close_all)
