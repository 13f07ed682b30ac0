#include "platform/linux/media_body.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/runtime.h"

namespace nuvra::platform::linux_gtk {

namespace {

// ---- pieces in flight

// A piece is a read-only mapping of its part of the file. libsoup is handed
// the mapped address as the piece's bytes; the connection's stream knows the
// address and sends the file there instead. Nothing reads the mapping, so no
// page of it is ever touched (a file cut short meanwhile cannot fault the
// program), yet a reader that did would still see the file's bytes.
struct Piece {
  const std::uint8_t* end;
  std::shared_ptr<const int> fd;
  off_t offset;  // of the piece's first byte in the file
};

class Pieces {
 public:
  static Pieces& instance() {
    static auto* pieces = new Pieces;  // never destroyed: a piece may be let go at exit
    return *pieces;
  }
  void add(const std::uint8_t* data, std::size_t len, std::shared_ptr<const int> fd, off_t offset) {
    std::lock_guard lock(mu_);
    by_start_[data] = Piece{data + len, std::move(fd), offset};
  }
  void remove(const std::uint8_t* data) {
    std::lock_guard lock(mu_);
    by_start_.erase(data);
  }
  // The file and offset behind `p`, and how many bytes of the piece follow.
  bool find(const void* p, int& fd, off_t& offset, std::size_t& left) {
    const auto* at = static_cast<const std::uint8_t*>(p);
    std::lock_guard lock(mu_);
    auto it = by_start_.upper_bound(at);
    if (it == by_start_.begin()) return false;
    --it;
    if (at >= it->second.end) return false;
    fd = *it->second.fd;
    offset = it->second.offset + off_t(at - it->first);
    left = std::size_t(it->second.end - at);
    return true;
  }

 private:
  std::mutex mu_;
  std::map<const std::uint8_t*, Piece> by_start_;
};

// sendfile raises SIGPIPE on a closed peer (send() is told not to); where the
// program has not ignored it, it is held back on this thread and taken.
ssize_t send_file(int socket, int fd, off_t* offset, std::size_t count) {
  struct sigaction now {};
  if (::sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) {
    return ::sendfile(socket, fd, offset, count);
  }
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  const ssize_t n = ::sendfile(socket, fd, offset, count);
  const int saved = errno;
  if (n < 0 && saved == EPIPE) {
    const timespec zero{0, 0};
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) sigtimedwait(&pipe, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

}  // namespace

// ---- the connection's output stream

struct NuvraMediaOut {
  GOutputStream parent;
  GSocketConnection* connection;
  GOutputStream* base;
};
struct NuvraMediaOutClass {
  GOutputStreamClass parent_class;
};

namespace {

void nuvra_media_out_pollable_init(GPollableOutputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(NuvraMediaOut, nuvra_media_out, G_TYPE_OUTPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_OUTPUT_STREAM, nuvra_media_out_pollable_init))

NuvraMediaOut* media_out(gpointer p) {
  return G_TYPE_CHECK_INSTANCE_CAST(p, nuvra_media_out_get_type(), NuvraMediaOut);
}

gssize write_now(NuvraMediaOut* self, const void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  int fd = -1;
  off_t offset = 0;
  std::size_t left = 0;
  if (count > 0 && Pieces::instance().find(buffer, fd, offset, left)) {
    const int socket = g_socket_get_fd(g_socket_connection_get_socket(self->connection));
    for (;;) {
      const ssize_t n = send_file(socket, fd, &offset, std::min<std::size_t>(count, left));
      if (n > 0) return n;
      if (n == 0) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the file was cut short");
        return -1;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "the socket is full");
        return -1;
      }
      // A file system without sendfile: the mapped bytes are written.
      if (errno == EINVAL || errno == ENOSYS) break;
      g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(errno), g_strerror(errno));
      return -1;
    }
  }
  return g_pollable_output_stream_write_nonblocking(G_POLLABLE_OUTPUT_STREAM(self->base), buffer, count, cancellable,
                                                    error);
}

gssize out_write(GOutputStream* stream, const void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  NuvraMediaOut* self = media_out(stream);
  GSocket* socket = g_socket_connection_get_socket(self->connection);
  for (;;) {
    GError* e = nullptr;
    const gssize n = write_now(self, buffer, count, cancellable, &e);
    if (n >= 0 || !g_error_matches(e, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
      if (e) g_propagate_error(error, e);
      return n;
    }
    g_error_free(e);
    if (!g_socket_condition_wait(socket, G_IO_OUT, cancellable, error)) return -1;
  }
}

gboolean out_flush(GOutputStream* stream, GCancellable* cancellable, GError** error) {
  return g_output_stream_flush(media_out(stream)->base, cancellable, error);
}

gboolean out_close(GOutputStream* stream, GCancellable* cancellable, GError** error) {
  return g_io_stream_close(G_IO_STREAM(media_out(stream)->connection), cancellable, error);
}

gboolean out_can_poll(GPollableOutputStream*) { return TRUE; }

gboolean out_is_writable(GPollableOutputStream* stream) {
  return g_pollable_output_stream_is_writable(G_POLLABLE_OUTPUT_STREAM(media_out(stream)->base));
}

GSource* out_create_source(GPollableOutputStream* stream, GCancellable* cancellable) {
  GSource* base = g_pollable_output_stream_create_source(G_POLLABLE_OUTPUT_STREAM(media_out(stream)->base), nullptr);
  GSource* source = g_pollable_source_new_full(stream, base, cancellable);
  g_source_unref(base);
  return source;
}

gssize out_write_nonblocking(GPollableOutputStream* stream, const void* buffer, gsize count, GError** error) {
  return write_now(media_out(stream), buffer, count, nullptr, error);
}

void out_finalize(GObject* object) {
  NuvraMediaOut* self = media_out(object);
  g_clear_object(&self->base);
  g_clear_object(&self->connection);
  G_OBJECT_CLASS(nuvra_media_out_parent_class)->finalize(object);
}

void nuvra_media_out_class_init(NuvraMediaOutClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = out_finalize;
  GOutputStreamClass* out = G_OUTPUT_STREAM_CLASS(klass);
  out->write_fn = out_write;
  out->flush = out_flush;
  out->close_fn = out_close;
}

void nuvra_media_out_init(NuvraMediaOut* self) {
  self->connection = nullptr;
  self->base = nullptr;
}

void nuvra_media_out_pollable_init(GPollableOutputStreamInterface* iface) {
  iface->can_poll = out_can_poll;
  iface->is_writable = out_is_writable;
  iface->create_source = out_create_source;
  iface->write_nonblocking = out_write_nonblocking;
}

// ---- feeding a file's pieces to libsoup

class FileFeed : public std::enable_shared_from_this<FileFeed> {
 public:
  static constexpr std::uint64_t kPiece = 1 << 20;

  FileFeed(SoupServerMessage* msg, FileSlice slice, std::function<void(std::function<void()>)> post)
      : msg_(msg), slice_(std::move(slice)), at_(slice_.offset), post_(std::move(post)) {}

  void start() {
    soup_message_body_set_accumulate(soup_server_message_get_response_body(msg_), FALSE);
    // Lives as long as the message; the pool may hold the feed a little longer.
    g_object_set_data_full(G_OBJECT(msg_), "nuvra-file-feed", new std::shared_ptr<FileFeed>(shared_from_this()),
                           [](gpointer p) {
                             auto* box = static_cast<std::shared_ptr<FileFeed>*>(p);
                             (*box)->msg_ = nullptr;
                             delete box;
                           });
    auto ended = +[](SoupServerMessage*, gpointer self) { static_cast<FileFeed*>(self)->ended_ = true; };
    g_signal_connect(msg_, "finished", G_CALLBACK(ended), this);
    g_signal_connect(msg_, "disconnected", G_CALLBACK(ended), this);
    // After the head and after each piece libsoup takes the next piece, or
    // pauses the message when there is none yet.
    g_signal_connect(msg_, "wrote-headers", G_CALLBACK(+[](SoupServerMessage*, gpointer self) {
                       auto* f = static_cast<FileFeed*>(self);
                       if (f->queued_ == 0) f->waiting_ = true;
                     }),
                     this);
    g_signal_connect(msg_, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage*, gpointer self) {
                       auto* f = static_cast<FileFeed*>(self);
                       --f->queued_;
                       f->next();
                       if (f->queued_ == 0) f->waiting_ = true;
                     }),
                     this);
    next();
  }

 private:
  struct Map {
    void* base;
    std::size_t size;
    const std::uint8_t* data;  // the piece's first byte
  };

  static std::uint64_t page() {
    static const std::uint64_t size = std::uint64_t(::sysconf(_SC_PAGESIZE));
    return size;
  }

  // Maps the next piece and hands it over, at once when it is in the page
  // cache, else once the pool has read it in.
  void next() {
    const std::uint64_t end = slice_.offset + slice_.length;
    if (!msg_ || ended_ || at_ >= end) return;
    const std::uint64_t len = std::min(kPiece, end - at_);
    const std::uint64_t from = at_ - at_ % page();
    const std::size_t size = std::size_t(at_ - from + len);
    void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, *slice_.fd, off_t(from));
    if (base == MAP_FAILED) return cut();
    Map map{base, size, static_cast<const std::uint8_t*>(base) + (at_ - from)};
    if (resident(map)) return hand_over(map, len);
    auto self = shared_from_this();
    rt::Runtime::instance().spawn_blocking([self, map, len, at = at_] {
      const bool ok = read_in(*self->slice_.fd, at, len);
      self->post_([self, map, len, ok] {
        if (!self->msg_ || self->ended_ || !ok) {
          ::munmap(map.base, map.size);
          if (self->msg_ && !self->ended_) self->cut();
          return;
        }
        self->hand_over(map, len);
      });
    });
  }

  void hand_over(Map map, std::uint64_t len) {
    Pieces::instance().add(map.data, std::size_t(len), slice_.fd, off_t(at_));
    auto* keep = new Map(map);
    GBytes* bytes = g_bytes_new_with_free_func(
        map.data, std::size_t(len),
        [](gpointer p) {
          auto* m = static_cast<Map*>(p);
          Pieces::instance().remove(m->data);
          ::munmap(m->base, m->size);
          delete m;
        },
        keep);
    at_ += len;
    ++queued_;
    SoupMessageBody* body = soup_server_message_get_response_body(msg_);
    soup_message_body_append_bytes(body, bytes);
    g_bytes_unref(bytes);
    if (at_ >= slice_.offset + slice_.length) soup_message_body_complete(body);
    if (waiting_) {
      waiting_ = false;
      soup_server_message_unpause(msg_);
    }
  }

  static bool resident(const Map& map) {
    const std::size_t pages = (map.size + page() - 1) / page();
    std::vector<unsigned char> vec(pages);
    if (::mincore(map.base, map.size, vec.data()) != 0) return false;
    return std::all_of(vec.begin(), vec.end(), [](unsigned char v) { return (v & 1) != 0; });
  }

  // Brings the piece into the page cache; false when the file ends first.
  static bool read_in(int fd, std::uint64_t at, std::uint64_t len) {
    std::vector<std::uint8_t> buf(std::size_t(std::min<std::uint64_t>(len, 256 * 1024)));
    while (len > 0) {
      const ssize_t n = ::pread(fd, buf.data(), std::size_t(std::min<std::uint64_t>(len, buf.size())), off_t(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += std::uint64_t(n);
      len -= std::uint64_t(n);
    }
    return true;
  }

  // Ends the connection short of the announced length: the head is out.
  void cut() {
    ended_ = true;
    if (GIOStream* s = soup_server_message_steal_connection(msg_)) {
      g_io_stream_close(s, nullptr, nullptr);
      g_object_unref(s);
    }
  }

  SoupServerMessage* msg_;  // null once the message is gone
  bool ended_ = false;      // finished or disconnected: nothing more is written
  int queued_ = 0;          // pieces handed over and not yet written
  bool waiting_ = false;    // libsoup has paused the message for the next piece
  FileSlice slice_;
  std::uint64_t at_;
  std::function<void(std::function<void()>)> post_;
};

}  // namespace

GIOStream* media_connection_stream(GSocketConnection* connection) {
  auto* out = media_out(g_object_new(nuvra_media_out_get_type(), nullptr));
  out->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
  out->base = G_OUTPUT_STREAM(g_object_ref(g_io_stream_get_output_stream(G_IO_STREAM(connection))));
  GIOStream* stream =
      g_simple_io_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)), G_OUTPUT_STREAM(out));
  g_object_unref(out);
  return stream;
}

void send_file_body(SoupServerMessage* msg, FileSlice slice, std::function<void(std::function<void()>)> post) {
  std::make_shared<FileFeed>(msg, std::move(slice), std::move(post))->start();
}

}  // namespace nuvra::platform::linux_gtk
