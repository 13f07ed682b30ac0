#include "platform/headless/line_writer.h"

#include <memory>
#include <system_error>

#include "runtime/secret.h"

namespace nuvra::platform::headless {

namespace {
// Deferred lines waiting above this size are written by their producer, so
// a stream faster than the reader of stdout cannot fill memory.
constexpr std::size_t kDeferredBound = 4u << 20;
// A line whose body is longer than this is written from where it lies.
constexpr std::size_t kCopiedBody = 1u << 20;
}  // namespace

LineWriter::~LineWriter() {
  drain();
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LineWriter::write(const Json& j) {
  // Written into wiping memory, as every buffer a line passes through.
  rt::WipedString line;
  nlohmann::detail::serializer<Json>(
      std::make_shared<nlohmann::detail::output_string_adapter<char, rt::WipedString>>(line), ' ',
      Json::error_handler_t::replace)
      .dump(j, false, false, 0);
  line += '\n';
  std::unique_lock lk(mu_);
  waiting_ += line;
  flush(lk);
}

void LineWriter::write_joined(std::string_view head, std::string_view body, std::string_view tail) {
  std::unique_lock lk(mu_);
  if (body.size() <= kCopiedBody) {
    waiting_.append(head).append(body).append(tail) += '\n';
    flush(lk);
    return;
  }
  // This thread becomes the writer at work: what waits goes first, then the line.
  idle_.wait(lk, [&] { return !flushing_; });
  flushing_ = true;
  rt::WipedString before;
  before.swap(waiting_);
  before += head;
  idle_.notify_all();
  lk.unlock();
  std::fwrite(before.data(), 1, before.size(), out_);
  std::fwrite(body.data(), 1, body.size(), out_);
  std::fwrite(tail.data(), 1, tail.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
  lk.lock();
  flushing_ = false;
  flush(lk);  // lines that came meanwhile
}

void LineWriter::write_deferred(std::string_view head, std::string_view message) {
  std::unique_lock lk(mu_);
  append_line(head, message);
  deferred_added(lk);
}

void LineWriter::write_deferred(std::string_view head, const ChannelBatch& batch) {
  std::unique_lock lk(mu_);
  for (std::size_t i = 0; i < batch.size(); ++i) append_line(head, batch[i]);
  deferred_added(lk);
}

void LineWriter::append_line(std::string_view head, std::string_view message) {
  waiting_ += head;
  waiting_ += message;
  waiting_ += "}\n";
}

void LineWriter::deferred_added(std::unique_lock<std::mutex>& lk) {
  if (waiting_.size() > kDeferredBound) {
    // Wait for the writer at work to take the batch, or write it here.
    idle_.wait(lk, [&] { return !flushing_ || waiting_.size() <= kDeferredBound; });
    if (!flushing_) flush(lk);
    return;
  }
  if (flushing_ || deferred_) return;  // taken with the batch at work or the one asked for
  deferred_ = true;
  if (thread_.joinable()) {
    work_.notify_one();
    return;
  }
  try {
    thread_ = std::thread([this] { deferred_loop(); });
  } catch (const std::system_error&) {
    flush(lk);  // no thread to leave it to: written here
  }
}

void LineWriter::deferred_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    work_.wait(lk, [&] { return deferred_ || stopping_; });
    if (deferred_) flush(lk);
    if (stopping_) return;
  }
}

// Group commit: whoever finds no writer at work writes everything waiting,
// batch after batch, outside the lock; lines keep the order they came in.
void LineWriter::flush(std::unique_lock<std::mutex>& lk) {
  deferred_ = false;
  if (flushing_) return;  // the writer at work takes these lines with its next batch
  flushing_ = true;
  while (!waiting_.empty()) {
    rt::WipedString batch;
    batch.swap(waiting_);
    idle_.notify_all();  // a producer held at the bound may go on
    lk.unlock();
    std::fwrite(batch.data(), 1, batch.size(), out_);
    std::fflush(out_);
    lk.lock();
  }
  flushing_ = false;
  idle_.notify_all();
}

void LineWriter::drain() {
  std::unique_lock lk(mu_);
  if (!waiting_.empty()) flush(lk);
  idle_.wait(lk, [&] { return !flushing_ && waiting_.empty(); });
}

ChannelSink message_sink(LineWriter& out, Json call_id) {
  std::string head = "{\"call\":" + call_id.dump(-1, ' ', false, Json::error_handler_t::replace) + ",\"message\":";
  return ChannelSink(
      [&out, head](ChannelMessage msg) {
        out.write_deferred(head, std::move(msg).take_text());
        return true;
      },
      [&out, head](const ChannelBatch& batch) {
        out.write_deferred(head, batch);
        return true;
      });
}

}  // namespace nuvra::platform::headless
