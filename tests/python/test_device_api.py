"""The Pythonic face on emulated devices: listing, typed values, strict writes, sets."""

import pytest

import vexaapi

GAIN = "/input/xlr1/gain"
SOURCE = "/routing/mixer_inputs/source_select"
CROSSFADE = "/routing/mixer/crossfade"


def test_devices_are_described_as_the_tool_lists_them(bench):
    (dev,) = vexaapi.devices()
    assert (dev.model, dev.mode, dev.api) == ("VexaDelta2", "APP", "2.3")
    assert dev.serial == bench.serials[0]
    assert (dev.vid, dev.pid) == (0x35F1, 0x0120)
    assert dev.location == "0x01100000"
    assert dev.error is None and not dev.simulated


def test_simulated_devices_are_listed_only_inside_the_block():
    before = len(vexaapi.devices())
    with vexaapi.simulated():
        listed = vexaapi.devices()
        assert len(listed) > before and all(d.simulated for d in listed[before:])
    assert len(vexaapi.devices()) == before


def test_values_read_as_python_types(desk):
    assert desk[GAIN] == 0 and type(desk[GAIN]) is int
    assert desk[SOURCE] == "PREFX"
    assert desk["/input/xlr1/mute"] is False
    assert isinstance(desk[CROSSFADE], float)
    assert GAIN in desk and "/no/such" not in desk
    assert len(desk) == len(desk.keys()) == len(list(desk))


def test_writes_are_staged_then_written_together(desk):
    desk[GAIN] = 24
    desk[SOURCE] = "postvst"
    desk[CROSSFADE] = 12.5
    assert desk[GAIN] == 24  # the staged value reads back at once
    desk.commit()
    desk.refresh()
    assert (desk[GAIN], desk[SOURCE], desk[CROSSFADE]) == (24, "POSTVST", 12.5)


def test_the_end_of_the_block_writes_what_is_staged(bench):
    with vexaapi.devices()[0].open() as d:
        d[GAIN] = 33
    with vexaapi.devices()[0].open() as d:
        assert d[GAIN] == 33


@pytest.mark.parametrize("key,value,expect", [
    (GAIN, "24x", {"value": "24x"}),
    (GAIN, float("nan"), {"value": "nan"}),
    (GAIN, 81, {"range": (0, 80)}),
    (GAIN, -1, {"range": (0, 80)}),
    (GAIN, True, {"value": "true"}),
    (GAIN, 2 ** 80, {}),
    (GAIN, None, {"value": "None"}),
    (SOURCE, "POSTVTS", {"names": ["PREFX", "POSTDSP", "POSTVST"]}),
    (CROSSFADE, 100.5, {"range": (0.0, 100.0)}),
    ("/input/xlr1/mute", "maybe", {"value": "maybe"}),
], ids=["typo", "nan", "above", "below", "bool-for-int", "huge", "none", "enum-typo",
        "float-range", "bool-typo"])
def test_bad_values_raise_invalid_value_and_write_nothing(desk, key, value, expect):
    before = desk[key]
    with pytest.raises(vexaapi.InvalidValue) as raised:
        desk[key] = value
    error = raised.value
    assert error.key == key and key in str(error)
    for name, wanted in expect.items():
        assert getattr(error, name) == wanted
    if "range" in expect:
        assert "range is" in str(error)
    desk.commit()
    desk.refresh()
    assert desk[key] == before


def test_key_errors_and_access(desk):
    with pytest.raises(vexaapi.KeyNotFound, match="did you mean /input/xlr1/gain"):
        desk["/input/xlr1/gian"]
    with pytest.raises(KeyError):
        desk["/input/xlr1/gian"] = 1
    with pytest.raises(vexaapi.AccessError):
        desk["/status/xlr1_connected"] = True
    with pytest.raises(TypeError):
        del desk[GAIN]
    assert desk.get("/no/such", 5) == 5


def test_set_is_all_or_nothing(desk):
    with pytest.raises(vexaapi.InvalidValue) as raised:
        desk.set({GAIN: 40, "/input/xlr1/mute": "maybe", "/input/xlr1/gian": 1})
    assert [type(c) for c in raised.value.causes] == [vexaapi.InvalidValue, vexaapi.KeyNotFound]
    desk.refresh()
    assert desk[GAIN] == 0
    assert desk.set({GAIN: 40, "/input/xlr1/mute": True}) == {GAIN: 40, "/input/xlr1/mute": True}
    desk.refresh()
    assert desk[GAIN] == 40


def test_params_describe_and_meters(desk):
    everything = desk.params()
    assert everything[GAIN] == 0 and any(k.startswith("/level/") for k in everything)
    inputs = desk.params("/input/xlr1")
    assert GAIN in inputs and all(k.startswith("/input/xlr1/") for k in inputs)
    with pytest.raises(vexaapi.KeyNotFound):
        desk.params("/input/xlr9")
    field = desk.describe(GAIN)
    assert (field.type, field.access, field.min, field.max, field.unit) == ("int", "rw", 0, 80, "dB")
    assert desk.describe(SOURCE).names == ["PREFX", "POSTDSP", "POSTVST"]
    meters = desk.meters()
    assert meters and all(k.startswith("/level/") for k in meters)
    assert all(isinstance(v, float) for v in meters.values())


def test_float_values_read_back_as_written(desk):
    for value in (0.5, 12.5, 99.5):
        desk.set({CROSSFADE: value})
        desk.refresh()
        assert desk[CROSSFADE] == value and repr(desk[CROSSFADE]) == repr(value)


def test_a_closed_device_refuses_politely(bench):
    d = vexaapi.devices()[0].open()
    d.close()
    with pytest.raises(vexaapi.Error, match="closed"):
        d[GAIN]
    d.close()
