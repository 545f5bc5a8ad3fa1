#!/usr/bin/env python3
"""Watches the shipped web page of an agent that receives files, in headless
Chromium: the folder's state and the speed are read from the DOM every 50 ms
until the file named with --until exists and a few seconds more. What the
page showed must hold together: within one run of downloads the download
figure never goes back, the folder that only receives never reads "up" (its
agent's upload figure is 100 with nothing to send), a folder shown synced
never sits beside a speed, and while the files came the page showed them
moving ("syncing" with a speed above 0).

A run ends when the agent has every file it knows of (its figure reads 100);
what is announced after that is a run of its own, counted from 0, even when
the folder reads syncing all along. The page reads the folders once a second
and may miss a short end, so beside the page the agent's own figure is read
at each sample: a figure below the last is a new run only when the page
showed another state or 100 in between, or the agent's readings show a run
and its end after the page last showed what came before the higher figure
(the page asked for the higher figure after that).

Usage: check_webui_progress.py --url http://127.0.0.1:PORT --user U --password P
                               --folder NAME --until FILE
Exit 0 when every check held; otherwise 1 with the failed check on stderr.
"""

import base64
import http.cookiejar
import json
import os
import re
import sys
import time
import urllib.request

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


class AgentFigures:
    """The folder's download figure as the agent's API gives it, with a
    token of its own (the page keeps its own)."""

    def __init__(self, args):
        login = base64.b64encode(f"{args.user}:{args.password}".encode()).decode()
        self.base = args.url.rstrip("/") + "/gui/"
        self.headers = {"Authorization": "Basic " + login}
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
        found = re.search(r"<div id='token'[^>]*>([^<]+)</div>", self.get("token.html"))
        check(found is not None, "the agent gives the watcher a token of its own")
        self.token = found.group(1)

    def get(self, target):
        request = urllib.request.Request(self.base + target, headers=self.headers)
        with self.opener.open(request, timeout=TIMEOUT) as reply:
            return reply.read().decode()

    def down(self, name):
        """The folder's down_status; None when the folder is not listed."""
        reply = json.loads(self.get("?action=getsyncfolders&token=" + self.token))
        for folder in reply.get("folders", []):
            if folder.get("name") == name:
                return folder.get("down_status")
        return None


def run_ended(readings, since, until):
    """Whether the agent's readings (time, figure) show a run in progress
    after since and its end by until: 100, or the next run's 0 (a run that
    ends as more files are already waiting starts the next at once, its
    count set back to 0, without ever reading 100)."""
    running = False
    for when, figure in readings:
        if when <= since:
            continue
        if when > until:
            break
        if figure == 100 or (figure == 0 and running):
            if running:
                return True
        else:
            running = True
    return False


def figure_fallbacks(samples, readings):
    """The download figures the page showed going back within one run, as
    (higher, lower) pairs. samples: (time, state, text) in the order shown;
    readings: the agent's own figures, (time, figure) in the order read."""
    fallbacks = []
    previous = -1
    # When the page last showed something before the highest figure: the
    # reply with that figure was asked for after it.
    since = float("-inf")
    before = float("-inf")
    for when, state, text in samples:
        found = re.search(r"down (\d+)%", text)
        figure = int(found.group(1)) if found else None
        if state != "syncing" or figure == 100:
            previous = -1
        elif figure is None:
            pass
        elif figure < previous and not run_ended(readings, since, when):
            fallbacks.append((previous, figure))
            previous, since = figure, before
        elif figure != previous:
            previous, since = figure, before
        before = when
    return fallbacks


def checks(args, page, driver):
    open_logged_in(args, page, driver)
    webdriver.wait_until(lambda: args.folder in folder_names(driver), TIMEOUT, f"the folder {args.folder}")
    agent = AgentFigures(args)
    print("watching", flush=True)
    samples = []
    timeline = []
    readings = []
    deadline = time.monotonic() + ARRIVAL_TIMEOUT
    arrived_at = None
    while time.monotonic() < deadline:
        shown = sample(driver, args.folder)
        if shown and (not samples or samples[-1] != shown):
            samples.append(shown)
            timeline.append((time.monotonic(), shown[0], shown[1]))
        figure = agent.down(args.folder)
        if figure is not None:
            readings.append((time.monotonic(), figure))
        if arrived_at is None and os.path.exists(args.until):
            arrived_at = time.monotonic()
        if arrived_at is not None and time.monotonic() > arrived_at + AFTER_ARRIVAL:
            break
        time.sleep(INTERVAL)
    trace = "\n".join(f"{state}: {text} | {speed}" for state, text, speed, _ in samples)
    print("shown:\n" + trace, flush=True)
    read = [figure for i, (_, figure) in enumerate(readings) if i == 0 or readings[i - 1][1] != figure]
    print("the agent read: " + " ".join(str(figure) for figure in read), flush=True)
    check(arrived_at is not None, "the files arrived while the page was watched")

    check(any(state == "syncing" and rate > 0 for state, _, _, rate in samples),
          "the page showed the files moving, with a speed")
    check(not any(re.search(r"\bup\b|uploading", text) for _, text, _, _ in samples),
          "the receiving folder never reads an upload")
    check(not any(state == "synced" and rate > 0 for state, _, _, rate in samples),
          "a folder shown synced never sits beside a speed")
    fallbacks = figure_fallbacks(timeline, readings)
    check(not fallbacks, "within each run of downloads the download figure never goes back" +
          "".join(f" ({higher}% then {lower}%)" for higher, lower in fallbacks))


def add_arguments(parser):
    parser.add_argument("--folder", required=True)
    parser.add_argument("--until", required=True)


if __name__ == "__main__":
    sys.exit(main_with(add_arguments, checks, PARTS))
