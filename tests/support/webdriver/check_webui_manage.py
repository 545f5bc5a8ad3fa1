#!/usr/bin/env python3
"""A user manages folders from the agent's shipped web page alone, in
headless Chromium: makes a new secret, adds a folder by its path (the page
then shows the new folder's share view, and the script prints its read-only
secret, "read-only secret: ..."; the folder holds files, so the agent asks
first and the page's "Add anyway" answers), pauses and resumes that folder, sets the
agent's download and upload limits, and, once the file named with
--remove-after exists (another agent received the folder), removes the
folder from the agent.

Usage: check_webui_manage.py --url http://127.0.0.1:PORT --user U --password P
                             --path DIR --down KBPS --up KBPS
                             --remove-after FILE [--screenshot PNG]
Exit 0 when every check held; otherwise 1 with the failed check on stderr.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402
from check_webui import TIMEOUT, attribute, check, folder_names, main_with, open_logged_in  # noqa: E402

PARTS = ("#connection", "#error", "#folders", "#route", "#add-folder", "#limits")
# How long the other agent may take to receive the folder's file.
RECEIVE_TIMEOUT = 120


def text_of(driver, css):
    return driver.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)


def folder_attribute(driver, name, key):
    return driver.execute(
        "const f = Array.from(document.querySelectorAll('#folders li.folder'))"
        ".find(e => e.querySelector('.name').textContent === arguments[0]);"
        "return f ? f.getAttribute(arguments[1]) : null;", name, key)


def click_in_folder(driver, name, css):
    return driver.execute(
        "const f = Array.from(document.querySelectorAll('#folders li.folder'))"
        ".find(e => e.querySelector('.name').textContent === arguments[0]);"
        "const b = f ? f.querySelector(arguments[1]) : null; if (b) b.click(); return !!b;", name, css)


def wait_click(driver, name, css, what):
    webdriver.wait_until(lambda: click_in_folder(driver, name, css), TIMEOUT, what)


def checks(args, page, driver):
    open_logged_in(args, page, driver)
    name = os.path.basename(args.path.rstrip("/"))

    driver.click("#new-secret")
    fresh = webdriver.wait_until(lambda: text_of(driver, "code.new-secret"), TIMEOUT, "a new secret")
    fresh_read_only = text_of(driver, "code.new-readonly")
    check(fresh_read_only and fresh_read_only != fresh, "a new secret is shown with its read-only form")
    check(driver.execute("return document.getElementById('add-secret').value;") == fresh,
          "the new secret is put into the form")
    # This folder gets a secret of its own from the agent.
    driver.execute("document.getElementById('add-secret').value = '';")

    driver.type_into("#add-path", args.path)
    if args.screenshot:
        root, ext = os.path.splitext(args.screenshot)
        driver.screenshot(root + "-form" + ext)
    driver.click("#add-button")
    # The folder holds a file already: the agent asks, and the page offers to add it anyway.
    webdriver.wait_until(lambda: attribute(driver, "#add-result", "data-kind") == "confirm", TIMEOUT,
                         "the question whether to add a folder that is not empty")
    driver.click("#add-anyway")
    webdriver.wait_until(lambda: name in folder_names(driver), TIMEOUT, f"the added folder {name} in the list")
    check(True, "the folder added from the page is listed")
    read_only = webdriver.wait_until(lambda: text_of(driver, "#share-readonly"), TIMEOUT,
                                     "the new folder's share view with its read-only secret")
    read_write = text_of(driver, "#share-secret")
    check(attribute(driver, "#route", "data-kind") == "share" and read_write and read_write != read_only,
          "the new folder's share view shows both secrets")
    check(text_of(driver, "#add-result").startswith("Added "), "the page says the folder was added")
    print("read-only secret:", read_only, flush=True)
    if args.screenshot:
        driver.screenshot(args.screenshot)
        print("screenshot:", args.screenshot, flush=True)

    wait_click(driver, name, "button.pause", "the folder's Pause")
    webdriver.wait_until(lambda: folder_attribute(driver, name, "data-paused") == "true", TIMEOUT,
                         "the folder shown paused")
    check(folder_attribute(driver, name, "data-state") == "paused", "pausing the folder from the page pauses it")
    wait_click(driver, name, "button.resume", "the folder's Resume")
    webdriver.wait_until(lambda: folder_attribute(driver, name, "data-paused") == "false", TIMEOUT,
                         "the folder shown running again")
    check(True, "resuming the folder from the page resumes it")

    webdriver.wait_until(lambda: not driver.execute("return document.getElementById('limits-button').disabled;"),
                         TIMEOUT, "the limits form to be enabled")
    driver.type_into("#limit-down", str(args.down))
    driver.type_into("#limit-up", str(args.up))
    driver.click("#limits-button")
    webdriver.wait_until(lambda: attribute(driver, "#limits-note", "data-kind") in ("done", "error"), TIMEOUT,
                         "the limits' outcome")
    check(attribute(driver, "#limits-note", "data-kind") == "done", "the page sets the limits")
    webdriver.wait_until(lambda: attribute(driver, "#limits", "data-down") == str(args.down) and
                         attribute(driver, "#limits", "data-up") == str(args.up), TIMEOUT,
                         "the agent's limits read back")
    check(True, "the agent's limits read back as set")

    webdriver.wait_until(lambda: os.path.exists(args.remove_after), RECEIVE_TIMEOUT, args.remove_after)
    wait_click(driver, name, "button.remove", "the folder's Remove")
    wait_click(driver, name, "button.remove-confirm", "the Remove's confirmation")
    webdriver.wait_until(lambda: name not in folder_names(driver), TIMEOUT, f"{name} gone from the list")
    # The list is read again every few seconds: the folder stays gone.
    time.sleep(6)
    check(name not in folder_names(driver), "removing the folder from the page removes it")
    check(attribute(driver, "#route", "hidden") is not None, "the removed folder's share view is closed")


def add_arguments(parser):
    parser.add_argument("--path", required=True)
    parser.add_argument("--down", type=int, required=True)
    parser.add_argument("--up", type=int, required=True)
    parser.add_argument("--remove-after", required=True)
    parser.add_argument("--screenshot")


if __name__ == "__main__":
    sys.exit(main_with(add_arguments, checks, PARTS))
