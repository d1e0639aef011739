/*
 * Opens a TLS WebSocket and runs it on one io_context per connection. connect_websocket does the
 * lookup, TCP connect, TLS handshake and upgrade on the caller's thread, then hands the context to
 * a detached thread that runs the reads, writes and closing. The session's methods do not touch
 * the stream directly: they post work to that thread, which is why the stream state needs no lock
 * and the mutex covers little more than the flags other threads look at. The thread ends only when
 * the reads have ended and a close has been started, so a session whose peer has gone still needs
 * close() or the loss of its last handle.
 */
#include "platform/websocket_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "base/whatwg_url.h"
#include "platform/name_lookup.h"

namespace zorvik::platform {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace {
Error ws_error(std::string message) { return tool_error_new("websocket", std::move(message)); }
}  // namespace

Result<WebSocketTarget> websocket_target(std::string_view url) {
  auto parsed = whatwg_url::parse(url);
  if (!parsed) return fail(ws_error("not a valid URL"));
  if (parsed->scheme != "wss") return fail(ws_error("the scheme is not wss"));
  if (parsed->host.empty()) return fail(ws_error("the URL has no host"));
  if (!parsed->username.empty() || !parsed->password.empty()) return fail(ws_error("the URL carries user information"));
  if (parsed->fragment) return fail(ws_error("the URL carries a fragment"));
  WebSocketTarget target;
  target.host = parsed->host;
  if (target.host.front() == '[') target.host = target.host.substr(1, target.host.size() - 2);
  target.ip_literal = parse_ip_literal(target.host).has_value();
  target.port = parsed->port.value_or(443);
  target.host_header = parsed->host + (parsed->port ? ":" + std::to_string(*parsed->port) : "");
  // A path of one empty segment becomes "/", the least an HTTP request target may be.
  for (const auto& segment : parsed->path) target.target += "/" + segment;
  if (parsed->query) target.target += "?" + *parsed->query;
  return target;
}

Result<void> check_header_value(std::string_view value) {
  // Read as unsigned, so bytes from 0x80 up pass; as signed chars they would be negative and count
  // as control characters.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return fail(ws_error("failed to parse header value"));
  }
  return {};
}

// Shared by the session handle, the I/O thread and the pending handlers, so it outlives a handle
// dropped in the middle of an operation. The context is declared first and so destroyed last,
// after the stream and timers that use it.
struct WebSocketSession::Impl {
  net::io_context io;
  ssl::context tls{ssl::context::tls_client};
  std::optional<Stream> ws;
  net::steady_timer cut_timer{io};  // a close's bounded wait for the peer's Close
  net::steady_timer late_cut{io};   // cut_after's
  beast::flat_buffer buffer;
  WebSocketEvents events;
  std::chrono::milliseconds close_wait{3000};
  // Keeps run() from returning while no operation is pending; finish_if_done drops it to let the
  // thread end.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;

  // I/O thread only.
  bool read_done = false;
  bool close_started = false;
  // While our async_close runs, neither the report of the end nor the thread's end may go ahead.
  bool close_pending = false;
  bool close_completed = false;  // our Close went out and the peer's came back
  bool reported = false;
  beast::error_code read_error;
  bool finished = false;

  // Whether writes and closes may still be posted; the thread's end and its wait.
  mutable std::mutex mutex;
  mutable std::condition_variable ended_cv;
  // Once false, post refuses: work queued on a context that no thread runs would never be called,
  // and send_text would wait on it forever.
  bool accepting = true;
  bool thread_ended = false;

  // Ends the TCP connection with no goodbye. Operations still pending then complete with an error,
  // which is how a stuck read, write or close gets its handler run.
  void cut() {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws).close();
  }

  // Once the reads have ended and a close has run its course, nothing is left to do: the
  // connection is cut and the thread may end.
  void finish_if_done() {
    // The timers are cancelled because their waits alone would keep run() going. The flag and the
    // guard change under the mutex, so a concurrent post is either queued before the guard goes,
    // and still runs, or is refused.
    if (finished || !read_done || !close_started || close_pending) return;
    finished = true;
    cut_timer.cancel();
    late_cut.cancel();
    cut();
    std::lock_guard lock(mutex);
    accepting = false;
    guard.reset();
  }

  // One read is outstanding at a time, and the next starts after the callback has returned, so
  // messages are reported in order and a slow callback holds up the whole session.
  void read_next(const std::shared_ptr<Impl>& self) {
    ws->async_read(buffer, [self](beast::error_code ec, std::size_t) { self->on_read(self, ec); });
  }

  void on_read(const std::shared_ptr<Impl>& self, beast::error_code ec) {
    if (!ec) {
      std::string data = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      // Speaks of the message just read, so it must be asked before the next read starts.
      if (ws->got_text()) {
        if (events.on_text) events.on_text(std::move(data));
      } else if (events.on_binary) {
        events.on_binary(std::move(data));
      }
      read_next(self);
      return;
    }
    read_done = true;
    read_error = ec;
    // During our own close the peer's Close may reach the close rather than this read: the
    // ending is told once both have finished.
    if (!close_pending) report_end();
    finish_if_done();
  }

  void report_end() {
    if (reported) return;
    reported = true;
    // Nothing more will be read, so the socket serves nobody: a write stuck behind a peer that
    // stopped reading fails now instead of waiting for a close.
    cut();
    // The peer's Close may have been taken by our own async_close, in which case the read can end
    // with some other error; close_completed covers that.
    if (read_error == websocket::error::closed || close_completed) {
      const auto& reason = ws->reason();
      std::optional<WebSocketClose> close;
      if (reason.code != websocket::close_code::none)
        close = WebSocketClose{static_cast<std::uint16_t>(reason.code),
                               std::string(reason.reason.data(), reason.reason.size())};
      if (events.on_close) events.on_close(std::move(close));
    } else if (read_error == net::error::eof) {
      if (events.on_end) events.on_end();
    } else if (events.on_error) {
      events.on_error(read_error.message());
    }
  }

  // Runs once. The timer is armed before the Close is sent, so a peer that does not answer, or a
  // stuck write the Close has to wait behind, is cut after `wait`; the failed operations then lead
  // to finish_if_done. When the reads have already ended no Close is sent and the session finishes
  // here.
  void start_close(const std::shared_ptr<Impl>& self, bool send_close, std::chrono::milliseconds wait) {
    if (close_started) return;
    close_started = true;
    cut_timer.expires_after(wait);
    // A cancelled wait arrives with an error and must not cut.
    cut_timer.async_wait([self](beast::error_code ec) {
      if (!ec) self->cut();
    });
    if (send_close && !read_done) {
      close_pending = true;
      ws->async_close(websocket::close_reason{}, [self](beast::error_code ec) {
        self->close_pending = false;
        self->close_completed = !ec;
        // If the read ended while the close was pending, on_read left the report to this handler;
        // otherwise on_read makes it later.
        if (self->read_done) self->report_end();
        self->finish_if_done();
      });
    }
    finish_if_done();
  }

  // The lock spans the check and the post, so the session cannot finish between them. net::post
  // never runs the work inline, so the work may take the mutex itself.
  bool post(std::function<void()> work) {
    std::lock_guard lock(mutex);
    if (!accepting) return false;
    net::post(io, std::move(work));
    return true;
  }
};

namespace {

std::string describe(const beast::error_code& ec) { return ec.message(); }

}  // namespace

std::expected<std::shared_ptr<WebSocketSession>, WebSocketConnectError> connect_websocket(const WebSocketTarget& target,
                                                                                          WebSocketOptions options,
                                                                                          WebSocketEvents events) {
  auto impl = std::make_shared<WebSocketSession::Impl>();
  impl->events = std::move(events);
  impl->close_wait = options.close_wait;
  auto timed_out = [] { return std::unexpected(WebSocketConnectError{true, "timed out"}); };

  beast::error_code ec;
  impl->tls.set_default_verify_paths(ec);
  if (ec) return std::unexpected(WebSocketConnectError{false, describe(ec)});
  impl->tls.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(impl->tls.native_handle(), TLS1_2_VERSION);
  // Made only now because an SSL object takes its settings from the context when it is created;
  // later changes to the context would not reach it.
  impl->ws.emplace(impl->io, impl->tls);
  Stream& ws = *impl->ws;

  SSL* native = ws.next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(native);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is matched against the certificate's IP entries, and no server name is sent, since
  // SNI carries DNS names only.
  if (target.ip_literal) {
    X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0);
    SSL_set_tlsext_host_name(native, target.host.c_str());
  }

  std::vector<std::string> addresses;
  if (target.ip_literal) {
    addresses.push_back(target.host);
  } else {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(options.deadline - Clock::now());
    if (left.count() <= 0) return timed_out();
    auto found = resolve_host_addresses(target.host, left);
    if (!found) {
      if (found.error() == std::errc::timed_out) return timed_out();
      return std::unexpected(WebSocketConnectError{false, found.error().message()});
    }
    addresses = std::move(*found);
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& address : addresses) {
    // An address that does not parse is skipped; the connection fails here only when none is left.
    // async_connect tries the rest in order.
    auto ip = net::ip::make_address(address, ec);
    if (!ec) endpoints.emplace_back(ip, target.port);
  }
  if (endpoints.empty()) return std::unexpected(WebSocketConnectError{false, "no address to connect to"});

  ws.read_message_max(options.max_message_bytes);
  ws.auto_fragment(false);
  // Beast's handshake and idle timeouts and its keep-alive pings are off: the TCP stream's
  // deadline bounds the connecting and cut_timer bounds the closing.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator([protocol = options.protocol](websocket::request_type& request) {
    request.set(beast::http::field::sec_websocket_protocol, protocol);
  }));

  // The whole exchange runs on this thread under the one deadline, which the TCP stream applies
  // to every step below it.
  beast::get_lowest_layer(ws).expires_at(options.deadline);
  // The handlers below capture locals by reference, which holds because run() returns only after
  // the last of them, before this function does.
  beast::error_code failure;
  const std::string host_header = target.host_header;
  const std::string request_target = target.target;
  beast::get_lowest_layer(ws).async_connect(endpoints, [&](beast::error_code connect_ec, const tcp::endpoint&) {
    if (connect_ec) {
      failure = connect_ec;
      return;
    }
    ws.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code tls_ec) {
      if (tls_ec) {
        failure = tls_ec;
        return;
      }
      ws.async_handshake(host_header, request_target, [&](beast::error_code upgrade_ec) { failure = upgrade_ec; });
    });
  });
  impl->io.run();
  // A context that ran out of work stays stopped; without the restart the I/O thread's run() would
  // return at once.
  impl->io.restart();
  if (failure) {
    if (failure == beast::error::timeout) return timed_out();
    return std::unexpected(WebSocketConnectError{false, describe(failure)});
  }
  // Otherwise the connect deadline would go on to cut the established session.
  beast::get_lowest_layer(ws).expires_never();

  // The guard and the first read are set up before the thread starts, while nothing else uses the
  // context.
  impl->guard.emplace(impl->io.get_executor());
  impl->read_next(impl);
  auto thread = start_named_thread(options.thread_name, [impl](std::stop_token) {
    impl->io.run();
    {
      std::lock_guard lock(impl->mutex);
      impl->accepting = false;
      impl->thread_ended = true;
    }
    impl->ended_cv.notify_all();
  });
  if (!thread) {
    impl->cut();
    return std::unexpected(WebSocketConnectError{false, "the session's thread could not start"});
  }
  // Nobody joins the thread; wait_ended watches thread_ended instead. The last handle may
  // therefore be dropped inside a callback, on that very thread.
  thread->detach();
  return std::make_shared<WebSocketSession>(impl);
}

WebSocketSession::~WebSocketSession() { close(); }

// Blocks until the I/O thread has written the message, so it must not be called from an event
// callback: that thread would wait for itself.
Result<void> WebSocketSession::send_text(std::string message) {
  auto done = std::make_shared<std::promise<beast::error_code>>();
  auto written = done->get_future();
  auto impl = impl_;
  // The promise and the text sit behind shared pointers because std::function needs a copyable
  // callable and the buffer must stay in place until the write completes.
  const bool posted = impl->post([impl, done, message = std::make_shared<std::string>(std::move(message))] {
    // Checked when the work runs, since a close may have been queued ahead of it.
    if (impl->close_started || impl->read_done) {
      done->set_value(websocket::error::closed);
      return;
    }
    impl->ws->text(true);
    impl->ws->async_write(net::buffer(*message),
                          [done, message](beast::error_code ec, std::size_t) { done->set_value(ec); });
  });
  if (!posted) return fail(ws_error(beast::error_code(websocket::error::closed).message()));
  const beast::error_code ec = written.get();
  if (ec) return fail(ws_error(ec.message()));
  return {};
}

// A refused post means the session is already over, so its result does not matter.
void WebSocketSession::close() {
  auto impl = impl_;
  impl->post([impl] { impl->start_close(impl, true, impl->close_wait); });
}

// A later call moves the timer, and the earlier wait then ends with an error and cuts nothing. The
// cut ends the reads, but the thread still needs close() to end.
void WebSocketSession::cut_after(std::chrono::milliseconds wait) {
  auto impl = impl_;
  impl->post([impl, wait] {
    if (impl->finished) return;
    impl->late_cut.expires_after(wait);
    impl->late_cut.async_wait([impl](beast::error_code ec) {
      if (!ec) impl->cut();
    });
  });
}

// Returns false when the deadline passes first; without a deadline it waits as long as it takes,
// which is forever if nobody closes the session.
bool WebSocketSession::wait_ended(Deadline deadline) const {
  std::unique_lock lock(impl_->mutex);
  auto ended = [&] { return impl_->thread_ended; };
  if (!deadline) {
    impl_->ended_cv.wait(lock, ended);
    return true;
  }
  return impl_->ended_cv.wait_until(lock, *deadline, ended);
}

}  // namespace zorvik::platform
