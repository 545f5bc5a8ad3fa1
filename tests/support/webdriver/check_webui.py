#!/usr/bin/env python3
"""Drives the agent's shipped web page in headless Chromium and checks it in
the DOM: without the login the page gets 401 and shows no folder; with the
login (a Basic header set through DevTools, since a user:password URL breaks
the page's own requests) it gets its token, lists the folders, pauses the
agent from its button and shows the paused state once the agent's event
arrives, and keeps its local storage across a reload.

Usage: check_webui.py --url http://127.0.0.1:PORT --user U --password P
                      --folder NAME [--folder NAME ...] [--screenshot PNG]
Exit 0 when every check held; otherwise 1 with the failed check on stderr.
"""

import argparse
import base64
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402

TIMEOUT = 30


def check(condition, what):
    if not condition:
        raise webdriver.WebDriverError("check failed: " + what)
    print("ok:", what, flush=True)


def folder_names(driver):
    return driver.execute(
        "return Array.from(document.querySelectorAll('#folders li.folder .name')).map(e => e.textContent);")


def attribute(driver, css, name):
    return driver.execute(
        "const e = document.querySelector(arguments[0]); return e ? e.getAttribute(arguments[1]) : null;", css, name)


def navigation_status(driver):
    return driver.execute(
        "const n = performance.getEntriesByType('navigation')[0]; return n ? n.responseStatus : null;")


PAGE_PARTS = ("#connection", "#sync-state", "#pause", "#error", "#folders")


def page_state(driver, parts=PAGE_PARTS):
    """What the page shows of parts (CSS selectors), for a failure message."""
    try:
        return driver.execute(
            "const t = s => { const e = document.querySelector(s); return e ? e.outerHTML : '(none)'; };"
            "return arguments[0].map(t).join('\\n');", list(parts))
    except webdriver.WebDriverError as error:
        return f"(page state unknown: {error})"


def run(args, checks, parts=PAGE_PARTS):
    """checks(args, page, driver) in a new browser; a failure names what the
    page showed of parts."""
    page = args.url.rstrip("/") + "/gui/"
    with webdriver.Driver() as driver:
        try:
            checks(args, page, driver)
        except webdriver.WebDriverError as error:
            raise webdriver.WebDriverError(f"{error}\npage:\n{page_state(driver, parts)}") from None


def open_logged_in(args, page, driver, timeout=TIMEOUT):
    """Loads the page with the login and waits until it has its token."""
    login = base64.b64encode(f"{args.user}:{args.password}".encode()).decode()
    driver.set_extra_headers({"Authorization": "Basic " + login})
    driver.get(page)
    status = webdriver.wait_until(lambda: navigation_status(driver), timeout, "the page load")
    check(status == 200, f"with the login the page loads (got {status})")
    webdriver.wait_until(lambda: attribute(driver, "#connection", "data-state") == "connected",
                         timeout, "the page to get its token")


def main_with(add_arguments, checks, parts=PAGE_PARTS):
    """A script's entry: --url, --user and --password, then add_arguments'
    own; 0 when every check held, else 1 with the failure on stderr."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    add_arguments(parser)
    args = parser.parse_args()
    try:
        run(args, checks, parts)
    except webdriver.WebDriverError as error:
        print(error, file=sys.stderr, flush=True)
        return 1
    return 0


def checks(args, page, driver):
    # No login: the page itself is refused and nothing of the agent shows.
    driver.get(page)
    status = webdriver.wait_until(lambda: navigation_status(driver), TIMEOUT, "the first page load")
    check(status == 401, f"without the login the page gets 401 (got {status})")
    check(not folder_names(driver), "without the login no folder is shown")

    open_logged_in(args, page, driver)
    check(True, "the page got its token")

    expected = sorted(args.folder)
    webdriver.wait_until(lambda: sorted(folder_names(driver)) == expected, TIMEOUT,
                         f"the folders {expected}")
    check(True, f"the folders are listed: {expected}")

    webdriver.wait_until(lambda: attribute(driver, "#sync-state", "data-paused") == "false", TIMEOUT,
                         "the running state")
    webdriver.wait_until(lambda: attribute(driver, "#pause", "disabled") is None, TIMEOUT,
                         "the pause button to be enabled")
    driver.click("#pause")
    webdriver.wait_until(lambda: attribute(driver, "#sync-state", "data-paused") == "true", TIMEOUT,
                         "the paused state after the button")
    check(driver.execute("return document.querySelector('#pause').textContent;") == "Resume",
          "the agent's event shows the agent paused")

    # The page's local storage: a filter typed in, saved in the agent,
    # then the browser's copy cleared, so the reload must get it back.
    keep = args.folder[0]
    driver.type_into("#filter", keep)
    webdriver.wait_until(lambda: attribute(driver, "#filter", "data-saved") == "true", TIMEOUT,
                         "the local storage to be saved")
    driver.execute("window.localStorage.clear();")
    driver.refresh()
    webdriver.wait_until(lambda: attribute(driver, "#connection", "data-state") == "connected",
                         TIMEOUT, "the token after the reload")
    webdriver.wait_until(lambda: driver.execute("return document.querySelector('#filter').value;") == keep,
                         TIMEOUT, "the filter back after the reload")
    webdriver.wait_until(lambda: folder_names(driver) == [keep], TIMEOUT, "the filtered folder list")
    check(True, "the local storage is kept across a reload")
    webdriver.wait_until(lambda: attribute(driver, "#sync-state", "data-paused") == "true", TIMEOUT,
                         "the paused state after the reload")
    check(True, "the paused state is shown after the reload")

    if args.screenshot:
        # The whole list in the picture.
        driver.execute("document.querySelector('#filter').value = '';"
                       "document.querySelector('#filter').dispatchEvent(new Event('input'));")
        webdriver.wait_until(lambda: sorted(folder_names(driver)) == expected, TIMEOUT, "the full list")
        driver.screenshot(args.screenshot)
        print("screenshot:", args.screenshot, flush=True)


def add_arguments(parser):
    parser.add_argument("--folder", action="append", required=True)
    parser.add_argument("--screenshot")


if __name__ == "__main__":
    sys.exit(main_with(add_arguments, checks))
