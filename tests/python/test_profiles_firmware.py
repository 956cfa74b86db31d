"""Profiles and firmware through the host layer's operations, on emulated devices."""

import json

import pytest

import vexaapi

GAIN = "/input/xlr1/gain"
VID, PID = 0x35F1, 0x0120


def test_profile_round_trip_and_dry_run(desk, tmp_path):
    path = str(tmp_path / "show.json")
    desk.set({GAIN: 30})
    desk.save_profile(path)
    saved = json.load(open(path))
    assert saved["model"] == "VexaDelta2" and saved["settings"][GAIN] == 30

    desk.set({GAIN: 10})
    report = desk.load_profile(path, dry_run=True)
    (change,) = report["differences"]
    assert report["dryRun"] and (change["key"], change["from"], change["to"]) == (GAIN, 10, 30)
    desk.refresh()
    assert desk[GAIN] == 10
    report = desk.load_profile(path)
    assert [c["key"] for c in report["applied"]] == [GAIN]
    desk.refresh()
    assert desk[GAIN] == 30


def test_bad_profiles_are_refused(desk, tmp_path):
    broken = tmp_path / "broken.json"
    broken.write_text("{ not json")
    with pytest.raises(vexaapi.ProfileError):
        desk.load_profile(str(broken))
    with pytest.raises(vexaapi.ProfileError, match="cannot read"):
        desk.load_profile(str(tmp_path / "missing.json"))


def test_firmware_info(firmware_file, tmp_path):
    info = vexaapi.firmware_info(firmware_file(VID, PID, (2, 4, 0)))
    assert info.valid and (info.model, info.version, info.format) == ("VexaDelta2", "2.4.0", "image-header")
    junk = tmp_path / "junk.bin"
    junk.write_bytes(b"\0" * 100)
    info = vexaapi.firmware_info(str(junk))
    assert not info.valid and info.problem
    with pytest.raises(vexaapi.ProfileError):  # file-error: the file cannot be read
        vexaapi.firmware_info(str(tmp_path / "missing.bin"))


def test_firmware_update_reports_progress_and_returns_the_new_version(desk, firmware_file):
    progress = []
    version = desk.update_firmware(firmware_file(VID, PID, (2, 4, 0)),
                                   progress=lambda sent, total: progress.append((sent, total)),
                                   fallback=True)
    assert version == "2.4.0"
    assert progress[-1][0] == progress[-1][1] == 4096
    assert [sent for sent, _ in progress] == sorted(sent for sent, _ in progress)
    assert desk.info.firmware == "2.4.0" and desk[GAIN] == 0  # opened again


@pytest.mark.parametrize("version,pid,status", [
    ((1, 0, 0), PID, "nothing-to-do"),
    ((2, 4, 0), 0x0110, "wrong-firmware"),
], ids=["not-newer", "other-model"])
def test_firmware_that_does_not_suit_is_refused(desk, firmware_file, version, pid, status):
    with pytest.raises(vexaapi.FirmwareError) as raised:
        desk.update_firmware(firmware_file(VID, pid, version), fallback=True)
    assert raised.value.status == status
    assert desk[GAIN] == 0


def test_a_failing_progress_callback_does_not_stop_the_update(desk, firmware_file):
    import sys
    reported = []
    old, sys.unraisablehook = sys.unraisablehook, lambda info: reported.append(info.exc_value)
    try:
        def callback(sent, total):
            raise ValueError("oops")
        assert desk.update_firmware(firmware_file(VID, PID, (2, 4, 0)), progress=callback,
                                    fallback=True) == "2.4.0"
    finally:
        sys.unraisablehook = old
    assert reported and all(isinstance(e, ValueError) for e in reported)


def test_unplugging_during_a_firmware_update(bench, desk, firmware_file):
    unplugged = []

    def pull_cable(sent, total):
        if 0 < sent < total and not unplugged:
            unplugged.append(bench.unplug(bench.serials[0]))

    with pytest.raises(vexaapi.DeviceGone, match="no longer on the bus"):
        desk.update_firmware(firmware_file(VID, PID, (2, 4, 0), size=256 * 1024), progress=pull_cable,
                             fallback=True)
    assert unplugged == [True]
