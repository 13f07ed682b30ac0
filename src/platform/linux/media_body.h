// How the loopback media server sends a file's bytes: from the page cache to
// the socket with sendfile(2), as a static file server does, never through
// this process's memory, with libsoup still writing the answer's head and
// keeping its count of the body.
#pragma once

#include <libsoup/soup.h>

#include <functional>

#include "platform/platform.h"

namespace nuvra::platform::linux_gtk {

// The stream libsoup reads and writes one connection through: the socket's
// own, except that a write of a file piece handed over by send_file_body()
// goes out with sendfile. Closing it closes the connection.
GIOStream* media_connection_stream(GSocketConnection* connection);

// Takes over the body of `msg`, whose Content-Length is already the slice's
// length, on a connection made by media_connection_stream(). The slice goes
// a piece at a time; a piece not all in the page cache is read in on the
// blocking pool first, so the loop never waits on the disk. A file cut short
// meanwhile ends the connection short of the announced length. `post`
// queues work on the server's loop.
void send_file_body(SoupServerMessage* msg, FileSlice slice, std::function<void(std::function<void()>)> post);

}  // namespace nuvra::platform::linux_gtk
