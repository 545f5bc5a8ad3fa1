#!/usr/bin/env python3
"""Drives the agent's shipped web page in headless Chromium and checks that a
folder and a job the console assigned without a path are listed as waiting
for one.

Usage: check_webui_pending.py --url http://127.0.0.1:PORT --user U --password P
                              --pending NAME --pending-job NAME [--screenshot PNG]
Exit 0 when every check held; otherwise 1 with the failed check on stderr.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402
from check_webui import check, main_with, open_logged_in  # noqa: E402
from check_webui_folders import PAGE_PARTS, folders  # noqa: E402

TIMEOUT = 60


def checks(args, page, driver):
    open_logged_in(args, page, driver, TIMEOUT)

    for kind, name, css in (("folder", args.pending, "#folders > li.folder"), ("job", args.pending_job, "#jobs > li.job")):
        def pending():
            shown = [f for f in folders(driver, css) if f["name"] == name]
            return shown if shown and shown[0]["state"] == "pending" else None
        try:
            shown = webdriver.wait_until(pending, TIMEOUT, f"the pending {kind} {name}")
        except webdriver.WebDriverError as error:
            raise webdriver.WebDriverError(f"{error}: {json.dumps(folders(driver, css))}") from None
        check(len(shown) == 1 and shown[0]["stateText"] == "Waiting for a path",
              f"the {kind} without a path is listed as waiting for one: {shown[0]['stateText']}")

    if args.screenshot:
        driver.screenshot(args.screenshot)
        print("screenshot:", args.screenshot, flush=True)


def add_arguments(parser):
    parser.add_argument("--pending", required=True)
    parser.add_argument("--pending-job", required=True)
    parser.add_argument("--screenshot")


if __name__ == "__main__":
    sys.exit(main_with(add_arguments, checks, PAGE_PARTS))
