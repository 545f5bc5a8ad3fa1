#!/usr/bin/env python3
"""Drives the agent's shipped web page in headless Chromium and checks its
folder list in the DOM: each folder settles on the state --state with its
text and peer count, the folder named with --warning-folder shows the warning
of kind --warning-type naming --warning-file, the other folders show none,
the agent is shown running (refused commands sent beside the page changed
nothing), the job list answers and the agent's own error --core-error is
listed. Saves a screenshot, then pauses the agent from the page's button and
waits for every folder to show it paused.

Usage: check_webui_folders.py --url http://127.0.0.1:PORT --user U --password P
                              --folder NAME [--folder NAME ...] --state STATE
                              --warning-folder NAME --warning-type N --warning-file NAME
                              --core-error CODE --screenshot PNG
Exit 0 when every check held; otherwise 1 with the failed check on stderr.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402
from check_webui import attribute, check, folder_names, main_with, open_logged_in  # noqa: E402

TIMEOUT = 60
def folders(driver, css="#folders > li.folder"):
    """Per folder (or other item css names) shown: name, data-state, state
    text, peers text, warnings as (kind, text), error texts."""
    return driver.execute("""
        return Array.from(document.querySelectorAll(arguments[0])).map(li => ({
          name: li.querySelector('.name').textContent,
          state: li.dataset.state,
          stateText: (li.querySelector('.state') || {}).textContent || '',
          peers: (li.querySelector('.peers') || {}).textContent || '',
          warnings: Array.from(li.querySelectorAll('li.warning')).map(w => [w.dataset.warningType, w.textContent]),
          errors: Array.from(li.querySelectorAll('li.error')).map(e => e.textContent)
        }));""", css)


def by_name(driver):
    return {folder["name"]: folder for folder in folders(driver)}


PAGE_PARTS = ("#connection", "#sync-state", "#error", "#folders", "#jobs", "#core-errors-section")


def checks(args, page, driver):
    open_logged_in(args, page, driver, TIMEOUT)

    expected = sorted(args.folder)
    webdriver.wait_until(lambda: sorted(folder_names(driver)) == expected, TIMEOUT, f"the folders {expected}")
    check(True, f"the folders are listed: {expected}")

    # Each folder settles on the state expected, with its text and peer count.
    def settled(state):
        shown = folders(driver)
        return all(f["state"] == state and f["stateText"] and f["peers"] for f in shown) and shown
    try:
        shown = webdriver.wait_until(lambda: settled(args.state), TIMEOUT, f"the state {args.state} on every folder")
    except webdriver.WebDriverError as error:
        raise webdriver.WebDriverError(f"{error}: {json.dumps(folders(driver))}") from None
    check(True, "each folder shows its state: " +
          ", ".join(f"{f['name']} {f['state']} ({f['stateText']}; {f['peers']}; errors {f['errors']})" for f in shown))

    def warned():
        folder = by_name(driver).get(args.warning_folder)
        if not folder:
            return None
        hits = [text for kind, text in folder["warnings"] if kind == str(args.warning_type)]
        return hits if hits and args.warning_file in hits[0] else None
    try:
        hits = webdriver.wait_until(warned, TIMEOUT, f"the warning in {args.warning_folder}")
    except webdriver.WebDriverError as error:
        raise webdriver.WebDriverError(f"{error}: {json.dumps(folders(driver))}") from None
    check(len(hits) == 1, f"the warning is shown in {args.warning_folder}: {hits[0]}")
    warned_state = by_name(driver)[args.warning_folder]["state"]
    check(warned_state == args.state, f"a warning leaves the state of {args.warning_folder} {args.state} "
                                      f"(got {warned_state})")
    others = {name: f["warnings"] for name, f in by_name(driver).items() if name != args.warning_folder}
    check(all(not warnings for warnings in others.values()), f"the other folders show no warning: {others}")

    check(attribute(driver, "#sync-state", "data-paused") == "false",
          "the agent is shown running: the refused pause changed nothing")
    webdriver.wait_until(lambda: attribute(driver, "#no-jobs", "hidden") is None, TIMEOUT, "the empty job list")
    check(True, "the job list shows no job")

    core_errors = ("return Array.from(document.querySelectorAll('#core-errors-section:not([hidden]) li.core-error'))"
                   ".map(e => [e.dataset.code, e.textContent]);")
    hits = webdriver.wait_until(
        lambda: [text for code, text in driver.execute(core_errors) if code == args.core_error and text],
        TIMEOUT, f"the agent error {args.core_error}")
    check(True, f"the agent's own error is shown: {hits[0]}")

    driver.screenshot(args.screenshot)
    print("screenshot:", args.screenshot, flush=True)

    # Pausing the agent from the page pauses every folder, and the list says so.
    webdriver.wait_until(lambda: attribute(driver, "#pause", "disabled") is None, TIMEOUT,
                         "the pause button to be enabled")
    driver.click("#pause")
    try:
        webdriver.wait_until(lambda: settled("paused"), TIMEOUT, "every folder paused")
    except webdriver.WebDriverError as error:
        raise webdriver.WebDriverError(f"{error}: {json.dumps(folders(driver))}") from None
    check(True, "pausing from the page shows each folder paused")


def add_arguments(parser):
    parser.add_argument("--folder", action="append", required=True)
    parser.add_argument("--state", required=True, help="the data-state every folder settles on")
    parser.add_argument("--warning-folder", required=True)
    parser.add_argument("--warning-type", type=int, required=True)
    parser.add_argument("--warning-file", required=True)
    parser.add_argument("--core-error", required=True, help="the code of an agent error the page shows")
    parser.add_argument("--screenshot", required=True)


if __name__ == "__main__":
    sys.exit(main_with(add_arguments, checks, PAGE_PARTS))
