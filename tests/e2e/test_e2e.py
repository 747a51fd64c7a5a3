#!/usr/bin/env python3
"""End-to-end runs of the real program on a real X display, driven as a user
drives it: keys from xdotool, a clipboard set by xclip from outside.

Usage: test_e2e.py CASE --program PATH [--shots DIR]
Each case starts its own desktop, so cases can run side by side.
"""

import argparse
import configparser
import os
import re
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402
from desktop import Desktop, Failure, poll  # noqa: E402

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

ICONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "icons")

INI_KEYS = ("BookMarksFile", "WinX", "WinY", "ReadClipBoard", "StartMinimised",
            "ClearAfterAdd", "ActionAfterAdd", "BackupAction")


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
    os.makedirs(os.path.dirname(ini_path(d)))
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
    want = {"BookMarksFile": path, "WinX": "0", "WinY": "0", "ReadClipBoard": "Yes",
            "StartMinimised": "No", "ClearAfterAdd": "No", "ActionAfterAdd": "None",
            "BackupAction": "Always"}
    check(ini == want, f"stored settings:\n got  {ini}\n want {want}")


def case_restore_refills(d):
    """Stored settings: no dialog, the window opens where it was; minimise and
    restore take the newly copied URL; Backup Once copies only the first time;
    Esc stores the same position and options back."""
    path = make_bookmarks(d)
    stored = {"BookMarksFile": path, "WinX": "1500", "WinY": "750", "ReadClipBoard": "Yes",
              "StartMinimised": "No", "ClearAfterAdd": "No", "ActionAfterAdd": "None",
              "BackupAction": "Once"}
    write_ini(d, stored)
    d.set_clipboard(URL1)
    d.start_program()
    win = wait_main(d)
    check(not d.visible(DIALOG), "the locate dialog came up for a stored file")
    g = d.geometry(win)
    check((g["x"] - g["frame_left"], g["y"] - g["frame_top"]) == (100, 50),
          f"window frame at {g['x'] - g['frame_left']},{g['y'] - g['frame_top']}, "
          "not at the stored 1500,750 twips")
    first = add_and_check(d, FIXTURE, URL1, DESC1, path)

    d.x("xdotool", "windowminimize", "--sync", str(win), check=True)
    poll("the window to be minimised", lambda: d.wm_state(win) == "Iconic")
    d.set_clipboard(URL2)
    d.x("xdotool", "windowactivate", "--sync", str(win), check=True)
    poll("the window to be restored", lambda: d.wm_state(win) == "Normal")
    d.wait_active(win)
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

    quit_with_esc(d, win)


CASES = {
    "first_run": case_first_run,
    "restore_refills": case_restore_refills,
    "cancel_dialog": case_cancel_dialog,
    "help": case_help,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=sorted(CASES))
    ap.add_argument("--program", required=True)
    ap.add_argument("--shots")
    ap.add_argument("--name", help="prefix for logs and screenshots")
    args = ap.parse_args()
    missing = desktop.missing_tools()
    if missing:
        print(f"skipped: missing {' '.join(missing)}", file=sys.stderr)
        return desktop.SKIP
    if not os.access(args.program, os.X_OK):
        print(f"no program at {args.program}", file=sys.stderr)
        return 1
    try:
        with Desktop(args.name or args.case, args.program, args.shots) as d:
            CASES[args.case](d)
    except Failure as e:
        print(f"FAIL {args.case}: {e}", file=sys.stderr)
        return 1
    print(f"ok {args.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
