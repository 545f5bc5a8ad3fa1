#!/usr/bin/env python3
"""Watches the shipped web page of an agent that receives files, in headless
Chromium: the folder's state and the speed are read from the DOM every 50 ms
until the file named with --until exists and a few seconds more. What the
page showed must hold together: within one stretch of syncing the download
figure never goes back, the folder that only receives never reads "up" (its
agent's upload figure is 100 with nothing to send), a folder shown synced
never sits beside a speed, and while the files came the page showed them
moving ("syncing" with a speed above 0).

Usage: check_webui_progress.py --url http://127.0.0.1:PORT --user U --password P
                               --folder NAME --until FILE
Exit 0 when every check held; otherwise 1 with the failed check on stderr.
"""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402
from check_webui import TIMEOUT, check, folder_names, main_with, open_logged_in  # noqa: E402

PARTS = ("#connection", "#error", "#folders", "#speed")
INTERVAL = 0.05
# How long the file may take to come, and how long the page is watched after.
ARRIVAL_TIMEOUT = 180
AFTER_ARRIVAL = 4


def sample(driver, name):
    return driver.execute(
        "const f = Array.from(document.querySelectorAll('#folders li.folder'))"
        ".find(e => e.querySelector('.name').textContent === arguments[0]);"
        "const s = document.getElementById('speed');"
        "return f ? [f.dataset.state, f.querySelector('.state').textContent,"
        " s.hidden ? '' : s.textContent, Number(s.dataset.down || 0) + Number(s.dataset.up || 0)] : null;", name)


def checks(args, page, driver):
    open_logged_in(args, page, driver)
    webdriver.wait_until(lambda: args.folder in folder_names(driver), TIMEOUT, f"the folder {args.folder}")
    print("watching", flush=True)
    samples = []
    deadline = time.monotonic() + ARRIVAL_TIMEOUT
    arrived_at = None
    while time.monotonic() < deadline:
        shown = sample(driver, args.folder)
        if shown and (not samples or samples[-1] != shown):
            samples.append(shown)
        if arrived_at is None and os.path.exists(args.until):
            arrived_at = time.monotonic()
        if arrived_at is not None and time.monotonic() > arrived_at + AFTER_ARRIVAL:
            break
        time.sleep(INTERVAL)
    trace = "\n".join(f"{state}: {text} | {speed}" for state, text, speed, _ in samples)
    print("shown:\n" + trace, flush=True)
    check(arrived_at is not None, "the files arrived while the page was watched")

    check(any(state == "syncing" and rate > 0 for state, _, _, rate in samples),
          "the page showed the files moving, with a speed")
    check(not any(re.search(r"\bup\b|uploading", text) for _, text, _, _ in samples),
          "the receiving folder never reads an upload")
    check(not any(state == "synced" and rate > 0 for state, _, _, rate in samples),
          "a folder shown synced never sits beside a speed")
    previous = -1
    for state, text, _, _ in samples:
        if state != "syncing":
            previous = -1
            continue
        found = re.search(r"down (\d+)%", text)
        if not found:
            continue
        figure = int(found.group(1))
        if figure < previous:
            check(False, f"the download figure does not go back ({previous}% then {figure}%)")
        previous = figure
    check(True, "within each stretch of syncing the download figure never goes back")


def add_arguments(parser):
    parser.add_argument("--folder", required=True)
    parser.add_argument("--until", required=True)


if __name__ == "__main__":
    sys.exit(main_with(add_arguments, checks, PARTS))
