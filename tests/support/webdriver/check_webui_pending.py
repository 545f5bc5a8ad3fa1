#!/usr/bin/env python3
"""Drives the agent's shipped web page in headless Chromium and checks that a
folder and a job the console assigned without a path are listed as waiting
for one.

Usage: check_webui_pending.py --url http://127.0.0.1:PORT --user U --password P
                              --pending NAME --pending-job NAME [--screenshot PNG]
Exit 0 when every check held; otherwise 1 with the failed check on stderr.
"""

import argparse
import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402
from check_webui import attribute, check, navigation_status  # noqa: E402
from check_webui_folders import folders, page_state  # noqa: E402

TIMEOUT = 60


def run(args):
    page = args.url.rstrip("/") + "/gui/"
    with webdriver.Driver() as driver:
        try:
            checks(args, page, driver)
        except webdriver.WebDriverError as error:
            raise webdriver.WebDriverError(f"{error}\npage:\n{page_state(driver)}") from None


def checks(args, page, driver):
    login = base64.b64encode(f"{args.user}:{args.password}".encode()).decode()
    driver.set_extra_headers({"Authorization": "Basic " + login})
    driver.get(page)
    status = webdriver.wait_until(lambda: navigation_status(driver), TIMEOUT, "the page load")
    check(status == 200, f"with the login the page loads (got {status})")
    webdriver.wait_until(lambda: attribute(driver, "#connection", "data-state") == "connected",
                         TIMEOUT, "the page to get its token")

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--pending", required=True)
    parser.add_argument("--pending-job", required=True)
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    try:
        run(args)
    except webdriver.WebDriverError as error:
        print(error, file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
