#!/usr/bin/env python3
"""Drives the agent's shipped web page in headless Chromium as a user who
just logged in and leaves it open: the page lists the folders, its event
poll is answered, and its console shows no error while it stays open.

With --direct-peer NAME a peer of the folder NAME must be marked as
connected directly; with --speed-above BYTES the page must show a download
or upload rate above BYTES per second (a transfer moves while it is open).

With --refused-poll the agent refuses the poll (its user terms are not
accepted): the page must say what to do, ask no more, and the refused poll
must be its only console error.

Further checks of the open page go into page_checks(); they run before the
console is watched.

Usage: check_webui_console.py --url http://127.0.0.1:PORT --user U --password P
                              --folder NAME [--folder NAME ...] [--refused-poll]
                              [--direct-peer NAME] [--speed-above BYTES]
                              [--watch SECONDS] [--screenshot PNG]
Exit 0 when every check held; otherwise 1 with the failed check on stderr.
"""

import sys
import time

import check_webui
import webdriver

from check_webui import TIMEOUT, attribute, check, folder_names

PARTS = check_webui.PAGE_PARTS + ("#events-notice", "#speed")


def events_requests(driver):
    """The page's finished event polls, with their HTTP status."""
    return driver.execute(
        "return performance.getEntriesByType('resource')"
        ".filter(e => e.name.indexOf('action=events') >= 0).map(e => e.responseStatus);")


def peer_connections(driver, folder):
    """The data-connection marks of the peers the page lists for folder."""
    return driver.execute(
        "return Array.from(document.querySelectorAll('#folders li.folder'))"
        ".filter(f => f.querySelector(':scope > .name').textContent === arguments[0])"
        ".flatMap(f => Array.from(f.querySelectorAll('li.peer')).map(p => p.dataset.connection));", folder)


def shown_rates(driver):
    """The download and upload rates the page shows, or None while hidden."""
    if attribute(driver, "#speed", "hidden") is not None:
        return None
    return (int(attribute(driver, "#speed", "data-down") or 0), int(attribute(driver, "#speed", "data-up") or 0))


def page_checks(args, driver):
    expected = sorted(args.folder)
    webdriver.wait_until(lambda: sorted(folder_names(driver)) == expected, TIMEOUT, f"the folders {expected}")
    check(True, f"the folders are listed: {expected}")
    if args.refused_poll:
        webdriver.wait_until(lambda: attribute(driver, "#events-notice", "data-reason") == "terms", TIMEOUT,
                             "the notice on the refused event poll")
        text = driver.execute("return document.querySelector('#events-notice').textContent;")
        check('"agree_to_EULA": "yes"' in text and attribute(driver, "#events-notice", "hidden") is None,
              f"the page says how to accept the terms: {text}")
    else:
        # A pause change is an event: the shown state follows the answered poll.
        webdriver.wait_until(lambda: attribute(driver, "#pause", "disabled") is None, TIMEOUT,
                             "the pause button to be enabled")
        driver.click("#pause")
        webdriver.wait_until(lambda: attribute(driver, "#sync-state", "data-paused") == "true", TIMEOUT,
                             "the paused state after the button")
        driver.click("#pause")
        webdriver.wait_until(lambda: attribute(driver, "#sync-state", "data-paused") == "false", TIMEOUT,
                             "the running state after the button")
        check(200 in events_requests(driver) and attribute(driver, "#events-notice", "hidden") is not None,
              "the event poll is answered")
    if args.direct_peer:
        webdriver.wait_until(lambda: "direct" in peer_connections(driver, args.direct_peer), TIMEOUT,
                             f"a peer of {args.direct_peer} marked direct")
        check(True, f"a peer of {args.direct_peer} is marked direct: {peer_connections(driver, args.direct_peer)}")
    if args.speed_above is not None:
        def fast():
            rates = shown_rates(driver)
            return rates is not None and max(rates) > args.speed_above
        webdriver.wait_until(fast, TIMEOUT, f"a rate above {args.speed_above} B/s")
        text = driver.execute("return document.querySelector('#speed').textContent;")
        check(True, f"the page shows a speed above {args.speed_above} B/s: {text} {shown_rates(driver)}")


def watch_console(args, driver):
    """The console entries from the page load until args.watch seconds
    after the page checks."""
    entries = []
    deadline = time.monotonic() + args.watch
    while True:
        entries += driver.browser_log()
        if time.monotonic() >= deadline:
            return entries
        time.sleep(0.5)


def checks(args, page, driver):
    check_webui.open_logged_in(args, page, driver)
    page_checks(args, driver)
    polls_before = len(events_requests(driver))
    errors = [e for e in watch_console(args, driver) if e.get("level") == "SEVERE"]
    seconds = f"{args.watch:g} s"
    if args.refused_poll:
        polls = events_requests(driver)
        check(polls == [400] and polls_before == 1, f"the refused poll is not asked again over {seconds}: {polls}")
        refused = [e for e in errors if "action=events" in e.get("message", "") and "400" in e.get("message", "")]
        check(errors == refused and len(refused) == 1, f"the refused poll is the only console error: {errors}")
    else:
        check(not errors, f"no console error from the page over {seconds}: {errors}")
    if args.screenshot:
        driver.screenshot(args.screenshot)
        print("screenshot:", args.screenshot, flush=True)


def add_arguments(parser):
    parser.add_argument("--folder", action="append", required=True)
    parser.add_argument("--refused-poll", action="store_true")
    parser.add_argument("--direct-peer")
    parser.add_argument("--speed-above", type=int)
    parser.add_argument("--watch", type=float, default=20)
    parser.add_argument("--screenshot")


if __name__ == "__main__":
    sys.exit(check_webui.main_with(add_arguments, checks, PARTS))
