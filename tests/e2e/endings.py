"""Bookmark files as browsers and other programs leave them, one for each kind
of ending the program meets: those it appends to and those it refuses. Each
holds a few bookmarks and a folder, so that an import that loses one shows.
"""

# The bookmarks of every file: (URL, title); the third sits in a folder.
BOOKMARKS = (("https://alpha.example/", "Alpha"), ("https://beta.example/notes", "Beta notes"),
             ("https://gamma.example/in/folder", "Gamma in a folder"),
             ("https://delta.example/last", "Delta, the last"))

NETSCAPE_HEAD = ("<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
                 "<!-- This is an automatically generated file.\n"
                 "It will be read and overwritten.\nDo Not Edit! -->\n"
                 "<TITLE>Bookmarks</TITLE>\n<H1>Bookmarks</H1>\n\n")
FIREFOX_HEAD = ("<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
                "<!-- This is an automatically generated file. -->\n"
                '<META HTTP-EQUIV="Content-Type" CONTENT="text/html; charset=UTF-8">\n'
                "<TITLE>Bookmarks</TITLE>\n<H1>Bookmarks Menu</H1>\n\n")
PAGE_HEAD = ("<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<HTML>\n<HEAD>\n"
             '<META HTTP-EQUIV="Content-Type" CONTENT="text/html; charset=UTF-8">\n'
             "<TITLE>Bookmarks</TITLE>\n</HEAD>\n<BODY>\n<H1>Bookmarks</H1>\n")


def link(url, title, indent="    "):
    return f'{indent}<DT><A HREF="{url}" ADD_DATE="1700000000">{title}</A>\n'


def bookmark_list(close="</DL><p>"):
    """The top-level list with a folder in it, up to its closing tag, which
    is `close` with no line end after it."""
    (u1, t1), (u2, t2), (u3, t3), (u4, t4) = BOOKMARKS
    return ("<DL><p>\n" + link(u1, t1) + link(u2, t2) +
            '    <DT><H3 ADD_DATE="1700000000">Folder</H3>\n    <DL><p>\n' +
            link(u3, t3, "        ") + "    </DL><p>\n" + link(u4, t4) + close)


def folder_last_list():
    """The folder last in the list, closed on one line with the list."""
    (u1, t1), (u2, t2), (u3, t3), (u4, t4) = BOOKMARKS
    return ("<DL><p>\n" + link(u1, t1) + link(u2, t2) + link(u4, t4) +
            '    <DT><H3 ADD_DATE="1700000000">Folder</H3>\n    <DL><p>\n' +
            link(u3, t3, "        ") + "    </DL></DL>")


def safari_list():
    """No list of its own at the top: a folder, then the bookmarks list's
    own folder, which the file ends with."""
    (u1, t1), (u2, t2), (u3, t3), (u4, t4) = BOOKMARKS
    return ("<DT><H3 FOLDED>Favourites</H3>\n<DL><p>\n" + link(u1, t1) + link(u2, t2) +
            "</DL><p>\n<DT><H3 FOLDED>Reading</H3>\n<DL><p>\n" + link(u3, t3) + link(u4, t4) +
            "</DL><p>")


def crlf(text):
    return text.replace("\n", "\r\n")


def one_line(text):
    return text.replace("\n", "")


# name: (bytes, appended). The names say how the file ends.
FILES = {
    # Netscape's own: exactly the 11 closing bytes the program takes over.
    "classic closing line": ((NETSCAPE_HEAD + bookmark_list("</DL><p>\r\r\n")).encode(), True),
    "program's own tail": ((NETSCAPE_HEAD + bookmark_list("")[:-1]).encode() +
                           b"\r\r\n<DL><p>\r\r\n\x00", True),
    "LF": ((FIREFOX_HEAD + bookmark_list() + "\n").encode(), True),
    "LF, list closed without <p>": ((FIREFOX_HEAD + bookmark_list("</DL>") + "\n").encode(),
                                    True),
    "CR LF after a byte-order mark": (b"\xef\xbb\xbf" +
                                      crlf(NETSCAPE_HEAD + bookmark_list() + "\n").encode(), True),
    "lower case": ((FIREFOX_HEAD + bookmark_list("</dl><p>") + "\n").encode(), True),
    "folder and list closed on one line": ((NETSCAPE_HEAD + folder_last_list()).encode(), True),
    "</HTML> line": ((FIREFOX_HEAD + bookmark_list() + "\n</HTML>\n").encode(), True),
    "top level without a list, </HTML> line": (
        (PAGE_HEAD + safari_list() + "\n</HTML>\n").encode(), True),
    "</BODY> and </HTML> lines": ((PAGE_HEAD + bookmark_list() + "\n</BODY>\n</HTML>\n").encode(),
                                  True),
    "CR LF, </HTML> without a line end": (
        crlf(PAGE_HEAD + bookmark_list() + "\n</BODY>\n</HTML>").encode(), True),
    "<HR> line, CR LF": (crlf(NETSCAPE_HEAD + bookmark_list() + "\n<HR>\n").encode(), True),
    "the whole file on one line": (one_line(NETSCAPE_HEAD + bookmark_list()).encode(), True),
    # Closing markup only in the last 11 bytes, but the list's </DL> before them.
    "blank lines after the list": ((FIREFOX_HEAD + bookmark_list() + "\n" * 13).encode(), True),
    "NULs after the list": ((FIREFOX_HEAD + bookmark_list() + "\n").encode() + b"\0" * 16, True),
    # More closing markup than an entry and a tail take: the file is cut short.
    "long closing markup": ((PAGE_HEAD + bookmark_list() + "\n</BODY>\n" + "\n" * 60 +
                             " " * 100 + "\n</HTML>\n").encode(), True),
    # The list's </DL> as far from the end as the program looks: 256 bytes.
    "</DL> 256 bytes from the end": ((FIREFOX_HEAD + bookmark_list("</DL>") +
                                      "<p>\n" + " " * 238 + "\n</HTML>\n").encode(), True),
    # Past what it reads unless padding follows, which it looks past.
    "</DL> 257 bytes from the end": ((FIREFOX_HEAD + bookmark_list("</DL>") +
                                      "<p>\n" + " " * 240 + "\n</HTML>").encode(), False),
    "300 NULs after the list": ((FIREFOX_HEAD + bookmark_list() + "\n").encode() + b"\0" * 300,
                                True),
    "a comment after the list": ((NETSCAPE_HEAD + bookmark_list("</DL>") +
                                  "\n\n<!-- iCab, 1999 -->\n").encode(), True),
    "a script after the list": ((PAGE_HEAD + bookmark_list() +
                                 "\n<script>document.title = 'Bookmarks';</script>\n").encode(),
                                False),
    "text after the list": ((PAGE_HEAD + bookmark_list() +
                             "\n<P>Exported by a bookmark manager.</P>\n").encode(), False),
    "no </DL> at all": ((NETSCAPE_HEAD + bookmark_list("")).encode(), False),
}
