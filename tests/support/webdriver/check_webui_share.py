#!/usr/bin/env python3
"""Shares a folder from the agent's shipped web page in headless Chromium,
the page opened with the login in its address (http://user:password@host/gui/)
as a user types it: the folder's "Share" opens its view with both secrets,
and the script prints the read-only one ("read-only secret: ..."). Before,
the page without the login is refused (headless, no login dialog answers
the challenge, so the refusal's own text is checked with curl).

Usage: check_webui_share.py --url http://127.0.0.1:PORT --user U --password P
                            --folder NAME [--screenshot PNG]
Exit 0 when every check held; otherwise 1 with the failed check on stderr.
"""

import os
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402
from check_webui import TIMEOUT, attribute, check, main_with, navigation_status  # noqa: E402

PARTS = ("#connection", "#error", "#folders", "#route")


def with_login(url, user, password):
    parts = urllib.parse.urlsplit(url)
    login = urllib.parse.quote(user, safe="") + ":" + urllib.parse.quote(password, safe="")
    return urllib.parse.urlunsplit((parts.scheme, login + "@" + parts.netloc, parts.path, "", ""))


def text_of(driver, css):
    return driver.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)


def checks(args, page, driver):
    # Headless, no login dialog shows: the page is refused as after Cancel.
    driver.get(page)
    status = webdriver.wait_until(lambda: navigation_status(driver), TIMEOUT, "the page load without the login")
    check(status == 401, f"a cancelled login gets 401 (got {status})")

    driver.get(with_login(page, args.user, args.password))
    webdriver.wait_until(lambda: attribute(driver, "#connection", "data-state") == "connected", TIMEOUT,
                         "the page, opened with the login in its address, to get its token")
    check(True, "the page works with the login in its address")

    names = lambda: driver.execute(
        "return Array.from(document.querySelectorAll('#folders li.folder .name')).map(e => e.textContent);")
    webdriver.wait_until(lambda: args.folder in names(), TIMEOUT, f"the folder {args.folder} in the list")
    driver.execute("const f = Array.from(document.querySelectorAll('#folders li.folder'))"
                   ".find(e => e.querySelector('.name').textContent === arguments[0]);"
                   "f.querySelector('a.share').click();", args.folder)
    read_only = webdriver.wait_until(lambda: text_of(driver, "#share-readonly"), TIMEOUT,
                                     "the share view's read-only secret")
    read_write = text_of(driver, "#share-secret")
    check(read_write and read_write != read_only, "the share view shows both secrets")
    check(attribute(driver, "#route", "data-kind") == "share", "the share view is open")
    print("read-only secret:", read_only, flush=True)
    if args.screenshot:
        driver.screenshot(args.screenshot)
        print("screenshot:", args.screenshot, flush=True)


def add_arguments(parser):
    parser.add_argument("--folder", required=True)
    parser.add_argument("--screenshot")


if __name__ == "__main__":
    sys.exit(main_with(add_arguments, checks, PARTS))
