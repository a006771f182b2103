#!/usr/bin/env python3
"""The desktop page in headless Chromium, driven by Selenium through
Debian's chromedriver: upload a file and see it verified, export a page
that opens, open a container locally and remotely and query it, and see a
cell holding markup shown as plain text. Screenshots of each pane are kept
in the artefact directory. Anything missing fails the test; nothing is
skipped.

usage: browser_test.py BIN_DIR RANGE_SERVER_SCRIPT ARTEFACT_DIR
"""
import os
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


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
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


def main():
    out = os.path.join(work, "out")
    home = os.path.join(work, "home")
    os.makedirs(home)
    src = os.path.join(work, "markup.csv")
    with open(src, "w") as f:
        f.write("id,label\n")
        for i in range(1, 41):
            f.write("%d,%s\n" % (i, MARKUP if i == 7 else "row %d" % i))

    banner = os.path.join(work, "banner")
    with open(banner, "w") as bf:
        start([os.path.join(BIN, "qz7_desktop"), "--port", "0", "--no-browser", "--outdir", out],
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
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
    try:
        run(driver, url, src, out)
    finally:
        driver.quit()


def text_of(driver, el_id):
    return driver.find_element(By.ID, el_id).text


def wait_text(driver, el_id, needle, timeout=60):
    try:
        WebDriverWait(driver, timeout).until(lambda d: needle in text_of(d, el_id))
    except Exception:
        fail("%r never showed %r (it shows %r)" % (el_id, needle, text_of(driver, el_id)))


def shot(driver, name):
    path = os.path.join(ARTEFACTS, name + ".png")
    if not driver.save_screenshot(path):
        fail("cannot save screenshot " + path)


def run(driver, url, src, out):
    driver.get(url + "/")
    if driver.title != "QZ-7 Desktop":
        fail("page title is %r" % driver.title)
    wait_text(driver, "mode", "dev (no auth, loopback only)")

    # Compress, with the page export ticked.
    driver.find_element(By.ID, "page").click()
    chooser = driver.find_element(By.ID, "file")
    driver.execute_script("arguments[0].hidden = false;", chooser)
    chooser.send_keys(src)
    driver.execute_script("arguments[0].hidden = true;", chooser)
    wait_text(driver, "c-out", "verified lossless")
    wait_text(driver, "c-out", "verdant database")
    result = text_of(driver, "c-out")
    container = os.path.join(out, "markup.csv.qz7")
    exported = os.path.join(out, "markup.csv.verdant.html")
    for needle in ("codec qcolumnar, queryable", container, exported, "open it in any browser; nothing is uploaded"):
        if needle not in result:
            fail("compress pane lacks %r: %r" % (needle, result))
    shot(driver, "desktop-compress")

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

    # Query local.
    driver.get(url + "/")
    wait_text(driver, "mode", "dev")
    driver.find_element(By.CSS_SELECTOR, '.tab[data-p="l"]').click()
    driver.find_element(By.ID, "l-src").send_keys(container)
    driver.find_element(By.ID, "l-open").click()
    wait_text(driver, "l-schema", '"kind":"qcolumnar"')
    driver.find_element(By.ID, "l-col").send_keys("id")
    driver.find_element(By.ID, "l-min").send_keys("5")
    driver.find_element(By.ID, "l-max").send_keys("9")
    driver.find_element(By.ID, "l-go").click()
    wait_text(driver, "l-out", "matched 5")
    if "block bytes" not in text_of(driver, "l-out"):
        fail("local proof line lacks the block bytes: " + text_of(driver, "l-out"))
    cells = [td.text for td in driver.find_elements(By.CSS_SELECTOR, "#l-out td")]
    if MARKUP not in cells:
        fail("the markup cell is not shown as its text: %r" % cells)
    if driver.find_elements(By.CSS_SELECTOR, "#l-out b, #l-out img") or driver.title == "pwned":
        fail("a cell's markup became elements")
    shot(driver, "desktop-query-local")

    # Query remote, from a range server on loopback.
    rs_work = os.path.join(work, "rs")
    os.makedirs(rs_work)
    start([sys.executable, RANGE_SERVER, out, os.path.join(rs_work, "port"), os.path.join(rs_work, "log")])
    wait_file(os.path.join(rs_work, "port"), "range server")
    with open(os.path.join(rs_work, "port")) as f:
        remote = "http://127.0.0.1:%s/markup.csv.qz7" % f.read().strip()
    driver.find_element(By.CSS_SELECTOR, '.tab[data-p="r"]').click()
    driver.find_element(By.ID, "r-src").send_keys(remote)
    driver.find_element(By.ID, "r-open").click()
    wait_text(driver, "r-schema", "header fetched:")
    driver.find_element(By.ID, "r-col").send_keys("label")
    driver.find_element(By.ID, "r-go").click()
    wait_text(driver, "r-out", "range-GETs")
    cells = [td.text for td in driver.find_elements(By.CSS_SELECTOR, "#r-out td")]
    if MARKUP not in cells or driver.find_elements(By.CSS_SELECTOR, "#r-out b, #r-out img"):
        fail("remote result does not show the markup cell as text: %r" % cells)
    if len(driver.find_elements(By.CSS_SELECTOR, "#r-out tr")) != 40:
        fail("remote result should show all 40 rows")
    shot(driver, "desktop-query-remote")

    # A refused remote URL shows its error in red.
    driver.find_element(By.ID, "r-src").clear()
    driver.find_element(By.ID, "r-src").send_keys("file:///etc/passwd")
    driver.find_element(By.ID, "r-open").click()
    wait_text(driver, "r-schema", "http:// or https://")
    if driver.find_element(By.CSS_SELECTOR, "#r-schema p").get_attribute("class") != "err":
        fail("the refusal is not shown as an error")
    print("browser test passed; screenshots in " + ARTEFACTS)


try:
    main()
finally:
    for p in procs:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
    shutil.rmtree(work, ignore_errors=True)
