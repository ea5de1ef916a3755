/*
 * Accepts clients on a Unix socket, hands each JSON line to a handler and writes replies and
 * broadcast events back as lines. The accept loop runs on the acceptor's strand and gives each
 * client a reading coroutine on the client's own strand, where its writes are queued too. A reply
 * goes straight to the client that asked, while broadcast and close walk the set of clients under
 * a mutex. Coroutines and callbacks hold shared pointers, so server and clients outlive the work
 * pending on them. Server::open must succeed before start.
 */
#include "automation.hpp"

#include <sys/stat.h>

#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "korvel/base/json.hpp"

namespace korvel::chat::shell {
namespace {

namespace asio = boost::asio;
using base::json::JsonValue;
using Local = asio::local::stream_protocol;
using Strand = asio::strand<asio::io_context::executor_type>;

// A command request may be 16 MiB and more once written as a member.
constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(asio::io_context& io) : strand_(asio::make_strand(io)), socket_(strand_) {}

  Local::socket& socket() { return socket_; }
  const Strand& strand() const { return strand_; }

  // One line, written after those before it.
  void send(std::string line) {
    line.push_back('\n');
    // queue_ and writing_ are touched only on the strand, so send needs no lock and may be called
    // from any thread. While a write runs, the line just waits in the queue.
    asio::post(strand_, [self = shared_from_this(), line = std::move(line)]() mutable {
      self->queue_.push_back(std::move(line));
      if (!self->writing_) self->write_next();
    });
  }

  void close() {
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
  }

 private:
  void write_next() {
    writing_ = true;
    // The buffer points into the front string, which must stay in place until the handler pops it;
    // push_back on a deque does not move it.
    asio::async_write(
        socket_, asio::buffer(queue_.front()),
        asio::bind_executor(
            strand_, [self = shared_from_this()](boost::system::error_code error, std::size_t) {
              self->queue_.pop_front();
              // After a failed write the lines still waiting are dropped.
              if (error) self->queue_.clear();
              if (self->queue_.empty())
                self->writing_ = false;
              else
                self->write_next();
            }));
  }

  Strand strand_;
  Local::socket socket_;
  std::deque<std::string> queue_;
  bool writing_ = false;
};

JsonValue error_reply(const JsonValue& id, const Error& error) {
  JsonValue reply = JsonValue::object();
  reply["id"] = id;
  reply["error"] = error_to_json(error);
  return reply;
}

class Server : public Automation, public std::enable_shared_from_this<Server> {
 public:
  Server(asio::io_context& io, Handler handler)
      : io_(io), acceptor_(asio::make_strand(io)), handler_(std::move(handler)) {}

  bool open(const std::filesystem::path& path) {
    struct stat old {};
    // Only a socket is removed; lstat does not follow links. Any other file stays and makes the
    // bind fail.
    if (::lstat(path.c_str(), &old) == 0 && S_ISSOCK(old.st_mode)) ::unlink(path.c_str());
    boost::system::error_code error;
    acceptor_.open(Local(), error);
    if (!error) acceptor_.bind(Local::endpoint(path.string()), error);
    // Bound with the process's mask (connecting needs write access, which it does not give
    // others); only the user from here on.
    if (!error && ::chmod(path.c_str(), 0600) != 0) return false;
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    return !error;
  }

  void start() {
    // The loop holds the server, which lives on until close() makes the pending accept fail.
    asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached);
  }

  void broadcast(const JsonValue& event) override {
    std::string line;
    // Written once for all clients; an event that cannot be written is dropped.
    try {
      line = base::json::write_json_compact(event);
    } catch (const std::exception&) {
      return;
    }
    std::lock_guard locked(clients_lock_);
    for (const auto& client : clients_)
      client->send(line);
  }

  void close() override {
    // The acceptor is closed on its own strand, where accept_loop uses it.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
    std::lock_guard locked(clients_lock_);
    for (const auto& client : clients_)
      client->close();
    clients_.clear();
  }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<Server> self) {
    for (;;) {
      auto client = std::make_shared<Client>(self->io_);
      auto [error] = co_await self->acceptor_.async_accept(client->socket(),
                                                           asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      {
        std::lock_guard locked(self->clients_lock_);
        self->clients_.insert(client);
      }
      asio::co_spawn(client->strand(), read_lines(self, client), asio::detached);
    }
  }

  static asio::awaitable<void> read_lines(std::shared_ptr<Server> self,
                                          std::shared_ptr<Client> client) {
    std::string buffer;
    for (;;) {
      // length counts the newline, and buffer may already hold bytes of the next line behind it.
      // When {} and a newline and { arrive together, length is 3: handle gets {}, and the erase
      // leaves {. A line that outgrows kMaxLineBytes ends the reading with an error.
      auto [error, length] = co_await asio::async_read_until(
          client->socket(), asio::dynamic_buffer(buffer, kMaxLineBytes), '\n',
          asio::as_tuple(asio::use_awaitable));
      if (error) break;
      self->handle(client, std::string_view(buffer).substr(0, length - 1));
      buffer.erase(0, length);
    }
    // Replies still due hold the client themselves, so leaving the set does not cut them off.
    std::lock_guard locked(self->clients_lock_);
    self->clients_.erase(client);
  }

  void handle(const std::shared_ptr<Client>& client, std::string_view line) {
    auto request = base::json::read_json_bytes<JsonValue>(line);
    // A line that does not parse is answered with a null id.
    const JsonValue id =
        request && request->is_object() ? base::json::member_or_null(*request, "id") : JsonValue();
    const JsonValue* type = request ? base::json::find_member(*request, "type") : nullptr;
    if (!type || !type->is_string()) {
      client->send(base::json::write_json_compact(error_reply(id, Error{"INVALID_REQUEST", 0})));
      return;
    }
    // Replies may come in any order; the copied id tells the client which request each answers.
    handler_(type->get<std::string>(), *request, [client, id](Result<JsonValue> result) {
      JsonValue reply;
      if (result) {
        reply = JsonValue::object();
        reply["id"] = id;
        reply["result"] = std::move(*result);
      } else {
        reply = error_reply(id, result.error());
      }
      client->send(base::json::write_json_compact(reply));
    });
  }

  asio::io_context& io_;
  Local::acceptor acceptor_;
  Handler handler_;
  std::mutex clients_lock_;
  std::set<std::shared_ptr<Client>> clients_;
};

}  // namespace

std::shared_ptr<Automation> listen_for_automation(asio::io_context& io,
                                                  const std::filesystem::path& path,
                                                  Automation::Handler handler) {
  auto server = std::make_shared<Server>(io, std::move(handler));
  if (!server->open(path)) return nullptr;
  // Not in the constructor: shared_from_this needs the shared_ptr made above.
  server->start();
  return server;
}

}  // namespace korvel::chat::shell
