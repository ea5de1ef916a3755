// The chat store over 10,000 chats of 20 messages: list_chats, read_chat, read_history_page,
// append_exchange, and a 1 MiB reply rewritten in 64 growing steps as streaming does. Each is
// timed against its baseline in the same run: the same statements stepped directly on the
// file through a connection of its own, and, for the rewrite, the same bytes written and
// fsynced to a plain file at every step. Store and baseline rounds alternate; prints the
// median of each and the ratio.
//
//   chat_store_bench [FOLDER]   (a temporary folder by default; removed at the end)
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/chat/store/chats.hpp"
#include "korvel/chat/store/messages.hpp"
#include "korvel/chat/store/meta.hpp"

namespace fs = std::filesystem;
using namespace korvel::chat::store;

namespace {

// Fills a database through SQL on a second connection, then hands pairs of closures, one calling
// the store and one stepping plain SQL or writing a file, to a timer that returns both medians for
// the report. The order matters: the store is opened first, the connection row is saved before the
// chats that refer to it, and the read timings come before the append and rewrite timings, which
// add messages to the same chat. Failed checks end the process, so the report lines print only
// after the checks before them have passed.
constexpr int kChats = 10000;
constexpr int kMessagesPerChat = 20;

struct Medians {
  double store_ms;
  double base_ms;
};

double elapsed_ms(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Store and baseline rounds alternate, so a change of the machine's load meets both alike.
Medians median_ms(int rounds, const std::function<void()>& store_work,
                  const std::function<void()>& base_work) {
  // Sorting and taking index size/2 gives the middle value for an odd count: index 7 of 15 rounds,
  // index 3 of 7. At least one round is required, since an empty vector has no element 0.
  std::vector<double> store_times;
  std::vector<double> base_times;
  for (int i = 0; i < rounds; ++i) {
    store_times.push_back(elapsed_ms(store_work));
    base_times.push_back(elapsed_ms(base_work));
  }
  std::sort(store_times.begin(), store_times.end());
  std::sort(base_times.begin(), base_times.end());
  return {store_times[store_times.size() / 2], base_times[base_times.size() / 2]};
}

// What the process has written so far: bytes and write calls (/proc/self/io), and its
// processor time (user and system).
struct Written {
  // Bytes handed to write calls, whether or not they have reached the disk. The counters cover the
  // whole process, so work of other threads during a measurement counts too.
  long long bytes = 0;
  long long calls = 0;
  double cpu_ms = 0;
};

Written written_so_far() {
  Written out;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Seconds and microseconds are both brought to milliseconds: 1 s and 250000 us make 1250 ms.
  out.cpu_ms = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
  if (FILE* io = std::fopen("/proc/self/io", "r")) {
    char key[32];
    long long value = 0;
    // The width of 31 leaves room for the terminating zero in key. The loop stops at the first
    // pair that does not parse, which includes the end of the file; if the file cannot be opened,
    // both counters stay 0.
    while (std::fscanf(io, "%31s %lld", key, &value) == 2) {
      if (std::string_view(key) == "wchar:") out.bytes = value;
      if (std::string_view(key) == "syscw:") out.calls = value;
    }
    std::fclose(io);
  }
  return out;
}

// The bytes and write calls of one run of `work`.
Written writes_of(const std::function<void()>& work) {
  const Written before = written_so_far();
  work();
  const Written after = written_so_far();
  return {after.bytes - before.bytes, after.calls - before.calls, after.cpu_ms - before.cpu_ms};
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "chat_store_bench: %s failed\n", what);
    std::exit(1);
  }
}

// Accepts several statements in one string and discards any rows. The SQL text itself serves as
// the failure message.
void exec(sqlite3* db, const std::string& sql) {
  check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, sql.c_str());
}

// Steps `sql` with text parameters to its end, reading every column of every row.
void step_all(sqlite3* db, const char* sql, const std::vector<std::string>& values) {
  sqlite3_stmt* statement = nullptr;
  // The statement is prepared anew on each call, so parsing and planning are part of the
  // baseline's time.
  check(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK, sql);
  // SQLite numbers parameters from 1, hence i + 1.
  for (std::size_t i = 0; i < values.size(); ++i)
    sqlite3_bind_text(statement, static_cast<int>(i + 1), values[i].data(),
                      static_cast<int>(values[i].size()), SQLITE_TRANSIENT);
  // Volatile keeps the compiler from dropping the sum, whose value is not otherwise used.
  volatile std::size_t bytes = 0;
  while (sqlite3_step(statement) == SQLITE_ROW)
    for (int c = 0; c < sqlite3_column_count(statement); ++c)
      bytes = bytes + static_cast<std::size_t>(sqlite3_column_bytes(statement, c));
  sqlite3_finalize(statement);
}

// Has no WHERE or LIMIT, so each run visits all the chats and probes each for a message still in
// progress. The baselines for read_chat and read_history_page step it as well.
constexpr const char* kList =
    "SELECT c.id,c.title,c.model,c.connection_id,n.url,c.pinned,c.updated_at,"
    "EXISTS(SELECT 1 FROM messages m WHERE m.chat_id=c.id AND m.status IN "
    "('counting','waiting','responding')) FROM chats c JOIN connections n ON "
    "n.id=c.connection_id ORDER BY c.pinned DESC,c.updated_at DESC";

// The ratio is store over baseline, so 2.6 ms against 2.0 ms prints 1.30. The target is only
// printed beside it and does not change the exit status.
void report(const char* name, Medians m, double target) {
  std::printf("%-22s store %9.3f ms  baseline %9.3f ms  ratio %.2f (target %.1f)\n", name,
              m.store_ms, m.base_ms, m.store_ms / m.base_ms, target);
}

}  // namespace

int main(int argc, char** argv) {
  const bool own = argc < 2;
  // The process id in the name keeps runs at the same time in separate folders.
  fs::path folder =
      own ? fs::temp_directory_path() / ("chat-store-bench-" + std::to_string(::getpid()))
          : fs::path(argv[1]);
  fs::create_directories(folder);
  const fs::path data = folder / "data";
  // Must come before the direct connection, which is opened without the create flag and so needs
  // the database file to exist.
  auto store = open_store(data);
  check(store.has_value(), "open_store");
  ChatStore& s = **store;
  check(store_connection_settings(s, Preferences{},
                                  Connection{"conn", "http://127.0.0.1:1", false, true})
            .has_value(),
        "store_connection_settings");

  sqlite3* direct = nullptr;
  check(sqlite3_open_v2((data / "history.sqlite3").c_str(), &direct, SQLITE_OPEN_READWRITE,
                        nullptr) == SQLITE_OK,
        "open");
  // Both settings belong to a connection, so this one needs its own. Foreign keys are enforced
  // from here on.
  exec(direct, "PRAGMA foreign_keys=ON;PRAGMA synchronous=FULL;");
  std::printf("seeding %d chats of %d messages...\n", kChats, kMessagesPerChat);
  // One transaction spares a commit per row. Chats are numbered 1 to 10000 and messages 0 to
  // 199999; message i goes to chat i/20+1, so 0 to 19 fall to chat 1 and 199999 to chat 10000.
  // Even numbers are the user's, odd the assistant's. Each text is 400 letters, from 200 zero
  // bytes written as hex, and the completed status leaves no chat busy.
  exec(direct,
       "BEGIN;"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
           std::to_string(kChats) +
           ") INSERT INTO chats(id,title,model,connection_id,updated_at) SELECT "
           "printf('%08d-0000-4000-8000-000000000000',i),'chat '||i,'model','conn',1700000000000+i "
           "FROM n;"
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<" +
           std::to_string(kChats * kMessagesPerChat - 1) +
           ") INSERT INTO messages(id,chat_id,role,text,model,status,created_at) SELECT "
           "lower(hex(randomblob(16))),printf('%08d-0000-4000-8000-000000000000',i/" +
           std::to_string(kMessagesPerChat) +
           "+1),CASE i%2 WHEN 0 THEN 'user' ELSE 'assistant' END,"
           "substr(replace(hex(zeroblob(200)),'0','w'),1,400),'model','completed',i FROM n;"
           "COMMIT;");
  // Chat 5000, spelled as the seeding printf spells it; it holds messages 99980 to 99999, from the
  // middle of the table.
  const std::string chat = "00005000-0000-4000-8000-000000000000";

  const Medians list = median_ms(
      15, [&] { check(list_chats(s).has_value(), "list"); }, [&] { step_all(direct, kList, {}); });

  const Medians read = median_ms(
      15, [&] { check(read_chat(s, chat).has_value(), "read"); },
      [&] {
        step_all(direct, kList, {});
        step_all(direct, "SELECT draft FROM chats WHERE id=?", {chat});
      });

  const Medians page = median_ms(
      15, [&] { check(read_history_page(s, chat, std::nullopt).has_value(), "page"); },
      [&] {
        // The bound is the largest signed 64-bit value, so this takes the newest page. With 20
        // messages in the chat, the limit of 100 does not cut it.
        step_all(
            direct,
            "SELECT id,chat_id,role,text,model,status,error,input_tokens,created_at,rowid FROM "
            "messages WHERE chat_id=? AND rowid<9223372036854775807 ORDER BY rowid DESC LIMIT 100",
            {chat});
        // One attachment lookup per message. No attachments are seeded and no seeded message has
        // the id x, so this costs the lookups alone and yields no rows.
        for (int i = 0; i < kMessagesPerChat; ++i)
          step_all(
              direct,
              "SELECT a.id,a.name,a.bytes,a.mime,a.kind FROM attachment_refs r JOIN attachments a "
              "ON r.file_id=a.id WHERE r.chat_id=? AND r.message_id IS ? ORDER BY r.rowid",
              {chat, "x"});
        step_all(direct, "SELECT EXISTS(SELECT 1 FROM messages WHERE chat_id=? AND rowid<1)",
                 {chat});
        step_all(direct, kList, {});
        step_all(direct, "SELECT draft FROM chats WHERE id=?", {chat});
        step_all(
            direct,
            "SELECT a.id,a.name,a.bytes,a.mime,a.kind FROM attachment_refs r JOIN attachments a "
            "ON r.file_id=a.id WHERE r.chat_id=? AND r.message_id IS NULL ORDER BY r.rowid",
            {chat});
      });

  // Each turn's placeholder is marked completed afterwards, so the chat is never busy.
  const Medians append = median_ms(
      15,
      [&] {
        check(append_exchange(s, chat, "a question of a few words", "model").has_value(), "append");
        // This update is timed on both sides, so its cost is in both medians.
        exec(direct, "UPDATE messages SET status='completed' WHERE status='counting'");
      },
      [&] {
        // A deferred transaction takes no write lock until the first insert, yet the busy check
        // and the writes commit as one unit.
        exec(direct, "BEGIN DEFERRED");
        step_all(direct,
                 "SELECT 1 FROM messages WHERE chat_id=? AND status IN "
                 "('counting','waiting','responding') LIMIT 1",
                 {chat});
        step_all(direct,
                 "INSERT INTO messages(id,chat_id,role,text,model,status,created_at) "
                 "VALUES(lower(hex(randomblob(16))),?,'user','a question of a few words','model',"
                 "'completed',1)",
                 {chat});
        step_all(direct,
                 "UPDATE attachment_refs SET message_id='x' WHERE chat_id=? AND message_id IS NULL",
                 {chat});
        step_all(direct,
                 "INSERT INTO messages(id,chat_id,role,text,model,status,created_at) "
                 "VALUES(lower(hex(randomblob(16))),?,'assistant','','model','counting',2)",
                 {chat});
        // The seeded titles are not empty, so the CASE keeps them.
        step_all(direct,
                 "UPDATE chats SET draft='',updated_at=1,title=CASE WHEN title='' AND "
                 "manual_title=0 THEN 'x' ELSE title END WHERE id=?",
                 {chat});
        exec(direct, "COMMIT");
        exec(direct, "UPDATE messages SET status='completed' WHERE status='counting'");
      });

  // A 1 MiB reply in 64 steps; each step rewrites the whole text, durably.
  const int steps = 64;
  // 16384 bytes per step. Step k writes k times that, so one pass writes 16 KiB * (1 + 2 + ... +
  // 64) = 32.5 MiB for a text that ends at 1 MiB.
  const std::size_t step_bytes = 1024 * 1024 / steps;
  auto placeholder = append_exchange(s, chat, "write a long answer", "model");
  check(placeholder.has_value(), "placeholder");
  const fs::path plain = folder / "plain";
  const auto rewrite_store = [&] {
    // A fresh copy starts each round from the placeholder's text, not from the full reply the
    // previous round left. The same message row is updated every time.
    ChatMessage message = *placeholder;
    message.status = "responding";
    for (int i = 0; i < steps; ++i) {
      message.text.append(step_bytes, static_cast<char>('a' + i % 26));
      check(update_assistant_message(s, message).has_value(), "rewrite");
    }
  };
  const auto rewrite_base = [&] {
    std::string text;
    // Truncating makes each round begin with an empty file, as the text does.
    const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0, "plain file");
    for (int i = 0; i < steps; ++i) {
      text.append(step_bytes, static_cast<char>('a' + i % 26));
      // Offset 0 writes the whole text over the old one. A short write counts as failure, and the
      // fsync belongs to every step, not just the last.
      check(::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
                ::fsync(fd) == 0,
            "plain write");
    }
    ::close(fd);
  };
  const Medians rewrite = median_ms(7, rewrite_store, rewrite_base);
  // Counted in one further pass of each side after the timed rounds, so reading the counters adds
  // nothing to the medians.
  const Written store_writes = writes_of(rewrite_store);
  const Written base_writes = writes_of(rewrite_base);

  report("list_chats", list, 1.3);
  report("read_chat", read, 1.3);
  report("read_history_page", page, 1.3);
  report("append_exchange", append, 1.3);
  report("1 MiB reply rewrite", rewrite, 1.2);
  std::printf(
      "  one rewrite: store wrote %.1f MiB in %lld calls with %.1f ms of processor time, "
      "baseline %.1f MiB in %lld with %.1f ms\n",
      static_cast<double>(store_writes.bytes) / (1024 * 1024), store_writes.calls,
      store_writes.cpu_ms, static_cast<double>(base_writes.bytes) / (1024 * 1024),
      base_writes.calls, base_writes.cpu_ms);

  // Both handles on the database are let go before the folder is removed; the reference s must not
  // be used after the reset. A folder given as an argument is kept.
  sqlite3_close(direct);
  store->reset();
  if (own) fs::remove_all(folder);
  return 0;
}
