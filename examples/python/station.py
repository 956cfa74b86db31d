#!/usr/bin/env python3
"""A bench station: every device plugged in while it runs is checked and set up.

For each device that arrives it updates the firmware when FIRMWARE_DIR holds a newer file
for the model, loads PROFILE_DIR/<model>.json when there is one, checks that the meters
move, and prints one PASS or FAIL line.

    station.py [--firmware DIR] [--profiles DIR] [--count N] [--timeout S]
               [--emulate MODEL[@VERSION]]...

With --emulate the devices are emulated ones, plugged in one after the other.
"""

import argparse
import os
import sys
import time

import vexaapi


def version_tuple(text):
    return tuple(int(part) for part in text.split("."))


def newest_firmware(folder, model, current):
    """The newest firmware file in `folder` for `model` newer than `current`, if any."""
    best = None
    for name in sorted(os.listdir(folder)) if folder and os.path.isdir(folder) else []:
        info = vexaapi.firmware_info(os.path.join(folder, name))
        if info.valid and info.model == model and info.version:
            newer_than = best[1] if best else current
            if newer_than is None or version_tuple(info.version) > version_tuple(newer_than):
                best = (os.path.join(folder, name), info.version)
    return best


def check(dev, args):
    """The station's verdict on one device: (passed, what was done or what failed)."""
    done = []
    try:
        with dev.open() as d:
            found = newest_firmware(args.firmware, dev.model, dev.firmware)
            if found:
                path, version = found
                done.append("firmware %s -> %s" % (dev.firmware, d.update_firmware(path, fallback=True)))
            profile = os.path.join(args.profiles or "", dev.model + ".json")
            if args.profiles and os.path.exists(profile):
                report = d.load_profile(profile)
                done.append("profile %d change(s)" % len(report.get("applied", [])))
            first = d.meters()
            for _ in range(20):
                time.sleep(0.05)
                if d.meters() != first:
                    break
            else:
                return False, "meters do not move"
            done.append("%d meters move" % len(first))
        return True, ", ".join(done)
    except vexaapi.Error as e:
        return False, "%s: %s" % (type(e).__name__, e)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--firmware", help="folder of firmware files")
    parser.add_argument("--profiles", help="folder of profiles named <model>.json")
    parser.add_argument("--count", type=int, default=0, help="stop after N devices")
    parser.add_argument("--timeout", type=float, default=0, help="stop after S seconds idle")
    parser.add_argument("--emulate", action="append", default=[], metavar="MODEL[@VERSION]")
    args = parser.parse_args()

    emulation = vexaapi.emulated(*args.emulate) if args.emulate else None
    failed = 0
    checked = 0
    seen = set()  # a device restarted by its update arrives again
    try:
        if emulation:
            # Emulated devices are all plugged in at the start: unplug them, then plug them in
            # one by one as a bench operator would.
            for serial in emulation.serials:
                emulation.unplug(serial)
        with vexaapi.monitor() as events:
            pending = list(emulation.serials) if emulation else []
            while not args.count or checked < args.count:
                if pending:
                    emulation.plug(pending.pop(0))
                event = events.get(timeout=args.timeout or None)
                if event is None:
                    break
                if event.kind != "arrived" or event.serial in seen:
                    continue
                dev = next((d for d in vexaapi.devices() if d.serial == event.serial), None)
                if dev is None or dev.mode != "APP":
                    continue
                seen.add(dev.serial)
                passed, text = check(dev, args)
                checked += 1
                failed += not passed
                print("%s %s %s: %s" % ("PASS" if passed else "FAIL", dev.model, dev.serial, text),
                      flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        if emulation:
            emulation.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
