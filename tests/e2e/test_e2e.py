#!/usr/bin/env python3
"""End-to-end runs of the real program on a real X display, driven as a user
drives it: keys from xdotool, a clipboard set by xclip from outside.

Usage: test_e2e.py CASE --program PATH [--desktop-file PATH] [--shots DIR]
       test_e2e.py --list
Each case starts its own desktop, so cases can run side by side. CASES below
is the one list of them: CMake asks --list for it and makes a CTest test of
each, so a new case is a case_<name>(d) function and its entry there. Without
--desktop-file, the desktop entry is looked for where a build tree or an
installed tree keeps it beside the program.
"""

import argparse
import concurrent.futures
import configparser
import glob
import os
import re
import shutil
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browsers  # noqa: E402
import desktop  # noqa: E402
import endings  # noqa: E402
from desktop import Desktop, Failure, Skipped, poll  # noqa: E402

DIALOG = "^Please Locate Netscape's Bookmark File$"
MAIN = "^Tapstash$"
ABOUT = "^About Tapstash$"
TAIL = b"<DL><p>\r\r\n\x00"

# A small bookmark file; its last 11 bytes are the closing "</DL><p>" line.
FIXTURE = (b"<!DOCTYPE NETSCAPE-Bookmark-file-1>\r\n"
           b"<!-- This is an automatically generated file. -->\r\n"
           b"<TITLE>Bookmarks</TITLE>\r\n<H1>Bookmarks</H1>\r\n<DL><p>\r\n"
           b'    <DT><A HREF="http://example.org/" ADD_DATE="820454400" '
           b'LAST_VISIT="0" LAST_MODIFIED="0">Example</A>\r\n'
           b"</DL><p>\r\r\n")

# Texts that must reach the file untouched: no trimming, no escaping.
URL1 = "http://example.com/search?q=a&b=\"c\"#top"
DESC1 = "Q&A <b>bold</b> \"quoted\"  two blanks"
URL2 = "https://example.net/second/page.html"
DESC2 = "Second one"
URL3 = "https://example.org/third?page=3"
DESC3 = "Third one"

ICONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "icons")

# The program's desktop entry: its StartupWMClass is the class every window of
# the program and of its help viewer must carry.
DESKTOP_FILE = None


def find_desktop_file(program):
    """The desktop entry of a build tree (bin/ beside packaging/) or of an
    installed one (lib/tapstash/ under share/applications/)."""
    folder = os.path.dirname(os.path.realpath(program))
    for where in ("../packaging", "../../share/applications"):
        candidates = glob.glob(os.path.join(folder, where, "*.desktop"))
        if len(candidates) == 1:
            return candidates[0]
    return None

# The settings, in the order the program writes them, with what a first run
# stores; the bookmark file's path is the one chosen. The one list of the keys.
FIRST_RUN = {"BookMarksFile": None, "WinX": "0", "WinY": "0", "ReadClipBoard": "Yes",
             "StartMinimised": "No", "ClearAfterAdd": "No", "ActionAfterAdd": "None",
             "BackupAction": "Always"}
INI_KEYS = tuple(FIRST_RUN)

# The Options menu as a screen reader meets it, top to bottom: each entry's
# role and name, and the stored key and text that check it; None is a
# separator.
OPTIONS_MENU = (
    ("check box", "Read Clipboard", "ReadClipBoard", "Yes"),
    ("check box", "Start Minimised", "StartMinimised", "Yes"),
    ("check box", "Clear After Add", "ClearAfterAdd", "Yes"),
    None,
    ("check box", "Close After Add", "ActionAfterAdd", "Close"),
    ("check box", "Minimise After Add", "ActionAfterAdd", "Min"),
    None,
    ("radio button", "Backup Once", "BackupAction", "Once"),
    ("radio button", "Backup Always", "BackupAction", "Always"),
    ("radio button", "Backup Never", "BackupAction", "Never"),
)


def settings_of(path, **changed):
    """What the settings file holds after a first run that chose path, with
    the changes given."""
    return {**FIRST_RUN, "BookMarksFile": path, **changed}


def announced_options(stored):
    """The Options menu's entries as option_entries gives them after a start
    with these settings (missing keys as a first run has them)."""
    texts = {**FIRST_RUN, **stored}
    return [(entry[0], entry[1], texts[entry[2]] == entry[3], index)
            for index, entry in enumerate(OPTIONS_MENU) if entry is not None]


def check(cond, message):
    if not cond:
        raise Failure(message)


def entry(url, date, desc):
    return (b'    <DT><A HREF="' + url.encode() + b'" ADD_DATE="' + str(date).encode() +
            b'" LAST_VISIT="0" LAST_MODIFIED="0">' + desc.encode() + b"</A>\r\r\n")


def icon_argb(path):
    """Pixels of one of the program's icons (4-bit indexed PNG, rows unfiltered)
    as the ARGB numbers a window's _NET_WM_ICON holds."""
    data = open(path, "rb").read()
    chunks, pos = {}, 8
    while pos < len(data):
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunks[kind] = chunks.get(kind, b"") + data[pos + 8:pos + 8 + size]
        pos += 12 + size
    width, height, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    check((depth, colour) == (4, 3), f"{path} is not a 4-bit indexed PNG")
    plte, alpha = chunks[b"PLTE"], chunks.get(b"tRNS", b"")
    argb = [(alpha[i] if i < len(alpha) else 255) << 24 | plte[3 * i] << 16 |
            plte[3 * i + 1] << 8 | plte[3 * i + 2] for i in range(len(plte) // 3)]
    # A see-through pixel reaches the window manager as plain 0.
    argb = [0 if c >> 24 == 0 else c for c in argb]
    raw, stride, pixels = zlib.decompress(chunks[b"IDAT"]), 1 + (width + 1) // 2, []
    for y in range(height):
        row = raw[y * stride:(y + 1) * stride]
        check(row[0] == 0, f"{path}: filtered rows are not expected")
        for x in range(width):
            index = row[1 + x // 2] >> (4 if x % 2 == 0 else 0) & 0xF
            pixels.append(argb[index])
    return (width, height), pixels


def add_date_now():
    # Seconds from 1970-01-01 01:00:00 to the local wall clock, with TZ=UTC.
    return int(time.time()) - 3600


def ini_path(d):
    return os.path.join(d.config, "Tapstash", "Tapstash.ini")


def write_ini(d, values):
    os.makedirs(os.path.dirname(ini_path(d)), exist_ok=True)
    with open(ini_path(d), "w") as f:
        f.write("[General]\n" + "".join(f"{k}={v}\n" for k, v in values.items()))


def read_ini(d):
    check(os.path.isfile(ini_path(d)), f"no settings file at {ini_path(d)}")
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(ini_path(d))
    check(parser.sections() == ["General"], f"settings sections: {parser.sections()}")
    return dict(parser["General"])


def make_bookmarks(d, name="bookmark.htm"):
    folder = os.path.join(d.home, "netscape")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(FIXTURE)
    return path


def wait_main(d):
    win = d.wait_window(MAIN, "the main window")
    d.wait_active(win, "the main window to take the focus")
    return win


def add_and_check(d, before, url, desc, path):
    """Types desc into the focused description field, presses Enter and checks
    that the file became its first L-11 bytes, the entry line and the tail."""
    d.key("ctrl+a")
    d.type(desc)
    lo = add_date_now()
    d.key("Return")

    def written():
        with open(path, "rb") as f:
            data = f.read()
        return data if data != before and data.endswith(TAIL) else None

    try:
        data = poll("the entry to reach the bookmark file", written)
    except Failure:
        tail = open(path, "rb").read()[len(before) - 11:]
        raise Failure(f"no entry ending in the tail was added; the file now ends {tail!r}")
    hi = add_date_now()
    m = re.search(rb'ADD_DATE="(-?\d+)"', data[len(before) - 11:])
    check(m, f"no ADD_DATE in the new bytes: {data[len(before) - 11:]!r}")
    date = int(m.group(1))
    check(lo - 2 <= date <= hi + 2,
          f"ADD_DATE {date} is not the wall clock less an hour ({lo}..{hi})")
    want = before[:-11] + entry(url, date, desc) + TAIL
    check(data == want, f"bookmark file differs:\n got  {data[len(before) - 11:]!r}\n"
          f" want {want[len(before) - 11:]!r}")
    return data


def quit_with_esc(d, win):
    d.activate(win)
    d.key("Escape")
    status = d.wait_exit("Esc to end the program")
    check(status == 0, f"exit status {status}")


def check_at_stored_position(d, win):
    """The frame at WinX=1500, WinY=750 twips: 100, 50 pixels at 96 DPI."""
    g = d.geometry(win)
    check((g["x"] - g["frame_left"], g["y"] - g["frame_top"]) == (100, 50),
          f"window frame at {g['x'] - g['frame_left']},{g['y'] - g['frame_top']}, "
          "not at the stored 1500,750 twips")


def minimise_and_restore(d, win, copied):
    """Minimises the window, copies `copied` meanwhile and restores it."""
    d.x("xdotool", "windowminimize", "--sync", str(win), check=True)
    poll("the window to be minimised", lambda: d.wm_state(win) == "Iconic")
    d.set_clipboard(copied)
    d.x("xdotool", "windowactivate", "--sync", str(win), check=True)
    poll("the window to be restored", lambda: d.wm_state(win) == "Normal")
    d.wait_active(win)


def cancel_locate(d):
    """Esc in the locate dialog, then OK on the message: the program ends."""
    dialog = d.wait_window(DIALOG, "the locate dialog")
    d.wait_active(dialog, "the locate dialog to take the focus")
    d.key("Escape")
    box = d.wait_window("^tapstash$", "the message box")
    d.wait_active(box, "the message box to take the focus")
    d.key("Return")
    d.wait_exit("OK to end the program")


def startup_wm_class():
    with open(DESKTOP_FILE) as f:
        m = re.search(r"^StartupWMClass=(.+)$", f.read(), re.M)
    check(m, f"{DESKTOP_FILE} names no StartupWMClass")
    return m.group(1).strip()


def config_contents(d):
    """Everything under XDG_CONFIG_HOME, folders ending in "/"."""
    found = []
    for folder, dirs, files in os.walk(d.config):
        rel = os.path.relpath(folder, d.config)
        prefix = "" if rel == "." else rel + "/"
        found += [prefix + name + "/" for name in dirs] + [prefix + name for name in files]
    return sorted(found)


def loaded_libraries(pid):
    with open(f"/proc/{pid}/maps") as f:
        return {os.path.basename(line.split()[-1]) for line in f if "/" in line}


def plugin_loaded(pid, name):
    return any(lib.startswith(name) for lib in loaded_libraries(pid))


def check_inside_screen(d, win, what):
    """The whole window, frame included, lies inside the screen. The program
    may move it once its window manager has framed it: wait for that."""
    width, height = d.screen

    def inside():
        x, y, w, h = d.outer(win)
        return (x, y, w, h) if x >= 0 and y >= 0 and x + w <= width and y + h <= height else None

    try:
        return poll(f"{what} to lie inside the screen", inside, timeout=5)
    except Failure:
        raise Failure(f"{what} at {d.outer(win)} (x, y, width, height, frame included) "
                      f"does not fit the {width} x {height} screen") from None


# The startup_watch program (--startup-watch).
STARTUP_WATCH = None

# --- cases -----------------------------------------------------------------


def case_first_run(d):
    """Nothing stored: the dialog comes first, the main window opens at the
    top-left corner, the copied URL is added, Esc stores the eight defaults."""
    path = make_bookmarks(d)
    d.set_clipboard(URL1)
    d.start_program()
    dialog = d.wait_window(DIALOG, "the locate dialog")
    check(not d.visible(MAIN), "the main window is up before the locate dialog")
    d.wait_active(dialog, "the locate dialog to take the focus")
    d.key("ctrl+a")
    d.type(path)
    d.key("Return")
    win = wait_main(d)
    d.wait_gone(dialog, "the locate dialog to close")
    d.screenshot("main", win)

    g = d.geometry(win)
    check((g["x"] - g["frame_left"], g["y"] - g["frame_top"]) == (0, 0),
          f"window frame at {g['x'] - g['frame_left']},{g['y'] - g['frame_top']}, not 0,0 "
          f"(client {g['x']},{g['y']}, decoration {g['frame_left']},{g['frame_top']})")
    check(g["width"] == 411, f"client width {g['width']} px, not 6165 twips at 96 DPI")
    hints = d.size_hints(win)
    check(hints["minimum"] and hints["minimum"] == hints["maximum"],
          f"the window can be resized: {hints}")
    # The window manager gets both drawn icons, each at its own size, unscaled.
    shown = d.icons(win)
    for size in (16, 32):
        dims, pixels = icon_argb(os.path.join(ICONS, f"tapstash-{size}.png"))
        check(shown.get(dims) == pixels, f"the window's {size} px icon is not tapstash-{size}.png "
              f"(it offers {sorted(shown)})")

    data = add_and_check(d, FIXTURE, URL1, DESC1, path)
    backup = os.path.join(d.work, "bookmark.bak")
    check(os.path.isfile(backup), "no bookmark.bak in the working folder")
    check(open(backup, "rb").read() == FIXTURE, "bookmark.bak is not the file before the add")
    check(open(path, "rb").read() == data, "the file changed after the add")

    quit_with_esc(d, win)
    ini = read_ini(d)
    check(set(ini) == set(INI_KEYS), f"stored keys: {sorted(ini)}")
    want = settings_of(path)
    check(ini == want, f"stored settings:\n got  {ini}\n want {want}")


def case_restore_refills(d):
    """Stored settings: no dialog, the window opens where it was; minimise and
    restore take the newly copied URL; Backup Once copies only the first time;
    Esc stores the same position and options back."""
    path = make_bookmarks(d)
    stored = settings_of(path, WinX="1500", WinY="750", BackupAction="Once")
    write_ini(d, stored)
    d.set_clipboard(URL1)
    d.start_program()
    win = wait_main(d)
    check(not d.visible(DIALOG), "the locate dialog came up for a stored file")
    check_at_stored_position(d, win)
    first = add_and_check(d, FIXTURE, URL1, DESC1, path)

    minimise_and_restore(d, win, URL2)
    d.screenshot("restored", win)
    add_and_check(d, first, URL2, DESC2, path)

    backup = os.path.join(d.work, "bookmark.bak")
    check(open(backup, "rb").read() == FIXTURE,
          "Backup Once copied again on the second add")

    quit_with_esc(d, win)
    ini = read_ini(d)
    check(ini == stored, f"stored settings:\n got  {ini}\n want {stored}")


def case_cancel_dialog(d):
    """Esc in the locate dialog: the message, then the end, and nothing stored."""
    d.start_accessibility()
    d.start_program()
    dialog = d.wait_window(DIALOG, "the locate dialog")
    d.wait_active(dialog, "the locate dialog to take the focus")
    d.key("Escape")
    box = d.wait_window("^tapstash$", "the message box")
    d.wait_active(box, "the message box to take the focus")
    d.screenshot("message", box)
    texts = poll("the message box to publish its text",
                 lambda: d.accessible_texts("tapstash"))
    check("Netscape's Bookmarks File Has Not Been Found!" in texts,
          f"the message box holds {texts}")
    check(not d.visible(MAIN), "the main window was shown")
    d.key("Return")
    status = d.wait_exit("OK to end the program")
    check(status >= 0, f"the program was killed by signal {-status}")
    check(not os.path.exists(ini_path(d)), "a settings file was written")


def case_help(d):
    """Help > About and Help > Contents; the viewer is the one beside the program."""
    path = make_bookmarks(d)
    write_ini(d, {"BookMarksFile": path})
    d.set_clipboard(URL1)
    d.start_program()
    win = wait_main(d)

    d.key("alt+h")
    d.key("a")
    about = d.wait_window(ABOUT, "the About window")
    d.wait_active(about, "the About window to take the focus")
    d.screenshot("about", about)
    d.key("Return")  # Close is the default button: hides the window
    d.wait_gone(about, "Close to hide the About window")

    d.activate(win)
    d.key("alt+h")
    d.key("c")
    viewer = d.wait_window("tapstash\\.hlp", "the help viewer")
    pid = d.pid_of(viewer)
    check(pid is not None, "the help viewer's window names no process")
    folder = os.path.dirname(os.path.realpath(d.program))
    exe = os.path.realpath(f"/proc/{pid}/exe")
    check(exe == os.path.join(folder, "winhelp"),
          f"the help viewer is {exe}, not the one beside the program in {folder}")
    argv = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
    check(os.path.join(folder, "tapstash.hlp").encode() in argv,
          f"the help viewer was given {argv}, not the help file beside the program")
    d.screenshot("help", viewer)

    # A dock shows one application: both programs' windows carry the class
    # that the desktop entry names.
    want = startup_wm_class()
    main_class, viewer_class = d.wm_class(win), d.wm_class(viewer)
    check(main_class is not None and main_class[1] == want,
          f"the main window's WM_CLASS is {main_class}, the desktop entry's class {want!r}")
    check(viewer_class == main_class,
          f"the help viewer's WM_CLASS {viewer_class} is not the main window's {main_class}")

    d.activate(viewer)
    d.key("Escape")
    d.wait_gone(viewer, "Esc to close the help viewer")
    quit_with_esc(d, win)


def case_wayland_session(d):
    """On a Wayland session the program runs through XWayland: its window is on
    the X display, where the stored position and the restore refill work.
    A platform the user names still wins."""
    d.start_wayland()
    path = make_bookmarks(d)
    write_ini(d, {"BookMarksFile": path, "WinX": "1500", "WinY": "750"})
    d.set_clipboard(URL1)
    d.start_program()
    win = wait_main(d)
    check(d.pid_of(win) == d.app.pid, "the main window on the X display is not the program's")
    check_at_stored_position(d, win)

    minimise_and_restore(d, win, URL2)
    add_and_check(d, FIXTURE, URL2, DESC2, path)
    quit_with_esc(d, win)

    # QT_QPA_PLATFORM set by the user, or -platform, chooses Wayland itself.
    for how, args, env in (("QT_QPA_PLATFORM=wayland", (), {"QT_QPA_PLATFORM": "wayland"}),
                           ("-platform wayland", ("-platform", "wayland"), {})):
        app = d.start_program(args=args, env={**d.env(), **env})
        poll(f"the Wayland backend to load under {how}",
             lambda: app.poll() is None and plugin_loaded(app.pid, "libqwayland"))
        check(not plugin_loaded(app.pid, "libqxcb"), f"X11 was tried under {how}")
        desktop.stop(app)


def case_dialog_writes_nothing(d):
    """With the GTK platform theme of a GNOME desktop, the locate dialog is
    still Qt's own; cancelled or confirmed, it leaves no file of its own."""
    # A cancelled first run: nothing at all is left, not even a folder.
    d.start_program()
    d.wait_window(DIALOG, "the locate dialog")
    check(plugin_loaded(d.app.pid, "libqgtk3"), "the GTK platform theme is not in use")
    cancel_locate(d)
    check(config_contents(d) == [], f"a cancelled run left {config_contents(d)}")

    # Another Qt program's dialog state stays as it was, byte for byte.
    theirs = os.path.join(d.config, "QtProject.conf")
    before = (b"[FileDialog]\nhistory=file:///srv/photos\nlastVisited=file:///srv/photos\n"
              b"viewMode=Detail\n")
    with open(theirs, "wb") as f:
        f.write(before)
    d.start_program()
    cancel_locate(d)
    check(open(theirs, "rb").read() == before, "QtProject.conf was changed")
    check(config_contents(d) == ["QtProject.conf"], f"the run left {config_contents(d)}")
    os.remove(theirs)

    # Confirmed at once: the proposed name in the folder it opens at, home.
    d.start_program()
    dialog = d.wait_window(DIALOG, "the locate dialog")
    d.wait_active(dialog, "the locate dialog to take the focus")
    d.screenshot("dialog", dialog)
    d.key("Return")
    win = wait_main(d)
    quit_with_esc(d, win)
    # At home: the user's files are there, not in "/".
    stored = read_ini(d).get("BookMarksFile")
    want = os.path.join(d.home, "bookmark.htm")
    check(stored == want, f"the dialog gave {stored!r}, not the proposed {want}")
    check(config_contents(d) == ["Tapstash/", "Tapstash/Tapstash.ini"],
          f"a confirmed run left {config_contents(d)}")


def option_entries(d):
    """(role, name, checked, index in the menu) of the Options menu's entries."""
    tree = poll("the main window to publish its controls", lambda: d.accessible_tree("Tapstash"))
    return [(n["role"], n["name"], "checked" in n["states"], n["index"]) for n in tree
            if n["role"] in ("check box", "radio button")]


def case_screen_reader(d):
    """Through the AT-SPI bus: the program is called Tapstash, the text fields
    are named after their labels, each option is a check box (the backup
    choice radio buttons) with its state and its place in the menu; the help
    viewer is a window whose page reads by line and word."""
    d.start_accessibility()
    path = make_bookmarks(d)
    stored = {"BookMarksFile": path, "ReadClipBoard": "No", "ClearAfterAdd": "Yes",
              "ActionAfterAdd": "Min", "BackupAction": "Once"}
    write_ini(d, stored)
    heard = d.listen_accessibility("object:state-changed", "object:text-caret-moved",
                                   "object:text-selection-changed")
    d.start_program()
    win = wait_main(d)
    nodes = poll("the main window to publish its controls",
                 lambda: d.accessible_nodes("Tapstash"))
    fields = [name for role, name in nodes if role == "text"]
    check(fields == ["URL", "Description"], f"the text fields are named {fields}")
    name = d.accessible_application("Tapstash")
    check(name == "Tapstash", f"the application is announced as {name!r}")

    # In menu order, each at its place among the separators.
    want = announced_options(stored)
    got = option_entries(d)
    check(got == want, f"the options are announced as\n got  {got}\n want {want}")
    # A click changes what is announced, and a screen reader is told at once:
    # for the entry changed and for the one its group cleared, by key or mouse.
    d.key("alt+o")
    d.key("r")
    clicked = announced_options({**stored, "ReadClipBoard": "Yes"})
    poll("Read Clipboard to be announced as checked", lambda: option_entries(d) == clicked)

    def told(*events):
        try:
            poll(f"the screen reader to be told {events}", lambda: set(events) <= set(heard()),
                 timeout=5)
        except Failure:
            raise Failure(f"the screen reader was told {heard()}, not {events}") from None

    told("StateChanged checked 1 check box|Read Clipboard")
    d.activate(win)
    d.key("alt+o")
    d.key("s")
    told("StateChanged checked 1 check box|Start Minimised")
    d.activate(win)
    d.key("alt+o")
    d.key("n")
    told("StateChanged checked 1 radio button|Backup Never",
         "StateChanged checked 0 radio button|Backup Once")
    d.activate(win)
    d.key("alt+o")
    always = poll("the Options menu to show", lambda: next(
        (n for n in d.accessible_tree("Tapstash") or () if n["name"] == "Backup Always"
         and "showing" in n["states"]), None))
    x, y, w, h = d.accessible_extents(always["node"])
    d.x("xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2), "click", "1",
        check=True)
    told("StateChanged checked 1 radio button|Backup Always",
         "StateChanged checked 0 radio button|Backup Never")
    d.activate(win)

    # The help viewer: a window of the same application, around a page that
    # reads by line and by word.
    d.activate(win)
    d.key("alt+h")
    d.key("c")
    title = "tapstash.hlp - Help"
    viewer = d.wait_window("tapstash\\.hlp", "the help viewer")
    tree = poll("the help viewer to publish its page", lambda: d.accessible_tree(title))
    check(tree[0]["role"] == "frame" and tree[0]["name"] == title,
          f"the help viewer's window is a {tree[0]['role']} named {tree[0]['name']!r}")
    name = d.accessible_application(title)
    check(name == "Tapstash", f"the help viewer is announced as {name!r}")
    pages = [n for n in tree if n["name"] == "Tapstash Help"]
    check(pages, f"no page named after the help file's title: {[n['name'] for n in tree]}")
    line = d.accessible_text_at(pages[0]["node"], 2, desktop.A11Y_LINE)
    word = d.accessible_text_at(pages[0]["node"], 2, desktop.A11Y_WORD)
    check((line or "").strip() == "Tapstash Help" and (word or "").strip() == "Tapstash",
          f"the page's first line reads {line!r}, its first word {word!r}")
    # A document, read at a caret the keys move: Down is told, and the line
    # at the caret is the next one; Tab selects a link, and that is told too.
    page = pages[0]
    check(page["role"].startswith("document"), f"the page is a {page['role']}")
    d.activate(viewer)
    d.key("Down")
    moved = poll("the caret's move to be told", lambda: [
        int(e.split()[2]) for e in heard()
        if e.startswith("TextCaretMoved") and e.endswith("|Tapstash Help")], timeout=5)
    line = d.accessible_text_at(page["node"], moved[-1], desktop.A11Y_LINE)
    check((line or "").startswith("Tapstash adds bookmarks"),
          f"after Down the caret is at {moved[-1]}, on the line {line!r}")
    d.key("Tab")
    try:
        poll("the link's selection to be told", lambda: any(
            e.startswith("TextSelectionChanged") and e.endswith("|Tapstash Help")
            for e in heard()), timeout=5)
    except Failure:
        raise Failure(f"Tab's selection was not told: {heard()[-6:]}") from None
    link = d.accessible_selection(page["node"])
    check(link == "The first run", f"Tab selected {link!r}, not the first link")
    d.key("Escape")
    d.wait_gone(viewer, "Esc to close the help viewer")
    d.activate(win)

    # The About window is announced as a window, with its texts.
    d.key("alt+h")
    d.key("a")
    d.wait_window(ABOUT, "the About window")
    nodes = poll("the About window to publish its controls",
                 lambda: d.accessible_nodes("About Tapstash"))
    want = [("frame", "About Tapstash"), ("label", "Tapstash (Release R03)"),
            ("label", "Quickly add bookmarks to Netscape 2.0 or above"), ("push button", "Close")]
    check(all(node in nodes for node in want), f"the About window publishes {nodes}")
    d.key("Return")
    quit_with_esc(d, win)


def case_fits_screen(d, scale):
    """On a 1280 x 800 screen at this scale, every window the program opens
    lies whole inside the screen, title bar included. The screenshots are of
    the whole screen, so that they show that too."""
    path = make_bookmarks(d)
    d.start_program()
    dialog = d.wait_window(DIALOG, "the locate dialog")
    d.wait_active(dialog, "the locate dialog to take the focus")
    check_inside_screen(d, dialog, "the locate dialog")
    d.screenshot("dialog")
    d.key("ctrl+a")
    d.type(path)
    d.key("Return")
    win = wait_main(d)

    # A failed add: no URL. With nothing on the clipboard the URL field is
    # empty and has the focus; Enter adds.
    d.x("xdotool", "windowactivate", "--sync", str(win), check=True)
    d.key("Return")
    box = d.wait_window("^tapstash$", "the message of a failed add")
    check_inside_screen(d, box, "the message box")
    d.screenshot("message")
    d.wait_active(box, "the message box to take the focus")
    d.key("Return")
    d.wait_gone(box, "OK to close the message")

    d.activate(win)
    d.key("alt+h")
    d.key("a")
    about = d.wait_window(ABOUT, "the About window")
    d.wait_active(about, "the About window to take the focus")
    check_inside_screen(d, about, "the About window")
    # At its design position, 5145,5325 twips, where it fits there; else as
    # near to it as it can be: against the screen's edge on that side.
    design = [round(v * float(scale)) for v in (343, 355)]

    def nearest():
        got = d.outer(about)
        return all(abs(got[i] - design[i]) <= 1 or
                   (got[i] < design[i] and got[i] + got[i + 2] >= d.screen[i] - 3)
                   for i in (0, 1))

    try:
        poll("the About window to open nearest its design position", nearest, timeout=5)
    except Failure:
        raise Failure(f"the About window at {d.outer(about)}: neither at its design position "
                      f"{design} nor against the screen's edge") from None
    if scale == "1":
        check(d.outer(about)[:2] == (343, 355), f"the About window at {d.outer(about)}")
    d.screenshot("about")
    d.key("Return")
    d.wait_gone(about, "Close to hide the About window")

    d.activate(win)
    d.key("alt+h")
    d.key("c")
    viewer = d.wait_window("tapstash\\.hlp", "the help viewer")
    check_inside_screen(d, viewer, "the help viewer")
    d.screenshot("help")
    d.activate(viewer)
    d.key("ctrl+w")
    d.wait_gone(viewer, "Ctrl+W to close the help viewer")
    quit_with_esc(d, win)


def case_message_placement(d):
    """Every message box opens over the middle of the main window, where Qt
    puts a dialog: fitting it to the screen never takes the window manager's
    passing geometry, while it frames the box, for a box off the screen."""
    path = make_bookmarks(d)
    write_ini(d, {"BookMarksFile": path, "ReadClipBoard": "No"})
    d.start_program()
    win = wait_main(d)
    main = d.outer(win)
    middle = main[0] + main[2] / 2
    for shown in range(30):
        d.activate(win)
        d.key("alt+d")  # no URL: "Need a URL to add!"
        box = d.wait_window("^tapstash$", "the message of a failed add")
        d.wait_active(box, "the message box to take the focus")
        if shown % 2:
            time.sleep(0.3)  # what the box does once framed, too
        got = d.outer(box)
        check(abs(got[0] + got[2] / 2 - middle) <= 2 and got[1] > main[1],
              f"message box {shown} at {got}, not over the middle of the main window {main}")
        d.key("Return")
        d.wait_gone(box, "OK to close the message")
    quit_with_esc(d, win)


# _MOTIF_WM_HINTS bits: the resize and maximise functions and decorations.
MWM_FUNC_RESIZE, MWM_FUNC_MAXIMIZE = 0x2, 0x10
MWM_DECOR_RESIZEH, MWM_DECOR_MAXIMIZE = 0x4, 0x40


def check_fixed_hints(d, win, what):
    hints = d.motif_hints(win)
    check(hints is not None and hints[0] & 0x3 == 0x3,
          f"{what} offers the window manager's defaults: _MOTIF_WM_HINTS {hints}")
    flags, functions, decorations = hints
    check(not functions & (MWM_FUNC_RESIZE | MWM_FUNC_MAXIMIZE) and
          not decorations & (MWM_DECOR_RESIZEH | MWM_DECOR_MAXIMIZE),
          f"{what} offers resizing or maximising: _MOTIF_WM_HINTS "
          f"{flags:#x}, {functions:#x}, {decorations:#x}")


def case_fixed_size(d):
    """The main window and the message boxes offer neither resizing nor
    maximising, and another program's resize request leaves the main window's
    size and place (fluxbox takes such requests whatever the hints)."""
    path = make_bookmarks(d)
    write_ini(d, {"BookMarksFile": path, "ReadClipBoard": "No"})
    d.start_program()
    win = wait_main(d)
    check_fixed_hints(d, win, "the main window")
    before = d.geometry(win)
    d.x("xdotool", "windowsize", str(win), "700", "500", check=True)
    time.sleep(1)  # for the window manager to do it, and the program to undo it
    try:
        poll("the window to come back after a resize request",
             lambda: d.geometry(win) == before, timeout=5)
    except Failure:
        raise Failure(f"a resize request left the window at {d.geometry(win)}, "
                      f"not at {before}") from None
    d.screenshot("main", win)

    d.activate(win)
    d.key("alt+d")  # no URL: a message box
    box = d.wait_window("^tapstash$", "the message of a failed add")
    d.wait_active(box, "the message box to take the focus")
    check_fixed_hints(d, box, "the message box")
    d.screenshot("message")
    d.key("Return")
    d.wait_gone(box, "OK to close the message")
    quit_with_esc(d, win)


# What each window manager's user can do to a window, as its own command:
# fluxbox-remote runs fluxbox's key and menu commands on the focused window.
# "At once" comes as soon as the window has the focus, while the program may
# still be placing it.
WM_ENLARGE = {
    "fluxbox": (("a full maximise", ("fluxbox-remote", "Maximize"), False),
                ("a vertical maximise", ("fluxbox-remote", "MaximizeVertical"), False),
                ("a horizontal maximise", ("fluxbox-remote", "MaximizeHorizontal"), False),
                ("a full maximise at once", ("fluxbox-remote", "Maximize"), True)),
    "i3": (("full screen", ("i3-msg", "fullscreen enable"), False),
           ("full screen at once", ("i3-msg", "fullscreen enable"), True)),
}


def case_wm_undone(d):
    """Whatever the window manager does to make the window larger, it goes
    back to its fixed size and to where it stood, judged by the X window's
    real geometry; the position stored is the one it had before."""
    path = make_bookmarks(d)
    write_ini(d, {"BookMarksFile": path, "ReadClipBoard": "No", "WinX": "1500", "WinY": "750"})
    d.start_program()
    win = wait_main(d)
    time.sleep(0.5)  # where a move would have come by now
    before = d.geometry(win)
    quit_with_esc(d, win)
    stored = read_ini(d)
    for what, command, at_once in WM_ENLARGE[d.wm]:
        d.start_program()
        win = wait_main(d)
        if not at_once:
            poll("the window to stand where it stood", lambda: d.geometry(win) == before,
                 timeout=5)
            d.activate(win)
        d.x(*command, check=True)
        try:
            poll(f"the window to come back after {what}",
                 lambda: d.geometry(win) == before, timeout=5)
        except Failure:
            d.screenshot(what.replace(" ", "-"))
            raise Failure(f"after {what} the window stands at {d.geometry(win)}, "
                          f"not at {before}") from None
        quit_with_esc(d, win)
        ini = read_ini(d)
        check((ini["WinX"], ini["WinY"]) == (stored["WinX"], stored["WinY"]),
              f"after {what} the position stored is {ini['WinX']}, {ini['WinY']}, "
              f"not {stored['WinX']}, {stored['WinY']}")


def case_reachable(d):
    """A position stored on a larger screen, or with the title bar above the
    top, opens whole on this one; one within reach, partly off the screen
    included, is kept to the pixel (and stored back as it was); started
    minimised, the window is placed when restored."""
    path = make_bookmarks(d)
    for winx, winy, kept in (("25500", "15000", False), ("1500", "-450", False),
                             ("-60", "300", True)):
        write_ini(d, {"BookMarksFile": path, "ReadClipBoard": "No", "WinX": winx, "WinY": winy})
        d.start_program()
        win = wait_main(d)
        if kept:
            time.sleep(0.5)  # where a move would have come by now
            got = d.outer(win)[:2]
            check(got == (-4, 20), f"WinX={winx} WinY={winy} opened at {got}, not at -4, 20")
        else:
            check_inside_screen(d, win, f"the window stored at WinX={winx} WinY={winy}")
        d.screenshot(f"{winx}-{winy}")
        quit_with_esc(d, win)
        ini = read_ini(d)
        if kept:
            check((ini["WinX"], ini["WinY"]) == (winx, winy),
                  f"stored back as {ini['WinX']}, {ini['WinY']}")
        os.remove(ini_path(d))
        os.rmdir(os.path.dirname(ini_path(d)))

    # Started minimised out of reach, it stays minimised (under X11 a move
    # would restore it) and opens whole when restored.
    write_ini(d, {"BookMarksFile": path, "ReadClipBoard": "No", "StartMinimised": "Yes",
                  "WinX": "25500", "WinY": "15000"})
    d.start_program()
    win = poll("the main window to exist", lambda: next(iter(
        int(w) for w in d.x("xdotool", "search", "--name", MAIN).split()
        if re.search(MAIN, d.title(int(w)))), None))
    poll("the window to be minimised", lambda: d.wm_state(win) == "Iconic")
    time.sleep(1)  # where a move would have restored it by now
    check(d.wm_state(win) == "Iconic", "placing the window restored it")
    d.x("xdotool", "windowactivate", "--sync", str(win), check=True)
    poll("the window to be restored", lambda: d.wm_state(win) == "Normal")
    check_inside_screen(d, win, "the restored window")
    quit_with_esc(d, win)


def case_positions_kept(d):
    """Positions within reach, negative ones included, come back as the same
    text over exit after exit, whatever the scale: the window reports where
    it stands from the device pixels, converted once."""
    path = make_bookmarks(d)
    for winx, winy in (("-60", "300"), ("1500", "750"), ("45", "15"), ("-15", "-15")):
        write_ini(d, {"BookMarksFile": path, "ReadClipBoard": "No", "WinX": winx, "WinY": winy})
        placed = None
        for run in range(3):
            d.start_program()
            win = wait_main(d)
            time.sleep(0.5)  # where a move would have come by now
            at = d.outer(win)[:2]
            check(placed is None or at == placed,
                  f"WinX={winx} WinY={winy}: run {run + 1} opened at {at}, run 1 at {placed}")
            placed = at
            quit_with_esc(d, win)
            ini = read_ini(d)
            check((ini["WinX"], ini["WinY"]) == (winx, winy),
                  f"WinX={winx} WinY={winy} stored back as {ini['WinX']}, {ini['WinY']} "
                  f"after {run + 1} exits")
        os.remove(ini_path(d))


def case_wayland_alone(d):
    """A Wayland session without X: the program starts on Wayland without a
    word about X11, and, Wayland telling no program where its window is,
    keeps the stored position as it was (0 where none was stored). It is ended
    through its Exit button, pressed as a screen reader's user would."""
    d.start_wayland()
    d.start_accessibility()
    path = make_bookmarks(d)
    env = {k: v for k, v in d.env().items() if k != "DISPLAY"}
    for stored, want in (({"WinX": "1500", "WinY": "-450"}, ("1500", "-450")), ({}, ("0", "0"))):
        write_ini(d, {"BookMarksFile": path, "ReadClipBoard": "No", **stored})
        app = d.start_program(env=env)
        log = d._logs[-1][1]
        poll("the Wayland backend to load", lambda: app.poll() is None and
             plugin_loaded(app.pid, "libqwayland"))
        check(not plugin_loaded(app.pid, "libqxcb"), "X11 was tried")
        tree = poll("the main window to publish its controls",
                    lambda: d.accessible_tree("Tapstash"))
        exits = [n for n in tree if n["role"] == "push button" and n["name"] == "Exit"]
        check(exits, "no Exit button was published")
        d.accessible_do(exits[0]["node"])
        status = d.wait_exit("the Exit button to end the program")
        check(status == 0, f"exit status {status}")
        ini = read_ini(d)
        check((ini.get("WinX"), ini.get("WinY")) == want and set(ini) == set(INI_KEYS),
              f"stored {ini}, WinX and WinY not {want}")
        said = open(log, "rb").read().decode(errors="replace")
        check("xcb" not in said, f"the program spoke of X11: {said.strip()}")
        os.remove(ini_path(d))
        os.rmdir(os.path.dirname(ini_path(d)))


def case_startup_notify(d):
    """A launcher that starts the program with a startup ID (the desktop entry
    says it may) hears the start end as the first window maps: the main
    window, the main window started minimised, the locate dialog, and the
    message of a stored path that cannot be examined."""
    with open(DESKTOP_FILE) as f:
        check(re.search(r"^StartupNotify=true$", f.read(), re.M),
              f"{DESKTOP_FILE} does not declare StartupNotify=true")
    if STARTUP_WATCH is None:
        raise Skipped("no --startup-watch given")
    heard = d.watch_startup(STARTUP_WATCH)
    path = make_bookmarks(d)
    loop = os.path.join(d.home, "loop")
    os.symlink(loop, loop)  # stat() fails with ELOOP: the path cannot be examined
    starts = (("the main window", {"BookMarksFile": path}, MAIN),
              ("started minimised", {"BookMarksFile": path, "StartMinimised": "Yes"}, None),
              ("the locate dialog", {}, DIALOG),
              ("the not-found message", {"BookMarksFile": os.path.join(loop, "x")}, "^tapstash$"))
    for number, (what, stored, title) in enumerate(starts):
        write_ini(d, {"ReadClipBoard": "No", **stored})
        startup_id = f"tapstash-e2e-{number}_TIME{number + 1000}"
        d.start_program(env={**d.env(), "DESKTOP_STARTUP_ID": startup_id})
        # The ID may stand quoted or bare.
        want = (f"remove: ID={startup_id}", f'remove: ID="{startup_id}"')
        try:
            poll(f"the start to end ({what})", lambda: set(want) & set(heard()), timeout=10)
        except Failure:
            raise Failure(f"{what}: no 'remove: ID={startup_id}' heard; heard {heard()}") from None
        if title is None:
            win = poll("the main window to exist", lambda: next(iter(
                int(w) for w in d.x("xdotool", "search", "--name", MAIN).split()
                if re.search(MAIN, d.title(int(w)))), None))
            poll("the window to be minimised", lambda: d.wm_state(win) == "Iconic")
            d.stop_program()
        elif title == MAIN:
            quit_with_esc(d, wait_main(d))
        elif title == DIALOG:
            cancel_locate(d)
        else:
            box = d.wait_window(title, "the not-found message")
            d.wait_active(box, "the message box to take the focus")
            d.key("Return")
            d.wait_exit("OK to end the program")
        os.remove(ini_path(d))


def case_wayland_clipboard(d):
    """On Wayland, where a compositor hands the clipboard only to a window
    with the keyboard focus, the first showing still fills the URL field from
    it: on Wayland chosen by the user, and on WAYLAND_DISPLAY alone."""
    d.start_nested_wayland()
    d.start_accessibility()
    path = make_bookmarks(d)
    for how, env in (("QT_QPA_PLATFORM=wayland", {**d.env(), "QT_QPA_PLATFORM": "wayland"}),
                     ("WAYLAND_DISPLAY alone",
                      {k: v for k, v in d.env().items() if k != "DISPLAY"})):
        url = f"https://example.org/{how.split()[0].split('=')[0].lower()}"
        d.set_wayland_clipboard(url)
        write_ini(d, {"BookMarksFile": path, "ReadClipBoard": "Yes"})
        app = d.start_program(env=env)
        poll(f"the Wayland backend to load under {how}",
             lambda: app.poll() is None and plugin_loaded(app.pid, "libqwayland"))

        def url_field():
            tree = d.accessible_tree("Tapstash") or ()
            fields = [n for n in tree if n["role"] == "text" and n["name"] == "URL"]
            return fields[0]["node"] if fields else None

        field = poll("the main window to publish its URL field", url_field)
        try:
            poll(f"the URL field to hold the copied URL under {how}",
                 lambda: d.accessible_text(field) == url, timeout=5)
        except Failure:
            raise Failure(f"under {how} the URL field holds {d.accessible_text(field)!r}, "
                          f"not the copied {url!r}") from None
        d.screenshot(how.split()[0].split("=")[0].lower())
        desktop.stop(app)
        os.remove(ini_path(d))


def add_twice(d, path):
    """Two adds to the file through the program: the first URL from the
    clipboard, the second typed into the field."""
    write_ini(d, {"BookMarksFile": path, "ReadClipBoard": "Yes", "BackupAction": "Never"})
    d.set_clipboard(URL2)
    d.start_program()
    win = wait_main(d)
    for url, desc in ((None, DESC2), (URL3, DESC3)):
        before = open(path, "rb").read()
        if url is not None:
            d.key("shift+Tab", "ctrl+a")
            d.type(url)
            d.key("Tab")
        d.key("ctrl+a")
        d.type(desc)
        d.key("Return")
        poll(f"the add of {desc!r} to reach {os.path.basename(path)}",
             lambda: open(path, "rb").read() != before)
    quit_with_esc(d, win)


def refused_add(d, path):
    """One add to a file the program refuses: its message, and the file as it was."""
    before = open(path, "rb").read()
    write_ini(d, {"BookMarksFile": path, "ReadClipBoard": "Yes", "BackupAction": "Never"})
    d.set_clipboard(URL2)
    d.start_program()
    win = wait_main(d)
    d.key("Return")
    box = d.wait_window("^tapstash$", "the message of the refused add")
    texts = poll("the message box to publish its text", lambda: d.accessible_texts("tapstash"))
    check("Invalid Bookmark File!" in texts, f"{os.path.basename(path)}: the message box "
          f"holds {texts}")
    d.key("Return")
    d.wait_gone(box, "OK to close the message")
    check(open(path, "rb").read() == before, f"{os.path.basename(path)} was changed")
    quit_with_esc(d, win)


def case_browsers_read_adds(d):
    """To each kind of bookmark file it appends to, the program adds two
    entries; then Firefox's and Chromium's own importers read all that they
    read of the file before, and the two new entries with their URLs and
    titles. A file it refuses stays as it was, and the user is told."""
    usable = [b for b in browsers.BROWSERS if not browsers.cannot_run(b)]
    skipped = [f"{b}: {browsers.cannot_run(b)}" for b in browsers.BROWSERS if b not in usable]
    if not usable:
        raise Skipped("; ".join(skipped))
    d.start_accessibility()
    folder = os.path.join(d.home, "files")
    os.makedirs(folder)
    scratch = os.path.join(d.root, "browsers")
    os.makedirs(scratch)
    paths, originals = {}, {}
    for number, (name, (data, appended)) in enumerate(endings.FILES.items()):
        paths[name] = os.path.join(folder, f"{number:02d}.html")
        with open(paths[name], "wb") as f:
            f.write(data)
        if appended:
            originals[name] = os.path.join(folder, f"{number:02d}.original.html")
            with open(originals[name], "wb") as f:
                f.write(data)

    # The browsers read the originals while the program adds to the files.
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        before = pool.submit(browsers.read_all,
                             [(b, p) for p in originals.values() for b in usable], scratch)
        problems = []
        for name, (_, appended) in endings.FILES.items():
            try:
                (add_twice if appended else refused_add)(d, paths[name])
            except Failure as e:
                problems.append(f"{name}: {e}")
                d.stop_program()
        after = browsers.read_all([(b, paths[n]) for n in originals for b in usable], scratch)
        before = before.result()

    added = [(URL2, DESC2), (URL3, DESC3)]
    for name, original in originals.items():
        # Chromium reads nothing of a file on one line: only its own adds begin lines.
        if not any(before[(b, original)] for b in usable):
            problems.append(f"{name}: no browser read a bookmark of the original")
        for b in usable:
            old, new = before[(b, original)], after[(b, paths[name])]
            if isinstance(old, browsers.NotImported) or isinstance(new, browsers.NotImported):
                problems.append(f"{name}: {b}: {old if not isinstance(new, Exception) else new}")
                continue
            rest = list(new)
            missing = [e for e in added if e not in rest]
            for e in added:
                if e in rest:
                    rest.remove(e)
            if missing or rest != old:
                lost = [e for e in old if e not in new]
                problems.append(f"{name}: {b} read {len(new)} of {len(old)} + 2; "
                                f"new entries missing: {missing}; old ones lost or changed: "
                                f"{lost}; read: {new}")
    check(not problems, "what the browsers read after the adds:\n  " + "\n  ".join(problems))
    if skipped:
        raise Skipped("; ".join(skipped))


CASES = {
    "first_run": case_first_run,
    "restore_refills": case_restore_refills,
    "cancel_dialog": case_cancel_dialog,
    "help": case_help,
    "wayland_session": case_wayland_session,
    "dialog_writes_nothing": case_dialog_writes_nothing,
    "screen_reader": case_screen_reader,
    "message_placement": case_message_placement,
    "fixed_size": case_fixed_size,
    "fixed_size_fluxbox": case_fixed_size,
    "reachable": case_reachable,
    "wayland_alone": case_wayland_alone,
    "browsers_read_adds": case_browsers_read_adds,
    "startup_notify": case_startup_notify,
    "wayland_clipboard": case_wayland_clipboard,
    "wm_undone_fluxbox": case_wm_undone,
    "wm_undone_i3": case_wm_undone,
}
# Desktop settings of the cases that need other than the defaults.
DESKTOPS = {
    "dialog_writes_nothing": {"extra_env": {"XDG_CURRENT_DESKTOP": "GNOME"}},
    "fixed_size_fluxbox": {"wm": "fluxbox"},
    "wm_undone_fluxbox": {"wm": "fluxbox"},
    "wm_undone_i3": {"wm": "i3"},
    "reachable": {"screen": (1280, 800)},
}
for _scale in ("1", "1.25", "1.5", "1.75", "2"):
    for _wm in desktop.WINDOW_MANAGERS:
        _name = f"positions_kept_{_wm}_{_scale}"
        CASES[_name] = case_positions_kept
        DESKTOPS[_name] = {"wm": _wm, "extra_env": {"QT_SCALE_FACTOR": _scale}}
for _scale in ("1", "1.5", "2"):
    CASES[f"fits_screen_{_scale}"] = (lambda s: lambda d: case_fits_screen(d, s))(_scale)
    DESKTOPS[f"fits_screen_{_scale}"] = {"screen": (1280, 800),
                                          "extra_env": {"QT_SCALE_FACTOR": _scale}}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", nargs="?", choices=sorted(CASES))
    ap.add_argument("--list", action="store_true",
                    help="print the cases, one a line, and end (CMake makes a test of each)")
    ap.add_argument("--program")
    ap.add_argument("--desktop-file")
    ap.add_argument("--shots")
    ap.add_argument("--startup-watch", help="the startup_watch program")
    ap.add_argument("--name", help="prefix for logs and screenshots")
    ap.add_argument("--wm", choices=desktop.WINDOW_MANAGERS,
                    help="run the case under this window manager instead")
    args = ap.parse_args()
    if args.list:
        print("\n".join(CASES))
        return 0
    if args.case is None or args.program is None:
        ap.error("a case and --program are needed (or --list)")
    missing = desktop.missing_tools()
    if missing:
        print(f"skipped: missing {' '.join(missing)}", file=sys.stderr)
        return desktop.SKIP
    if not os.access(args.program, os.X_OK):
        print(f"no program at {args.program}", file=sys.stderr)
        return 1
    global DESKTOP_FILE, STARTUP_WATCH
    STARTUP_WATCH = args.startup_watch
    DESKTOP_FILE = args.desktop_file or find_desktop_file(args.program)
    if DESKTOP_FILE is None:
        print(f"no desktop entry found for {args.program}; name it with --desktop-file",
              file=sys.stderr)
        return 1
    settings = dict(DESKTOPS.get(args.case, {}))
    if args.wm:
        settings["wm"] = args.wm
    if shutil.which(settings.get("wm", "openbox")) is None:
        print(f"skipped: no {settings['wm']}", file=sys.stderr)
        return desktop.SKIP
    try:
        with Desktop(args.name or args.case, args.program, args.shots, **settings) as d:
            CASES[args.case](d)
    except Failure as e:
        print(f"FAIL {args.case}: {e}", file=sys.stderr)
        return 1
    except Skipped as e:
        print(f"skipped {args.case}: {e}", file=sys.stderr)
        return desktop.SKIP
    print(f"ok {args.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
