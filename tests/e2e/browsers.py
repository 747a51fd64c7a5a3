"""What the browsers' own importers read of a bookmark file: Firefox ESR's
import of a profile's bookmarks.html at its first start, and Chromium's import
of the file that its initial_preferences name on its first run.

Each run gets a fresh profile or user-data folder, a fresh HOME and an empty
network namespace (unshare --net), so that nothing reaches a network and
nothing of the user's own browsers is read or changed. Chromium reads its
initial_preferences only from /etc/chromium: ours are bind-mounted there inside
a private mount namespace, which needs root. A browser is stopped by the PID
started here, and whatever it left running by each one's PID (it leads a
session of its own, so its helpers are found by their session).

Usage: browsers.py [firefox|chromium] FILE...  prints "URL<TAB>title" per
bookmark, in the browser's tree order, for looking at a file by hand.
"""

import concurrent.futures
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import send_signal, stop  # noqa: E402

BROWSERS = ("firefox", "chromium")
FIREFOX = "firefox-esr"
CHROMIUM = "/usr/lib/chromium/chromium"
CHROMIUM_ETC = "/etc/chromium"

# Each import is over in a few seconds; the bound only matters on a hung browser.
TIMEOUT = float(os.environ.get("TAPSTASH_BROWSER_WAIT", "60"))

# Firefox imports the profile's bookmarks.html at its first start and sets the
# first pref back to false once it has; the rest keep the run quiet and local.
FIREFOX_PREFS = {
    "browser.places.importBookmarksHTML": True,
    "browser.bookmarks.restore_default_bookmarks": False,
    "browser.bookmarks.autoExportHTML": False,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.page": 0,
    "browser.startup.homepage": "about:blank",
    "browser.startup.homepage_override.mstone": "ignore",
    "startup.homepage_welcome_url": "about:blank",
    "browser.aboutwelcome.enabled": False,
    "browser.sessionstore.resume_from_crash": False,
    "toolkit.startup.max_resumed_crashes": -1,
    "app.update.disabledForTesting": True,
    "app.normandy.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.enabled": False,
    "services.settings.server": "data:,#none",
    "browser.region.update.enabled": False,
    "browser.search.update": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.trr.mode": 5,
    "extensions.update.enabled": False,
    "extensions.systemAddon.update.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
}
FIREFOX_DONE = b'user_pref("browser.places.importBookmarksHTML", false);'
FIREFOX_ERRORS = (b"Failed to import bookmarks", b"could be corrupt",
                  b"Unable to find bookmarks.html")

# The bookmarks of the tree, depth first, as Firefox keeps them (its tags folder
# holds no bookmarks of the file).
FIREFOX_TREE = """
WITH RECURSIVE t(id, type, fk, title, k) AS (
  SELECT id, type, fk, title, printf('%06d', position) FROM moz_bookmarks
   WHERE parent = (SELECT id FROM moz_bookmarks WHERE guid = 'root________')
     AND guid <> 'tags________'
  UNION ALL
  SELECT b.id, b.type, b.fk, b.title, t.k || '.' || printf('%06d', b.position)
    FROM moz_bookmarks b JOIN t ON b.parent = t.id)
SELECT p.url, ifnull(t.title, '') FROM t JOIN moz_places p ON p.id = t.fk
 WHERE t.type = 1 ORDER BY t.k
"""


class NotImported(Exception):
    """The browser ran but did not import the file, or could not be run."""


def _net_namespace():
    """The command prefix that runs a program with no network at all."""
    for prefix in (["unshare", "--net"], ["unshare", "--map-root-user", "--net"]):
        if subprocess.run([*prefix, "true"], capture_output=True).returncode == 0:
            return prefix
    return None


def cannot_run(browser):
    """Why this machine cannot run the browser's import, or None."""
    if browser == "firefox" and shutil.which(FIREFOX) is None:
        return f"{FIREFOX} is not installed"
    if browser == "chromium":
        if not os.access(CHROMIUM, os.X_OK):
            return "chromium is not installed"
        if os.geteuid() != 0:
            return "chromium reads its import only from /etc/chromium: bind-mounting ours there needs root"
        if not os.path.isdir(CHROMIUM_ETC):
            return f"{CHROMIUM_ETC} is missing"
    if _net_namespace() is None:
        return "no empty network namespace can be made here (unshare --net)"
    return None


def _session_members(sid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
        except OSError:
            continue
        # state, ppid, pgrp, session
        if len(fields) > 3 and fields[0] != "Z" and int(fields[3]) == sid:
            found.append(int(entry))
    return found


def _stop(proc):
    """Ends the browser started here, then what it left in its session."""
    stop(proc, timeout=10)
    for sig in (signal.SIGTERM, signal.SIGTERM, signal.SIGKILL, signal.SIGKILL):
        left = _session_members(proc.pid)
        if not left:
            return
        for pid in left:
            send_signal(pid, sig)
        time.sleep(0.3)


def _launch(work, argv, log):
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, ".config"), exist_ok=True)
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_DATA_HOME": os.path.join(home, ".local/share"),
        "LANG": "C.UTF-8",
        # Firefox's own switch: no connection leaves the machine even where a
        # namespace would let it.
        "MOZ_DISABLE_NONLOCAL_CONNECTIONS": "1",
        "MOZ_CRASHREPORTER_DISABLE": "1",
    }
    with open(log, "wb") as out:
        return subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, env=env, start_new_session=True)


def _tail(log):
    try:
        lines = open(log, "rb").read().decode(errors="replace").strip().splitlines()
    except OSError:
        return ""
    return " | ".join(lines[-3:])


def _firefox(path, work):
    profile = os.path.join(work, "profile")
    os.makedirs(profile)
    shutil.copyfile(path, os.path.join(profile, "bookmarks.html"))
    prefs = {**FIREFOX_PREFS, "browser.bookmarks.file": os.path.join(profile, "bookmarks.html")}
    with open(os.path.join(profile, "user.js"), "w") as f:
        f.writelines(f"user_pref({json.dumps(k)}, {json.dumps(v)});\n" for k, v in prefs.items())
    log = os.path.join(work, "firefox.log")
    proc = _launch(work, [*_net_namespace(), FIREFOX, "--headless", "--no-remote",
                          "--profile", profile, "about:blank"], log)
    prefs_js = os.path.join(profile, "prefs.js")
    deadline = time.monotonic() + TIMEOUT
    try:
        while True:
            try:
                if FIREFOX_DONE in open(prefs_js, "rb").read():
                    break
            except OSError:
                pass
            if proc.poll() is not None:
                raise NotImported(f"firefox ended ({proc.returncode}) before its import: "
                                   f"{_tail(log)}")
            if time.monotonic() > deadline:
                raise NotImported(f"firefox did not finish its import in {TIMEOUT:.0f} s")
            time.sleep(0.1)
    finally:
        _stop(proc)
    logged = open(log, "rb").read()
    for error in FIREFOX_ERRORS:
        if error in logged:
            raise NotImported(f"firefox reported: {error.decode()}")
    db = os.path.join(work, "db")
    os.makedirs(db)
    for name in ("places.sqlite", "places.sqlite-wal"):
        if os.path.exists(os.path.join(profile, name)):
            shutil.copyfile(os.path.join(profile, name), os.path.join(db, name))
    with sqlite3.connect(os.path.join(db, "places.sqlite")) as conn:
        return [(url, title) for url, title in conn.execute(FIREFOX_TREE)]


def _chromium_nodes(node):
    if node.get("type") == "url":
        yield node.get("url", ""), node.get("name", "")
    for child in node.get("children", ()):
        yield from _chromium_nodes(child)


def _chromium(path, work):
    data = os.path.join(work, "user-data")
    etc = os.path.join(work, "etc-chromium")
    os.makedirs(data)
    os.makedirs(etc)
    copy = os.path.join(work, "bookmarks.html")
    shutil.copyfile(path, copy)
    prefs = json.dumps({
        "distribution": {"import_bookmarks": False, "import_bookmarks_from_file": copy,
                         "make_chrome_default_for_user": False, "skip_first_run_ui": True,
                         "suppress_first_run_default_browser_prompt": True},
        "browser": {"has_seen_welcome_page": True, "check_default_browser": False},
    })
    # Debian's chromium reads either name.
    for name in ("initial_preferences", "master_preferences"):
        with open(os.path.join(etc, name), "w") as f:
            f.write(prefs)
    log = os.path.join(work, "chromium.log")
    # --dump-dom: headless loads the page and quits; the first-run import runs
    # before it and the bookmarks are saved at the end.
    proc = _launch(work, [
        "unshare", "--mount", "--propagation", "private", "--net", "sh", "-c",
        'mount --bind "$1" "$2" || exit 97; shift 2; exec "$@"', "sh", etc, CHROMIUM_ETC,
        CHROMIUM, "--headless", "--no-sandbox", f"--user-data-dir={data}", "--force-first-run",
        "--no-default-browser-check", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--disable-gpu", "--disable-breakpad",
        "--no-pings", "--host-resolver-rules=MAP * ~NOTFOUND", "--dump-dom", "about:blank"], log)
    try:
        status = proc.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        raise NotImported(f"chromium did not end in {TIMEOUT:.0f} s") from None
    finally:
        _stop(proc)
    if status == 97:
        raise NotImported(f"cannot bind-mount over {CHROMIUM_ETC}: {_tail(log)}")
    if status != 0:
        raise NotImported(f"chromium ended with status {status}: {_tail(log)}")
    if not os.path.exists(os.path.join(data, "First Run")):
        raise NotImported("chromium did not take its first-run path")
    bookmarks = os.path.join(data, "Default", "Bookmarks")
    if not os.path.exists(bookmarks):
        return []  # nothing imported, so nothing saved
    with open(bookmarks) as f:
        roots = json.load(f)["roots"]
    found = []
    for name in ("bookmark_bar", "other", "synced"):
        if name in roots:
            found.extend(_chromium_nodes(roots[name]))
    return found


def read(browser, path, scratch=None):
    """(URL, title) of every bookmark the browser's importer reads of the
    file, in its tree order."""
    work = tempfile.mkdtemp(prefix=f"tapstash-{browser}-", dir=scratch)
    try:
        return (_firefox if browser == "firefox" else _chromium)(path, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def read_all(jobs, scratch=None, parallel=6):
    """read() of each (browser, path) of jobs, side by side; gives
    {(browser, path): entries, or the NotImported of a failed run}."""
    def one(job):
        try:
            return read(*job, scratch=scratch)
        except NotImported as e:
            return e

    with concurrent.futures.ThreadPoolExecutor(max_workers=parallel) as pool:
        return dict(zip(jobs, pool.map(one, jobs)))


def main(argv):
    browsers = BROWSERS
    if argv and argv[0] in BROWSERS:
        browsers, argv = (argv[0],), argv[1:]
    if not argv:
        print(__doc__.strip().rpartition("\n\n")[2], file=sys.stderr)
        return 2
    for browser in browsers:
        why = cannot_run(browser)
        if why:
            print(f"{browser}: cannot run: {why}", file=sys.stderr)
            return 77
    results = read_all([(b, p) for p in argv for b in browsers])
    failed = False
    for (browser, path), got in results.items():
        print(f"== {browser}: {path}")
        if isinstance(got, NotImported):
            print(f"   failed: {got}")
            failed = True
            continue
        for url, title in got:
            print(f"{url}\t{title}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
