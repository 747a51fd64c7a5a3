// startup_watch: prints every startup-notification message sent on the X
// display's root window, one a line, as launchers receive them. Prints
// "ready" once it listens; ends when the display goes or stdin closes.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Interns the name, creating the atom if no client has used it yet, so watching can begin before
// any sender. A failed request gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* connection, std::string_view name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr);
    const xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return found;
}

} // namespace

int main()
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    // xcb_connect never returns null; a failure shows only in the connection's error state.
    if (xcb_connection_has_error(connection) != 0) {
        std::fprintf(stderr, "startup_watch: cannot open the display\n");
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const xcb_atom_t begin = atom(connection, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = atom(connection, "_NET_STARTUP_INFO");
    // Senders address the root window with PropertyChangeMask.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    // xcb buffers requests, so the event selection must be flushed out before "ready" tells the
    // reader that messages will be seen.
    xcb_flush(connection);
    std::printf("ready\n");
    // Output to a pipe is block-buffered, and without the flush the reader would wait for a line
    // still held here.
    std::fflush(stdout);

    // One message so far per sending window.
    std::string message;
    pollfd fds[2] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        xcb_generic_event_t* event = nullptr;
        // Drain the queue before sleeping: xcb may have read events off the socket while waiting
        // for the atom replies, and poll() would not report those.
        while ((event = xcb_poll_for_event(connection)) != nullptr) {
            // The top bit marks events sent by another client, as these messages are, so it is
            // masked off before comparing.
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* client = reinterpret_cast<xcb_client_message_event_t*>(event);
                if (client->format == 8 && (client->type == begin || client->type == more)) {
                    if (client->type == begin) {
                        message.clear();
                    }
                    const char* data = reinterpret_cast<const char*>(client->data.data8);
                    // Each event carries 20 bytes, and a chunk holding a NUL ends the message. A
                    // text of 45 bytes comes as 20, 20 and 5; one of 40 needs a third chunk that
                    // starts with the NUL, of length 0.
                    const std::size_t length = strnlen(data, 20);
                    message.append(data, length);
                    if (length < 20) {
                        std::printf("%s\n", message.c_str());
                        std::fflush(stdout);
                        message.clear();
                    }
                }
            }
            std::free(event);
        }
        if (xcb_connection_has_error(connection) != 0) {
            return 0;
        }
        // Waits without a timeout. Input on stdin ends the program just as its closing does, and
        // so does a failed poll().
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            return 0;
        }
    }
}
