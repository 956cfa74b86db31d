#!/usr/bin/env python3
"""Times how long vexad's page of one device takes to become interactive in headless Chromium.

usage: VexadPageTiming.py --url URL --serial SERIAL [--runs N]
Prints one line per run: "page_ms baseline_ms", where page_ms runs from the navigation's start
to the moment the device page has built every control of its first section and is ready for
input (main[data-ready]), and baseline_ms is the same for the start page of the same daemon
(the device list) in the same browser: the browser's and the network's own share. A fresh
browser profile each run. Exit 77 when Chromium or Selenium is missing.
"""
import argparse
import shutil
import sys
import tempfile
import time

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
except ImportError:
    print("skip: python3-selenium is not installed", file=sys.stderr)
    sys.exit(77)



def ready_ms(driver, url, serial):
    driver.get(url)
    return driver.execute_async_script(
        "const serial = arguments[0]; const done = arguments[arguments.length - 1];"
        "(function wait() {"
        " const main = document.querySelector(\"main[data-ready='true']\");"
        " if (main && (serial ? main.dataset.serial === serial : !main.dataset.serial)) {"
        "   done(performance.now());"
        " } else { setTimeout(wait, 1); }"
        "})();", serial)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--serial", required=True)
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    chromium = shutil.which("chromium")
    chromedriver = shutil.which("chromedriver")
    if not chromium or not chromedriver:
        print("skip: chromium and chromium-driver are not installed", file=sys.stderr)
        sys.exit(77)
    base = args.url.rstrip("/") + "/"
    for _ in range(args.runs):
        with tempfile.TemporaryDirectory(prefix="vexad-timing-") as profile:
            options = webdriver.ChromeOptions()
            options.binary_location = chromium
            for flag in ("--headless", "--no-sandbox", "--disable-gpu",
                         "--disable-background-networking", "--disable-component-update",
                         "--no-first-run", "--disable-sync", "--disable-dev-shm-usage",
                         f"--user-data-dir={profile}", "--window-size=1280,720"):
                options.add_argument(flag)
            driver = webdriver.Chrome(service=Service(chromedriver), options=options)
            try:
                driver.set_script_timeout(30)
                # Warm the browser once (its own start-up is no part of either figure).
                ready_ms(driver, base, "")
                baseline = ready_ms(driver, base + "?baseline", "")
                page = ready_ms(driver, f"{base}?page#/device/{args.serial}", args.serial)
                print(f"{page:.1f} {baseline:.1f}", flush=True)
            finally:
                driver.quit()


if __name__ == "__main__":
    main()
