#!/usr/bin/env python3
"""Opens the agent's shipped web page at an address the agent's windows use
("#error/<code>", "#share/<folder id>") in headless Chromium and checks the
view the page shows for it.

Usage: check_webui_route.py --url http://127.0.0.1:PORT --user U --password P
                            --route ROUTE --title TEXT --text TEXT [--screenshot PNG]
Exit 0 when every check held; otherwise 1 with the failed check on stderr.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402
from check_webui import check, main_with, open_logged_in  # noqa: E402

TIMEOUT = 60
PARTS = ("#connection", "#route", "#route-title", "#route-text", "#error")


def shown(driver):
    return driver.execute(
        "const s = document.getElementById('route');"
        "return s && !s.hidden ? [s.dataset.kind, document.getElementById('route-title').textContent,"
        " document.getElementById('route-text').textContent] : null;")


def checks(args, page, driver):
    open_logged_in(args, page + "#" + args.route, driver, TIMEOUT)
    kind, title, text = webdriver.wait_until(lambda: shown(driver), TIMEOUT, "the view of " + args.route)
    check(kind == args.route.split("/")[0], f"the page shows the {kind} view for {args.route}")
    check(title == args.title, f"its title is {title!r}")
    check(text == args.text, f"its text is {text!r}")
    if args.screenshot:
        driver.screenshot(args.screenshot)
        print("screenshot:", args.screenshot, flush=True)


def add_arguments(parser):
    parser.add_argument("--route", required=True)
    parser.add_argument("--title", required=True)
    parser.add_argument("--text", required=True)
    parser.add_argument("--screenshot")


if __name__ == "__main__":
    sys.exit(main_with(add_arguments, checks, PARTS))
