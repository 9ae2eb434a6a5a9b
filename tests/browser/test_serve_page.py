"""kvtool serve's page in headless Chromium, on the virtual receiver with the
default scene: the peak marker on its strongest station, max hold, and a
change of settings made on one page reaching another."""

import json
import os
import re
import signal
import subprocess
import time

import pytest

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

KVTOOL = os.environ.get("KVTOOL", "")
SCENES = os.environ.get("KV_SCENES_DIR", "")
# The default scene's strongest station: an unmodulated carrier.
TONE_HZ = 100.3e6
TONE_DBM = -30.0
START_BOUND_S = 60
SWEEP_BOUND_S = 90
STOP_BOUND_S = 20


def start_server(folder, scene, args):
    """kvtool serve in `folder` on `scene`; yields its address, then ends it with Ctrl-C."""
    if not os.path.exists(KVTOOL):
        pytest.skip("KVTOOL does not name the kvtool program")
    os.chmod(folder, 0o700)
    env = dict(os.environ, KV_USB="sim", KV_RUNTIME_DIR=str(folder),
               XDG_CACHE_HOME=str(folder / "cache"))
    proc = subprocess.Popen([KVTOOL, "--scene", scene, "serve", "--port", "0", *args],
                            stdout=subprocess.PIPE, env=env, text=True)
    url = ""
    deadline = time.monotonic() + START_BOUND_S
    while time.monotonic() < deadline and not url:
        line = proc.stdout.readline()
        if line.startswith("http://127.0.0.1:"):
            url = line.strip()
        elif not line:
            break
    try:
        assert url, "kvtool serve printed no address"
        yield url
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            assert proc.wait(STOP_BOUND_S) == 0
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    yield from start_server(tmp_path_factory.mktemp("kvrt"), os.path.join(SCENES, "default.json"),
                            ["--fft", "1024"])


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,900",
                "--user-data-dir=" + str(tmp_path_factory.mktemp("chromium"))):
        options.add_argument(arg)
    service = webdriver.ChromeService(executable_path="/usr/bin/chromedriver") \
        if hasattr(webdriver, "ChromeService") else None
    try:
        driver = webdriver.Chrome(options=options, service=service) if service \
            else webdriver.Chrome(options=options)
    except Exception as error:  # no browser on this machine
        pytest.skip(f"headless Chromium does not start: {error}")
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(30)
    yield driver
    driver.quit()


def marker(driver):
    el = driver.find_element(By.ID, "m1-readout")
    hz, dbm = el.get_attribute("data-hz"), el.get_attribute("data-dbm")
    return (float(hz), float(dbm), el.text) if hz and dbm else None


def sweeps_seen(driver):
    return driver.execute_script("return window.kvDrawStats.frames")


def sweeps_shown(text):
    """The count of whole sweeps the status line gives."""
    found = re.search(r"(\d+) sweeps", text)
    return int(found[1]) if found else -1


def test_peak_marker_reads_the_strongest_station(server, browser, tmp_path):
    browser.get(server)
    WebDriverWait(browser, SWEEP_BOUND_S).until(lambda d: sweeps_seen(d) >= 1)
    hz, dbm, text = WebDriverWait(browser, 10).until(marker)
    bin_hz = 486111.111 / 1024
    assert abs(hz - TONE_HZ) <= bin_hz, text
    assert abs(dbm - TONE_DBM) <= 0.5, text
    # The readout a person reads says the same.
    shown = re.match(r"M1 (\d+\.\d+) MHz\s+(-?\d+\.\d) dBm", text)
    assert shown, text
    assert abs(float(shown[1]) * 1e6 - TONE_HZ) <= bin_hz and abs(float(shown[2]) - TONE_DBM) <= 0.5, text
    status = browser.find_element(By.ID, "status").text
    assert "receiver 10000001" in status and "sweeps" in status, status
    # The next sweep's first hops, far below the station, leave the last
    # sweep (and the marker on it) in view.
    hops = browser.execute_script("return window.kvPage.state.hops")
    WebDriverWait(browser, SWEEP_BOUND_S).until(
        lambda d: d.execute_script("return window.kvPage.state.hops") >= hops + 2)
    still = marker(browser)
    assert still and abs(still[0] - TONE_HZ) <= bin_hz and abs(still[1] - TONE_DBM) <= 0.5, still
    # Kept for a person to look at when KV_SCREENSHOT_DIR names a folder.
    browser.save_screenshot(os.path.join(os.environ.get("KV_SCREENSHOT_DIR", str(tmp_path)),
                                         "kvtool-serve.png"))
    stats = browser.execute_script("return window.kvDrawStats")
    print(f"\nframe draw (trace + waterfall row), {stats['frames']} frames: "
          f"mean {stats['meanMs']:.2f} ms, worst {stats['worstMs']:.2f} ms")


def test_max_hold_keeps_the_highest_level_of_every_sweep(server, browser):
    browser.get(server)
    WebDriverWait(browser, SWEEP_BOUND_S).until(lambda d: sweeps_seen(d) >= 1)
    Select(browser.find_element(By.ID, "trace-mode")).select_by_value("max")
    start = sweeps_seen(browser)
    WebDriverWait(browser, SWEEP_BOUND_S * 3).until(lambda d: sweeps_seen(d) >= start + 3)
    held, live = browser.execute_script(
        "return [Array.from(window.kvPage.state.held), Array.from(window.kvPage.state.live)]")
    assert len(held) == len(live) > 0
    # At or above the last sweep everywhere, and above it where the noise of an
    # earlier sweep was higher.
    assert all(h >= l for h, l in zip(held, live))
    assert sum(1 for h, l in zip(held, live) if h > l + 0.5) > len(live) // 10
    Select(browser.find_element(By.ID, "trace-mode")).select_by_value("clear")


def test_the_waterfall_takes_a_new_reference_level_and_scale(server, browser):
    browser.get(server)
    WebDriverWait(browser, SWEEP_BOUND_S).until(lambda d: sweeps_seen(d) >= 2)
    # In one turn of the page's script, so that no new row comes between: the
    # rows already drawn, in colours of the scale before and after the change.
    before, after, wanted, heights = browser.execute_script("""
        const ctx = document.getElementById('waterfall').getContext('2d');
        const rows = window.kvPage.state.wfRows, pw = rows[0].levels.length;
        // Each row's first and last line on the canvas.
        const lines = [];
        let top = 0;
        for (const row of rows) {
            for (const y of [top, top + row.height - 1]) if (y < ctx.canvas.height) lines.push([row, y]);
            top += row.height;
        }
        const pixels = () => lines.map(([_, y]) => [0, pw >> 1, pw - 1].map(
            (c) => Array.from(ctx.getImageData(MARGIN.left + c, y, 1, 1).data.slice(0, 3))));
        const before = pixels();
        document.getElementById('ref').value = '-60';
        document.getElementById('ref').dispatchEvent(new Event('change'));
        document.getElementById('div').value = '5';
        document.getElementById('div').dispatchEvent(new Event('change'));
        const [low, high] = wfRange();
        const wanted = lines.map(([row]) => [0, pw >> 1, pw - 1].map((c) => colourOf(row.levels[c], low, high)));
        return [before, pixels(), wanted, rows.map((row) => row.height)];
    """)
    # Rows run in time: a slow sweep of seconds is a band, not a line.
    assert len(heights) >= 2 and heights[0] > 1
    assert after == wanted
    assert after != before
    browser.execute_script("""
        document.getElementById('ref').value = '-20';
        document.getElementById('div').value = '10';
        document.getElementById('div').dispatchEvent(new Event('change'));""")


def test_a_settings_change_reaches_a_second_page(server, browser):
    browser.get(server)
    first = browser.current_window_handle
    browser.switch_to.new_window("tab")
    browser.get(server)
    second = browser.current_window_handle
    WebDriverWait(browser, 20).until(
        lambda d: d.find_element(By.ID, "start").get_attribute("value") != "")
    browser.switch_to.window(first)
    start = browser.find_element(By.ID, "start")
    stop = browser.find_element(By.ID, "stop")
    start.clear()
    start.send_keys("99M")
    stop.clear()
    stop.send_keys("101.5M")
    browser.find_element(By.ID, "apply").click()
    browser.switch_to.window(second)
    WebDriverWait(browser, 20).until(
        lambda d: d.find_element(By.ID, "start").get_attribute("value") == "99.0000 MHz")
    assert browser.find_element(By.ID, "stop").get_attribute("value") == "101.5000 MHz"
    assert browser.find_element(By.ID, "settings-error").text == ""
    browser.close()
    browser.switch_to.window(first)


def test_a_refused_setting_is_shown_in_words(server, browser):
    browser.get(server)
    WebDriverWait(browser, 20).until(
        lambda d: d.find_element(By.ID, "start").get_attribute("value") != "")
    rbw = browser.find_element(By.ID, "rbw")
    rbw.clear()
    rbw.send_keys("0.1")
    browser.find_element(By.ID, "apply").click()
    error = WebDriverWait(browser, 10).until(
        lambda d: d.find_element(By.ID, "settings-error").text)
    assert "rbw_hz" in error


def test_a_receiver_that_goes_away_is_reported_in_words(browser, tmp_path_factory):
    folder = tmp_path_factory.mktemp("kvrt")
    with open(os.path.join(SCENES, "default.json")) as f:
        scene = json.load(f)
    scene["faults"]["unplug_after_ms"] = 4000
    path = folder / "unplugged.json"
    path.write_text(json.dumps(scene))
    for url in start_server(folder, str(path), ["99M:101M", "--fft", "1024"]):
        browser.get(url)
        status = browser.find_element(By.ID, "status")
        WebDriverWait(browser, SWEEP_BOUND_S).until(
            lambda d: status.get_attribute("data-state") == "error")
        assert "error" in status.get_attribute("class")
        # In words, not a number.
        assert re.search(r"[a-z]{4,} [a-z]{3,} [a-z]{3,}", status.text), status.text
        # A new start finds the receiver on the bus again: the page goes back
        # to measuring, and the sweeps count on.
        at_error = sweeps_shown(status.text)
        WebDriverWait(browser, SWEEP_BOUND_S).until(
            lambda d: status.get_attribute("data-state") == "measuring"
            and "error" not in status.get_attribute("class")
            and sweeps_shown(status.text) > at_error)
