"""The exceptions of vexaapi: one hierarchy under :class:`Error`.

Every failure of the library and its host layer arrives as one of these, never as a raw
C++ exception. Each carries the host layer's stable error ``code`` ("invalid-value",
"key-not-found", ...) and its ``details`` (the key, the value, the range, ...).
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence, Tuple, Type


class Error(Exception):
    """A failure of vexaapi. ``code`` is the stable name of what went wrong, the same
    name ``vexactl --json`` and vexad report; ``details`` holds the rest."""

    def __init__(self, message: str, code: str = "internal",
                 details: Optional[Dict[str, Any]] = None,
                 causes: Sequence["Error"] = ()) -> None:
        super().__init__(message)
        self.message = message
        self.code = code
        self.details: Dict[str, Any] = dict(details or {})
        #: For a refused set of several values: each refusal, in the order given.
        self.causes: List[Error] = list(causes)

    @property
    def key(self) -> Optional[str]:
        """The parameter key concerned, when there is one."""
        return self.details.get("key")

    def __str__(self) -> str:
        return self.message


class InvalidValue(Error, ValueError):
    """A value that the field does not take: a typo, ``nan``, a number out of range, a
    name that is no entry of the enumeration, a bool for a number. Nothing was written."""

    @property
    def value(self) -> Optional[str]:
        """The value given, as text."""
        value = self.details.get("value")
        return None if value is None else str(value)

    @property
    def range(self) -> Optional[Tuple[float, float]]:
        """(min, max) of the field when the value was out of it."""
        if "min" in self.details and "max" in self.details:
            return (self.details["min"], self.details["max"])
        return None

    @property
    def names(self) -> Optional[List[str]]:
        """The entries of the enumeration when the value named none."""
        names = self.details.get("valid")
        return list(names) if names is not None else None


class AccessError(Error):
    """A read of a write-only key or a write of a read-only one."""


class NotFound(Error, LookupError):
    """No such device or key."""


class DeviceNotFound(NotFound):
    """No device with that serial number (or index)."""


class KeyNotFound(NotFound, KeyError):
    """No parameter with that key; the message suggests the nearest keys."""

    def __str__(self) -> str:  # KeyError would quote the message
        return self.message


class DeviceError(Error):
    """The device failed to answer or refused a request."""


class DeviceGone(DeviceError):
    """The device is no longer connected (unplugged, or restarted away)."""


class WriteRefused(DeviceError):
    """The device refused a write and still answers."""


class PermissionDenied(Error, PermissionError):
    """Devices of the family are present but this user may not open them."""

    @property
    def hint(self) -> str:
        """How to get access."""
        return str(self.details.get("hint", ""))


class FirmwareError(Error):
    """A firmware file that is refused or a firmware update that failed. ``status`` names
    why: "invalid-firmware", "wrong-firmware", "nothing-to-do", "dfu-library-missing",
    "device-failure"."""

    @property
    def status(self) -> str:
        return self.code


class ProfileError(Error):
    """A profile that cannot be read, or that was saved from another model."""


class UnknownModel(Error, ValueError):
    """A model or API version that the library does not know."""


_CLASSES = {
    "invalid-value": InvalidValue,
    "read-only": AccessError,
    "write-only": AccessError,
    "unknown-model": UnknownModel,
    "device-failure": DeviceError,
    "write-refused": WriteRefused,
    "permission-denied": PermissionDenied,
    "file-error": ProfileError,
    "profile-mismatch": ProfileError,
    "invalid-firmware": FirmwareError,
    "wrong-firmware": FirmwareError,
    "not-confirmed": FirmwareError,
    "dfu-library-missing": FirmwareError,
    "nothing-to-do": FirmwareError,
    "device-not-found": DeviceNotFound,
    "key-not-found": KeyNotFound,
}


def _make(code: str, message: str, details: Dict[str, Any], causes: List[Error],
          firmware: bool) -> Error:
    """The exception for a host layer error (called by the compiled module)."""
    cls: Type[Error]
    if details.get("gone") or (firmware and details.get("state") == "absent"):
        cls = DeviceGone
    elif firmware and code == "device-failure":
        cls = FirmwareError
    elif causes:
        # A refused set: the class of the refusal that decided the code.
        deciding: Error = next((c for c in causes if c.code == code), causes[0])
        cls = type(deciding)
    else:
        cls = _CLASSES.get(code, Error)
    return cls(message, code, details, causes)
