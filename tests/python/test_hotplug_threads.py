"""Unplugging, watching from a thread, hot-plug events and callbacks from the library's
threads."""

import threading
import time

import pytest

import vexaapi

GAIN = "/input/xlr1/gain"


def test_unplugging_during_use_raises_device_gone_and_never_crashes(bench, desk):
    serial = bench.serials[0]
    assert bench.unplug(serial)
    with pytest.raises(vexaapi.DeviceGone, match=serial):
        desk.meters()
    # Every later use says the same, the cached values included.
    for use in (lambda: desk[GAIN], desk.refresh, lambda: desk.set({GAIN: 3})):
        with pytest.raises(vexaapi.DeviceGone):
            use()
    assert vexaapi.devices() == []
    assert bench.plug(serial) and not bench.plug(serial)
    with vexaapi.devices()[0].open() as again:
        assert again[GAIN] == 0


def test_unplugging_while_another_thread_reads(bench, desk):
    failures = []

    def read():
        try:
            for _ in range(10000):
                desk.meters()
        except vexaapi.DeviceGone as e:
            failures.append(e)

    reader = threading.Thread(target=read)
    reader.start()
    time.sleep(0.02)
    bench.unplug(bench.serials[0])
    reader.join(10)
    assert not reader.is_alive() and len(failures) == 1


def test_watch_yields_changes_from_its_thread(desk):
    with desk.watch(interval=0.01) as changes:
        desk[GAIN] = 12  # staged here, written by the watch's tick
        seen = {}
        deadline = time.monotonic() + 5
        while seen.get(GAIN) != 12 and time.monotonic() < deadline:
            change = changes.get(timeout=0.5)
            if change:
                seen[change[0]] = change[1]
        assert seen[GAIN] == 12
        assert any(k.startswith("/level/") for k in seen)  # meters move by themselves
        assert desk[GAIN] == 12


def test_watch_ends_with_device_gone(bench, desk):
    changes = desk.watch(interval=0.01)
    bench.unplug(bench.serials[0])
    with pytest.raises(vexaapi.DeviceGone):
        while True:
            changes.get(timeout=5)
    with pytest.raises(StopIteration):
        next(changes)


def test_monitor_reports_arrivals_and_removals(bench):
    serial = bench.serials[0]
    with vexaapi.monitor() as events:
        bench.unplug(serial)
        bench.plug(serial)
        kinds = []  # the device already attached is reported as arrived first
        while kinds[-2:] != ["removed", "arrived"]:
            event = events.get(timeout=5)
            assert event is not None, kinds
            if event.serial == serial:
                kinds.append(event.kind)


def test_callbacks_run_on_the_library_thread_and_errors_are_reported(bench):
    serial = bench.serials[0]
    calls = []
    reported = []
    done = threading.Event()

    def callback(event):
        calls.append((event.kind, threading.get_ident()))
        if event.kind == "removed":
            raise RuntimeError("a bug in the script")
        if [kind for kind, _ in calls][-2:] == ["removed", "arrived"]:
            done.set()

    hook = threading.excepthook
    import sys
    old = sys.unraisablehook
    sys.unraisablehook = lambda info: reported.append(info.exc_value)
    try:
        with vexaapi.monitor(callback) as events:
            bench.unplug(serial)
            bench.plug(serial)  # the detector's thread lives on after the exception
            assert done.wait(5)
            assert [type(e) for e in events.errors] == [RuntimeError]
    finally:
        sys.unraisablehook = old
    assert threading.excepthook is hook
    assert any(isinstance(e, RuntimeError) for e in reported)
    assert all(ident != threading.get_ident() for _, ident in calls)
