// The HTTP/2 glue of the server's listeners fed bytes as a peer would send them: frames,
// HPACK blocks, cut prefaces, floods. The first byte chooses how the input is cut into reads
// and whether the client preface goes first; the handler reads bodies whole or piece by
// piece and streams answers, so every path of a stream is reached. Nothing may crash, leak or
// leave a task running once the connection is closed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "h2_glue.hpp"

namespace {

namespace asio = boost::asio;
namespace http = korvel::base::http;
using korvel::base::http::detail::http2::Glue;
using korvel::base::http::detail::http2::GlueParts;
using korvel::base::http::detail::http2::kClientPreface;

class Chunks final : public http::StreamBody {
 public:
  asio::awaitable<std::optional<std::string>> next() override {
    if (left_ == 0) co_return std::nullopt;
    --left_;
    co_return std::string(5000, 'c');
  }

 private:
  int left_ = 3;
};

asio::awaitable<http::Response> handle(http::Request& request) {
  const auto path = request.path();
  if (path == "/pieces") {
    std::size_t total = 0;
    for (;;) {
      auto piece = co_await request.read_body_piece();
      if (!piece || !*piece) break;
      total += (*piece)->size();
    }
    co_return http::Response(http::beast_http::status::ok, std::to_string(total));
  }
  if (path == "/stream") {
    http::Response response(http::beast_http::status::ok);
    response.stream = std::make_unique<Chunks>();
    co_return response;
  }
  if (request.method() == http::beast_http::verb::post) {
    request.set_body_limit(1000);
    auto read = co_await request.read_body();
    if (!read) co_return http::Response(http::beast_http::status::payload_too_large);
    co_return http::Response(http::beast_http::status::ok, request.body());
  }
  co_return http::Response(http::beast_http::status::ok, std::string(path), "text/plain");
}

asio::awaitable<void> drive(Glue& glue, std::span<const char> input, std::size_t cut) {
  std::string out;
  auto turns = [&]() -> asio::awaitable<void> {
    // The stream tasks get their turns between reads, as on a real connection.
    for (int i = 0; i < 4; ++i)
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    out.clear();
    glue.fill_output(out, 1 << 20);
  };
  for (std::size_t at = 0; at < input.size(); at += cut) {
    if (!glue.feed(input.subspan(at, std::min(cut, input.size() - at)))) break;
    co_await turns();
  }
  glue.announce_end();
  co_await turns();
  co_await glue.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string input;
  if ((mode & 0x80) == 0) input = kClientPreface;
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = (mode & 0x7f) == 0 ? input.size() + 1 : (mode & 0x7f) * 7u;

  asio::io_context io;
  auto strand = asio::make_strand(io);
  const http::Handler handler = &handle;
  const http::ServeOptions options;
  http::BodyMemory memory(1 << 16);
  const std::optional<asio::ip::address> peer;
  {
    Glue glue(strand, GlueParts{handler, options, memory, peer, false});
    asio::co_spawn(strand, drive(glue, input, cut), asio::detached);
    io.run();
  }
  if (memory.held() != 0) __builtin_trap();
  return 0;
}
