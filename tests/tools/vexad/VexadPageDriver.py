#!/usr/bin/env python3
"""Drives vexad's web interface in headless Chromium, as a user would.

usage: VexadPageDriver.py --url URL --serial SERIAL [--vexactl PATH] [--screenshots DIR]
                          [--control]

Steps: the device list shows the device; on its page a fader moved by keyboard changes the
device (checked through the API); a `vexactl set` shows up on the page within a polling
period; the meters move; with --control, it asks its parent (a line on standard output,
"unplug" or "plug", answered "ok" on standard input) to take the device off the bus and back,
and sees the page follow. Exits 0 on success, 77 when Chromium or Selenium is missing (the
reason on standard error), 1 on a failure.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request


def skip(reason):
    print(f"skip: {reason}", file=sys.stderr)
    sys.exit(77)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError:
    skip("python3-selenium is not installed")


def find_binary(*names):
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


def make_driver(profile_dir, width, height):
    chromium = find_binary("chromium", "chromium-browser")
    chromedriver = find_binary("chromedriver")
    if not chromium or not chromedriver:
        skip("chromium and chromium-driver are not installed")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                 "--disable-component-update", "--no-first-run", "--disable-sync",
                 "--disable-dev-shm-usage", f"--user-data-dir={profile_dir}",
                 f"--window-size={width},{height}"):
        options.add_argument(flag)
    return webdriver.Chrome(service=Service(chromedriver), options=options)


class Failure(Exception):
    pass


def wait_for(what, condition, timeout=10.0, interval=0.05):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = condition()
            if last:
                return last
        except Exception as error:  # the page is still changing
            last = error
        time.sleep(interval)
    raise Failure(f"timed out waiting for {what} (last: {last!r})")


def viewport(driver, width, height, mobile=False):
    """The page's own size, whatever the window around it."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})


def api(url, path):
    with urllib.request.urlopen(url.rstrip("/") + "/api/v1" + path, timeout=10) as answer:
        return json.loads(answer.read())


def ask_parent(word):
    print(word, flush=True)
    if sys.stdin.readline().strip() != "ok":
        raise Failure(f"the parent did not {word} the device")


def control_value(driver, key):
    return driver.execute_script(
        "const row = document.querySelector(`.control[data-key='${arguments[0]}']`);"
        "return row ? [row.querySelector('input, select') && row.querySelector('input, select').value,"
        " row.querySelector('output') && row.querySelector('output').textContent] : null;", key)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--serial", required=True)
    parser.add_argument("--vexactl")
    parser.add_argument("--screenshots")
    parser.add_argument("--control", action="store_true")
    args = parser.parse_args()
    url = args.url.rstrip("/") + "/"
    serial = args.serial
    key = "/input/xlr1/gain"

    with tempfile.TemporaryDirectory(prefix="vexad-chromium-") as profile:
        driver = make_driver(profile, 1280, 720)
        try:
            driver.set_page_load_timeout(30)
            viewport(driver, 1280, 720)
            # The list.
            driver.get(url)
            wait_for("the device list", lambda: driver.find_element(
                By.CSS_SELECTOR, f"#device-cards li[data-serial='{serial}']"))
            wait_for("the live stream", lambda: "live" in driver.find_element(By.ID, "connection").text)
            if args.screenshots:
                driver.save_screenshot(os.path.join(args.screenshots, "vexad-devices.png"))

            # The device's page, and a fader moved by keyboard.
            driver.get(f"{url}#/device/{serial}")
            wait_for("the device page", lambda: driver.find_element(
                By.CSS_SELECTOR, f"main[data-ready='true'][data-serial='{serial}']"))
            driver.find_element(By.ID, "tab-input").click()
            fader = wait_for("the gain fader", lambda: driver.find_element(
                By.CSS_SELECTOR, f".control[data-key='{key}'] input[type='range']"))
            start = int(api(url, f"/devices/{serial}/params?prefix={key}")[key]["value"])
            target = start + 5 if start <= 70 else start - 5
            fader.click()
            fader.send_keys(Keys.HOME)
            for _ in range(target):
                fader.send_keys(Keys.ARROW_RIGHT)
            wait_for(f"the device to hold {target}", lambda: api(
                url, f"/devices/{serial}/params?prefix={key}")[key]["value"] == target)
            wait_for("the read-back value on the page",
                     lambda: control_value(driver, key)[1] == f"{target} dB")

            # A change made elsewhere.
            if args.vexactl:
                other = 42 if target != 42 else 43
                subprocess.run([args.vexactl, "set", serial, f"{key}={other}"], check=True,
                               stdout=subprocess.DEVNULL)
                driver.find_element(By.CSS_SELECTOR, "h1").click()  # the fader loses focus
                wait_for("the vexactl change on the page",
                         lambda: control_value(driver, key) == [str(other), f"{other} dB"],
                         timeout=2.0)

            # Meters move.
            def meter_texts():
                return [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#meters .meter-value")]
            first = wait_for("meters", meter_texts)
            wait_for("meters to move", lambda: meter_texts() != first, timeout=3.0)
            if args.screenshots:
                time.sleep(0.5)
                driver.save_screenshot(os.path.join(args.screenshots, "vexad-device.png"))
                viewport(driver, 390, 844, mobile=True)
                time.sleep(0.5)
                driver.save_screenshot(os.path.join(args.screenshots, "vexad-phone.png"))
                viewport(driver, 1280, 720)

            # Unplugged, and back.
            if args.control:
                ask_parent("unplug")
                wait_for("the page to show the device gone", lambda: driver.find_element(
                    By.CSS_SELECTOR, "main.offline .banner").is_displayed())
                wait_for("the list to drop the device", lambda: not driver.find_elements(
                    By.CSS_SELECTOR, f"#device-nav li[data-serial='{serial}']"))
                ask_parent("plug")
                wait_for("the device back in the list", lambda: driver.find_element(
                    By.CSS_SELECTOR, f"#device-nav li[data-serial='{serial}']"))
                wait_for("its page back", lambda: driver.find_element(
                    By.CSS_SELECTOR, f"main[data-ready='true'][data-serial='{serial}']:not(.offline)"))
            errors = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
            if errors:
                raise Failure(f"the page logged errors: {errors}")
        except Failure as failure:
            print(f"failure: {failure}", file=sys.stderr)
            if args.screenshots:
                driver.save_screenshot(os.path.join(args.screenshots, "vexad-failure.png"))
            sys.exit(1)
        finally:
            driver.quit()
    print("done", flush=True)


if __name__ == "__main__":
    main()
