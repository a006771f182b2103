#!/usr/bin/env python3
"""The desktop page in headless Chromium, driven by Selenium through
Debian's chromedriver, as a user works in it: upload a file and see it
verified, export a page that opens, follow the link from a compress result
to querying it, filter on a text column, read result tables with their
headers and the note on rows left out, open and query a remote container,
see a cell holding markup shown as plain text, and see every failed request
(a key a browser cannot send, a server that is gone) reported on the page
within seconds. Screenshots of each pane are kept in the artefact
directory. Anything missing fails the test; nothing is skipped.

usage: browser_test.py BIN_DIR RANGE_SERVER_SCRIPT ARTEFACT_DIR
"""
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BIN, RANGE_SERVER, ARTEFACTS = sys.argv[1], sys.argv[2], sys.argv[3]
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
MARKUP = '<b>bold</b><img src=x onerror="document.title=\'pwned\'">'
REGIONS = ["north", "south", "east", "west"]


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as e:
    fail("selenium is not installed (scripts/setup.sh installs it): %s" % e)
for tool in (CHROMIUM, CHROMEDRIVER):
    if not os.access(tool, os.X_OK):
        fail("%s is missing (scripts/setup.sh installs chromium and chromium-driver)" % tool)

os.makedirs(ARTEFACTS, exist_ok=True)
work = tempfile.mkdtemp(prefix="qz7_browser_")
procs = []


def start(args, **kw):
    p = subprocess.Popen(args, **kw)
    procs.append(p)
    return p


def wait_file(path, what):
    for _ in range(200):
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return
        time.sleep(0.05)
    fail(what + " did not start")


def write_fixtures():
    """A small table with a markup cell, a 20,000-row table whose region
    column holds four values 5,000 times each, a table large enough that
    its compression takes several seconds, and two ids a double cannot tell
    apart."""
    markup = os.path.join(work, "markup.csv")
    with open(markup, "w") as f:
        f.write("id,label\n")
        for i in range(1, 41):
            f.write("%d,%s\n" % (i, MARKUP if i == 7 else "row %d" % i))
    regions = os.path.join(work, "regions.csv")
    with open(regions, "w") as f:
        f.write("id,region,amount\n")
        for i in range(20000):
            f.write("%d,%s,%d\n" % (i + 1, REGIONS[i % 4], (i * 7919) % 100003))
    big = os.path.join(work, "big.csv")
    r = random.Random(7)
    with open(big, "w") as f:
        f.write("id,key,value\n")
        for i in range(300000):
            f.write("%d,%x,%f\n" % (i, r.getrandbits(64), r.random()))
    ids = os.path.join(work, "ids.csv")
    with open(ids, "w") as f:
        f.write("id,name\n9007199254740992,even\n9007199254740993,odd\n")
    return markup, regions, big, ids


def refuses_a_key_no_browser_can_send():
    r = subprocess.run([os.path.join(BIN, "qz7_desktop"), "--port", "0", "--no-browser", "--key", "ключ"],
                       capture_output=True, text=True, timeout=20)
    if r.returncode != 2 or r.stdout or "error: unusable access key (--key): it must be printable ASCII" not in r.stderr:
        fail("a non-ASCII --key was not refused at start-up: status %d, %r, %r" % (r.returncode, r.stdout, r.stderr))


def main():
    refuses_a_key_no_browser_can_send()
    out = os.path.join(work, "out")
    home = os.path.join(work, "home")
    os.makedirs(home)
    fixtures = write_fixtures()

    banner = os.path.join(work, "banner")
    with open(banner, "w") as bf:
        desktop = start([os.path.join(BIN, "qz7_desktop"), "--port", "0", "--no-browser", "--outdir", out],
                        stdout=bf, env=dict(os.environ, HOME=home))
    wait_file(banner, "qz7_desktop")
    with open(banner) as bf:
        line = bf.readline()
    m = re.fullmatch(r"QZ-7 Desktop at (http://127\.0\.0\.1:\d+)  \(auth=dev/none\)\n", line)
    if not m:
        fail("unexpected banner %r" % line)
    url = m.group(1)

    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1100,900", "--user-data-dir=" + os.path.join(work, "profile")):
        opts.add_argument(a)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
    try:
        run(driver, url, out, desktop, *fixtures)
    finally:
        driver.quit()


def el(driver, el_id):
    return driver.find_element(By.ID, el_id)


def text_of(driver, el_id):
    return el(driver, el_id).text


def wait_text(driver, el_id, needle, timeout=60):
    try:
        WebDriverWait(driver, timeout).until(lambda d: needle in text_of(d, el_id))
    except Exception:
        fail("%r never showed %r within %d s (it shows %r)" % (el_id, needle, timeout, text_of(driver, el_id)))


def shot(driver, name):
    path = os.path.join(ARTEFACTS, name + ".png")
    if not driver.save_screenshot(path):
        fail("cannot save screenshot " + path)


def choose_file(driver, path):
    chooser = el(driver, "file")
    driver.execute_script("arguments[0].hidden = false;", chooser)
    chooser.send_keys(path)
    driver.execute_script("arguments[0].hidden = true;", chooser)


def table_of(driver, css):
    """(header cells, body rows) of the first table under css."""
    head = [th.text for th in driver.find_elements(By.CSS_SELECTOR, css + " thead th")]
    rows = [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
            for tr in driver.find_elements(By.CSS_SELECTOR, css + " tbody tr")]
    return head, rows


def fill(driver, el_id, text):
    field = el(driver, el_id)
    field.clear()
    if text:
        field.send_keys(text)
    return field


def run(driver, url, out, desktop, markup, regions, big, ids):
    driver.get(url + "/")
    if driver.title != "QZ-7 Desktop":
        fail("page title is %r" % driver.title)
    wait_text(driver, "mode", "dev (no auth, loopback only)")
    # A page load leaves nothing in the browser's log (no refused icon).
    noise = [e for e in driver.get_log("browser") if e.get("level") in ("SEVERE", "WARNING")]
    if noise:
        fail("loading the page logged %r" % noise)

    # Compress, with the page export ticked.
    el(driver, "page").click()
    choose_file(driver, markup)
    wait_text(driver, "c-out", "verified lossless")
    wait_text(driver, "c-out", "verdant database")
    result = text_of(driver, "c-out")
    container = os.path.join(out, "markup.csv.qz7")
    exported = os.path.join(out, "markup.csv.verdant.html")
    for needle in ("codec qcolumnar, queryable", container, exported, "open it in any browser; nothing is uploaded"):
        if needle not in result:
            fail("compress pane lacks %r: %r" % (needle, result))
    shot(driver, "desktop-compress")
    el(driver, "page").click()

    # The exported page opens on its own.
    if not os.path.isfile(exported):
        fail("no exported page at " + exported)
    driver.get("file://" + exported)
    WebDriverWait(driver, 20).until(lambda d: d.execute_script("return document.readyState") == "complete")
    body = driver.find_element(By.TAG_NAME, "body").text
    if not body.strip():
        fail("the exported page shows nothing")
    if driver.title == "pwned":
        fail("the exported page ran markup from the data")
    shot(driver, "desktop-exported-page")

    driver.get(url + "/")
    wait_text(driver, "mode", "dev")

    # Dragging over the drop zone highlights it; dropping a file whose name
    # carries folders stores it under its last component.
    drop_name = driver.execute_script("""
        const zone = document.getElementById("drop"), dt = new DataTransfer();
        dt.items.add(new File(['{"a": 1}\\n'], "data/2024/events.ndjson"));
        zone.dispatchEvent(new DragEvent("dragenter", {dataTransfer: dt, bubbles: true, cancelable: true}));
        const during = zone.classList.contains("over");
        zone.dispatchEvent(new DragEvent("dragleave", {dataTransfer: dt, bubbles: true}));
        const after = zone.classList.contains("over");
        zone.dispatchEvent(new DragEvent("dragover", {dataTransfer: dt, bubbles: true, cancelable: true}));
        const again = zone.classList.contains("over");
        zone.dispatchEvent(new DragEvent("drop", {dataTransfer: dt, bubbles: true, cancelable: true}));
        return [during, after, again, zone.classList.contains("over"), dt.files[0].name];""")
    if drop_name != [True, False, True, False, "data/2024/events.ndjson"]:
        fail("drop zone highlight / dropped name: %r" % drop_name)
    events = os.path.join(out, "events.ndjson.qz7")
    wait_text(driver, "c-out", "verified lossless")
    if not text_of(driver, "c-out").endswith(events) or not os.path.isfile(events):
        fail("a folder-qualified name did not give %s: %r" % (events, text_of(driver, "c-out")))

    # The compress result links to querying the new container.
    choose_file(driver, regions)
    wait_text(driver, "c-out", "regions.csv.qz7")
    regions_qz7 = os.path.join(out, "regions.csv.qz7")
    el(driver, "c-out").find_element(By.TAG_NAME, "button").click()
    wait_text(driver, "l-schema", "20,000 rows")
    if not el(driver, "p-l").is_displayed() or el(driver, "l-src").get_attribute("value") != regions_qz7:
        fail("'query it' did not open %s in the local pane" % regions_qz7)
    schema = table_of(driver, "#l-schema")
    if schema != (["column", "type"], [["id", "int"], ["region", "str"], ["amount", "int"]]):
        fail("schema is not a table of names and types: %r" % (schema,))
    shot(driver, "desktop-schema")

    # A text filter, submitted with Enter: the 5,000 matching rows, said so,
    # under a header row, with a note that 50 of them are shown.
    fill(driver, "l-col", "region")
    fill(driver, "l-min", "north")
    fill(driver, "l-max", "north").send_keys(Keys.ENTER)
    wait_text(driver, "l-out", "matched 5000;")
    wait_text(driver, "l-out", "showing 50 of 5,000 rows")
    head, rows = table_of(driver, "#l-out")
    if head != ["id", "region", "amount"] or len(rows) != 50 or {r[1] for r in rows} != {"north"}:
        fail("text filter result: header %r, %d rows, regions %r" % (head, len(rows), {r[1] for r in rows}))
    if el(driver, "l-out").find_element(By.CSS_SELECTOR, "p").get_attribute("class") != "ok":
        fail("the text filter's result is not shown as a success")
    shot(driver, "desktop-text-filter")

    # A bound a numeric column cannot compare is refused in red, never run
    # unfiltered.
    fill(driver, "l-col", "id")
    fill(driver, "l-min", "0x20")
    fill(driver, "l-max", "")
    el(driver, "l-go").click()
    wait_text(driver, "l-out", "0x20")
    if el(driver, "l-out").find_element(By.CSS_SELECTOR, "p").get_attribute("class") != "err" \
            or "matched" in text_of(driver, "l-out"):
        fail("a non-numeric bound on a numeric column was not refused: %r" % text_of(driver, "l-out"))

    # Enter in the path field opens another container; the query then runs
    # on it with its own header row, and a markup cell stays text.
    fill(driver, "l-src", container).send_keys(Keys.ENTER)
    wait_text(driver, "l-schema", "40 rows")
    fill(driver, "l-col", "id")
    fill(driver, "l-min", "5")
    fill(driver, "l-max", "9")
    el(driver, "l-go").click()
    wait_text(driver, "l-out", "matched 5")
    if "block bytes" not in text_of(driver, "l-out") or "showing" in text_of(driver, "l-out"):
        fail("local proof line: " + text_of(driver, "l-out"))
    head, rows = table_of(driver, "#l-out")
    if head != ["id", "label"] or [r[0] for r in rows] != ["5", "6", "7", "8", "9"] or rows[2][1] != MARKUP:
        fail("local result table: %r %r" % (head, rows))
    if driver.find_elements(By.CSS_SELECTOR, "#l-out b, #l-out img") or driver.title == "pwned":
        fail("a cell's markup became elements")
    shot(driver, "desktop-query-local")

    # Bounds past what a double holds reach the server as typed: 2^53 + 1
    # must not match the row of 2^53.
    driver.find_element(By.CSS_SELECTOR, '.tab[data-p="c"]').click()
    choose_file(driver, ids)
    wait_text(driver, "c-out", "ids.csv.qz7")
    el(driver, "c-out").find_element(By.TAG_NAME, "button").click()
    wait_text(driver, "l-schema", "2 rows")
    fill(driver, "l-col", "id")
    fill(driver, "l-min", "9007199254740993")
    fill(driver, "l-max", "9007199254740993")
    el(driver, "l-go").click()
    wait_text(driver, "l-out", "matched ")
    if table_of(driver, "#l-out")[1] != [["9007199254740993", "odd"]]:
        fail("a bound past 2^53 matched other rows: %r" % text_of(driver, "l-out"))

    # Query remote, from a range server on loopback.
    rs_work = os.path.join(work, "rs")
    os.makedirs(rs_work)
    start([sys.executable, RANGE_SERVER, out, os.path.join(rs_work, "port"), os.path.join(rs_work, "log")])
    wait_file(os.path.join(rs_work, "port"), "range server")
    with open(os.path.join(rs_work, "port")) as f:
        remote = "http://127.0.0.1:%s/markup.csv.qz7" % f.read().strip()
    driver.find_element(By.CSS_SELECTOR, '.tab[data-p="r"]').click()
    fill(driver, "r-src", remote)
    el(driver, "r-open").click()
    wait_text(driver, "r-schema", "header fetched:")
    fill(driver, "r-col", "label")
    el(driver, "r-go").click()
    wait_text(driver, "r-out", "range-GETs")
    head, rows = table_of(driver, "#r-out")
    if head != ["id", "label"] or len(rows) != 40 or [MARKUP] != [r[1] for r in rows if r[0] == "7"]:
        fail("remote result should show all 40 rows under their header: %r %r" % (head, rows[:3]))
    if driver.find_elements(By.CSS_SELECTOR, "#r-out b, #r-out img"):
        fail("remote result turned markup into elements")
    shot(driver, "desktop-query-remote")

    # A refused remote URL shows its error in red.
    fill(driver, "r-src", "file:///etc/passwd")
    el(driver, "r-open").click()
    wait_text(driver, "r-schema", "http:// or https://")
    if driver.find_element(By.CSS_SELECTOR, "#r-schema p").get_attribute("class") != "err":
        fail("the refusal is not shown as an error")

    # A key the browser cannot send: the upload fails on the page at once
    # instead of waiting for ever.
    driver.find_element(By.CSS_SELECTOR, '.tab[data-p="c"]').click()
    fill(driver, "key", "ключ")
    choose_file(driver, markup)
    wait_text(driver, "c-out", "the key must be printable ASCII", timeout=5)
    if el(driver, "c-out").find_element(By.CSS_SELECTOR, "p").get_attribute("class") != "err":
        fail("the key failure is not shown as an error")
    fill(driver, "key", "")

    # A long compression shows its elapsed time and can be cancelled.
    choose_file(driver, big)
    wait_text(driver, "c-out", "compressing + verifying\u2026 1 s", timeout=30)
    shot(driver, "desktop-compress-progress")
    el(driver, "c-out").find_element(By.TAG_NAME, "button").click()
    wait_text(driver, "c-out", "cancelled; the server still finishes this file", timeout=5)

    # The server gone: the next request fails on the page within seconds.
    desktop.send_signal(signal.SIGTERM)
    desktop.wait(timeout=10)
    driver.find_element(By.CSS_SELECTOR, '.tab[data-p="l"]').click()
    el(driver, "l-go").click()
    wait_text(driver, "l-out", "request failed", timeout=5)
    if el(driver, "l-out").find_element(By.CSS_SELECTOR, "p").get_attribute("class") != "err":
        fail("the failed request is not shown as an error")
    shot(driver, "desktop-request-failed")
    print("browser test passed; screenshots in " + ARTEFACTS)


try:
    main()
finally:
    for p in procs:
        if p.poll() is not None:
            continue
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
    shutil.rmtree(work, ignore_errors=True)
