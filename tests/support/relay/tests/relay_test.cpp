// The loopback relay as a client meets it: its ports, its scripted faults at a raw socket, its
// request log, held requests and state that survives a restart.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>

#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"

namespace tovel::test_relay {
namespace {

using testing::TempDir;

// An empty view passes, since it holds no character to object to, so the caller must settle the
// length first. Uppercase digits are refused.
bool is_lower_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "00-<32 hex>-<16 hex>-01" with neither id all zeros.
bool is_fresh_traceparent(const std::string& value) {
  // The size is tested first, so that the fixed indexes and both slices below stay in range. The
  // ids start at 3 and 36, which puts the dashes after them at 3 + 32 = 35 and 36 + 16 = 52.
  if (value.size() != 55 || !value.starts_with("00-") || value[35] != '-' || value[52] != '-') return false;
  const std::string_view trace = std::string_view(value).substr(3, 32);
  const std::string_view parent = std::string_view(value).substr(36, 16);
  return is_lower_hex(trace) && is_lower_hex(parent) && trace != std::string(32, '0') && parent != std::string(16, '0');
}

// The local addresses (hexadecimal, as the kernel lists them) of the listening TCP sockets on `port`.
std::vector<std::string> listening_addresses(std::uint16_t port, const char* table) {
  // A table that cannot be opened gives an empty list, so a kernel without IPv6 counts as having
  // no listener in its tcp6 table.
  std::ifstream in(table);
  std::string line;
  // The first line holds the column titles, not a socket.
  std::getline(in, line);
  std::vector<std::string> out;
  char want[8];
  // The kernel writes ports as four uppercase hexadecimal digits, so port 8080 is looked for as
  // "1F90". A 16-bit port never needs more than four, which fit the buffer with their closing
  // zero.
  std::snprintf(want, sizeof want, "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.rfind(':');
    // State 0A is a listening socket. Without this test, connections accepted on the same port
    // would be listed too, as they share its local port. For "0100007F:1F90" and port 8080 the
    // part before the colon, "0100007F", is kept.
    if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == want) out.push_back(local.substr(0, colon));
  }
  return out;
}

// A head and body written together arrive as one answer: no body, a small one, and one larger than
// the socket's buffers, which the reader drains while the send is under way.
TEST(TestRelay, AnAnswerWrittenHeadAndBodyTogetherArrivesWhole) {
  auto listener = listen_loopback();
  ASSERT_TRUE(listener.has_value());
  for (const std::size_t body_size : {std::size_t{0}, std::size_t{7}, std::size_t{8} << 20}) {
    SCOPED_TRACE(body_size);
    // Connecting before accepting works on one thread, because the kernel completes the handshake
    // and queues the connection on the listener.
    auto client = connect_loopback(listener->port);
    ASSERT_TRUE(client.has_value());
    auto server = accept_connection(listener->socket);
    ASSERT_TRUE(server.has_value());
    std::string body(body_size, '\0');
    // The product alone repeats after 256 bytes, so a block lost or moved by a multiple of 256
    // could go unseen. The quotient breaks that pattern: byte 253 is 119, while byte 4093, fifteen
    // periods later, is 120.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
    const std::string head = format_answer_head(200, {{"content-length", std::to_string(body.size())}});
    // The write runs on its own thread because 8 MiB does not fit the socket buffers: on this
    // thread it would block before read_answer could drain them. The lambda borrows head, body and
    // server, which are declared before the future and so outlive it.
    auto sent = std::async(std::launch::async, [&] { return server->write_all(head, body); });
    const Answer answer = read_answer(*client);
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body_complete);
    EXPECT_EQ(answer.head_bytes, head.size());
    // The bodies are compared inside EXPECT_TRUE, so a failure prints a size and not megabytes of
    // binary data.
    EXPECT_TRUE(answer.body == body) << "the body arrived changed (" << answer.body.size() << " bytes)";
  }
}

TEST(TestRelay, TwoRelaysAnswerHealthOnTheirOwnLoopbackPortsAndExitCleanly) {
  TempDir dir;
  TestRelay first(dir.path() / "first.db");
  // The optional lets the test run this relay's destructor midway through reset(). It is built in
  // place because a TestRelay cannot be copied or moved.
  std::optional<TestRelay> second(std::in_place, dir.path() / "second.db");
  std::set<std::uint16_t> ports{first.port(), first.control_port(), second->port(), second->control_port()};
  EXPECT_EQ(ports.size(), 4u);
  std::set<std::string> traces;
  for (TestRelay* relay : {&first, &*second}) {
    EXPECT_EQ(relay->url(), "http://127.0.0.1:" + std::to_string(relay->port()));
    Answer answer = exchange(relay->port(), "GET", "/health");
    ASSERT_TRUE(answer.got_status);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("tovel-relay"), "2");
    // This must be an ASSERT, as the lines below dereference the header.
    ASSERT_TRUE(answer.header("traceparent"));
    EXPECT_TRUE(is_fresh_traceparent(*answer.header("traceparent"))) << *answer.header("traceparent");
    traces.insert(*answer.header("traceparent"));
    for (std::uint16_t port : {relay->port(), relay->control_port()}) {
      EXPECT_EQ(listening_addresses(port, "/proc/net/tcp"), std::vector<std::string>{"0100007F"});
      EXPECT_TRUE(listening_addresses(port, "/proc/net/tcp6").empty());
    }
  }
  // Both values passed the format check, so this catches two relays giving out the same one.
  EXPECT_EQ(traces.size(), 2u);

  const std::uint16_t port = first.port();
  const int status = first.stop();
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first. A child
  // ended by a signal fails here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(connect_loopback(port).has_value());
  // Stopping one relay must leave the other serving.
  EXPECT_EQ(exchange(second->port(), "GET", "/health").status, 200);
  // The destructor ends the child (a status other than 0 would fail the test) and frees its ports.
  const std::uint16_t second_port = second->port();
  // Both ports are copied out before reset(), which destroys the object that holds them.
  const std::uint16_t second_control = second->control_port();
  second.reset();
  EXPECT_FALSE(connect_loopback(second_port).has_value());
  EXPECT_FALSE(connect_loopback(second_control).has_value());
}

TEST(TestRelay, ARelayThatCannotStartOrDiesEarlyFailsTheTestWithItsStandardError) {
  TempDir dir;
  try {
    // The constructor has to throw here. No destructor runs for an object whose constructor threw,
    // so the failure can reach the test only through the exception.
    TestRelay relay(dir.path());  // a folder is no database
    ADD_FAILURE() << "a relay started on a folder";
  } catch (const std::runtime_error& e) {
    // The child's standard error is expected inside the exception's text, recognised by the
    // program name that starts its message.
    EXPECT_NE(std::string(e.what()).find("tovel-test-relay: "), std::string::npos) << e.what();
  }
  // The signal goes straight to the process, not through relay.kill(), so the TestRelay does not
  // expect the death and its destructor reports it when the block ends. The macro wants exactly
  // one non-fatal failure holding this text, and keeps it from failing the outer test.
  EXPECT_NONFATAL_FAILURE(
      {
        TempDir inner;
        TestRelay relay(inner.path() / "relay.db");
        ::kill(relay.pid(), SIGKILL);
      },
      "the test relay ended badly");
}

// One row of the table below: `fault` is handed to add_fault, then `check` sends the requests that
// meet it, and `name` labels failures.
struct FaultCase {
  const char* name;
  json::Value fault;
  std::function<void(TestRelay&)> check;
};

// The cases share one relay and run in order, so a check has to use up its own fault. One left
// over for /health would answer the next case's request instead.
TEST(TestRelay, EachScriptedFaultReachesARawClientAsScripted) {
  TempDir dir;
  TestRelay relay(dir.path() / "relay.db");
  const std::uint16_t port = relay.port();
  const std::vector<FaultCase> cases = {
      {"busy with retry-after in seconds, then the handler",
       {{"path", "/health"}, {"kind", "answer"}, {"status", 429}, {"headers", {{"retry-after", "11"}}}},
       [&](TestRelay&) {
         // The first request takes the fault and the second reaches the real handler. The scripted
         // answer still carries the protocol header, because the fault does not mention "relay".
         Answer busy = exchange(port, "GET", "/health");
         EXPECT_EQ(busy.status, 429);
         EXPECT_EQ(busy.header("retry-after"), "11");
         EXPECT_EQ(busy.header("tovel-relay"), "2");
         Answer next = exchange(port, "GET", "/health");
         EXPECT_EQ(next.status, 200);
         EXPECT_EQ(next.header("retry-after"), std::nullopt);
       }},
      {"busy with retry-after as an HTTP date",
       {{"path", "/health"}, {"status", 503}, {"headers", {{"retry-after", "Sun, 06 Nov 1994 08:49:37 GMT"}}}},
       [&](TestRelay&) {
         // This fault names no "kind" and is still served as a plain answer. The date has to come
         // through unchanged, as the client is the one to interpret it.
         Answer busy = exchange(port, "GET", "/health");
         EXPECT_EQ(busy.status, 503);
         EXPECT_EQ(busy.header("retry-after"), "Sun, 06 Nov 1994 08:49:37 GMT");
       }},
      {"another protocol version",
       {{"path", "/health"}, {"status", 200}, {"relay", "+2"}},
       [&](TestRelay&) { EXPECT_EQ(exchange(port, "GET", "/health").header("tovel-relay"), "+2"); }},
      {"no protocol header, a chosen trace",
       {{"path", "/health"}, {"status", 200}, {"relay", nullptr},
        {"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}},
       [&](TestRelay&) {
         // A null "relay" leaves the header out, which differs from not giving the key at all: the
         // first case gives none and gets "2".
         Answer answer = exchange(port, "GET", "/health");
         EXPECT_EQ(answer.status, 200);
         EXPECT_EQ(answer.header("tovel-relay"), std::nullopt);
         EXPECT_EQ(answer.header("traceparent"), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
       }},
      {"a redirect",
       {{"path", "/vaults*"}, {"kind", "redirect"}, {"location", "http://127.0.0.1:9/elsewhere"}},
       [&](TestRelay&) {
         // The star at the end of the fault's path lets it match a longer path such as this one.
         Answer answer = exchange(port, "GET", "/vaults/abc/meta");
         EXPECT_EQ(answer.status, 302);
         EXPECT_EQ(answer.header("location"), "http://127.0.0.1:9/elsewhere");
       }},
      {"a body cut after 4 of 10 bytes",
       {{"path", "/health"}, {"kind", "cut"}, {"status", 200}, {"body", "0123456789"}, {"cut_after", 4}},
       [&](TestRelay&) {
         // The head still promises 10 bytes while 4 arrive, so the reader can tell that the body
         // is incomplete only from the connection ending early.
         Answer answer = exchange(port, "GET", "/health");
         EXPECT_EQ(answer.status, 200);
         EXPECT_EQ(answer.header("content-length"), "10");
         EXPECT_EQ(answer.body, "0123");
         EXPECT_FALSE(answer.body_complete);
       }},
      {"413 before a 4 MiB body is read, then the connection closed",
       {{"method", "PUT"}, {"path", "/vaults/*"}, {"kind", "early"}, {"status", 413}},
       [&](TestRelay&) {
         auto socket = connect_loopback(port);
         ASSERT_TRUE(socket);
         // The head announces 4 × 1024 × 1024 bytes but only 1024 are sent. A relay that waited
         // for the whole body would never answer, so getting the 413 at all shows that it came
         // early.
         const std::string head = format_request("PUT", "/vaults/v/pages/p/part", {{"content-length", "4194304"}}, "");
         ASSERT_TRUE(socket->write_all(head + std::string(1024, 'x')));
         Answer answer = read_answer(*socket);
         EXPECT_EQ(answer.status, 413);
         EXPECT_EQ(answer.header("connection"), "close");
         EXPECT_EQ(socket->read_to_end(), "");  // closed: no second answer follows
       }},
      {"a 200 ms stall before the head",
       {{"path", "/health"}, {"kind", "stall"}, {"stall_ms", 200}},
       [&](TestRelay&) {
         // The clock starts before the request, and only a lower bound is checked, so a slow
         // machine cannot fail this case. The steady clock is not moved by changes to the system
         // time.
         const auto start = std::chrono::steady_clock::now();
         Answer answer = exchange(port, "GET", "/health");
         EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
         EXPECT_EQ(answer.status, 200);
       }},
      {"a 70,000-byte head",
       {{"path", "/health"}, {"kind", "long_head"}, {"head_bytes", 70000}},
       [&](TestRelay&) {
         // The padding must bring the head to exactly the size asked for, and the handler's own
         // status and body must follow it.
         Answer answer = exchange(port, "GET", "/health");
         EXPECT_EQ(answer.status, 200);
         EXPECT_EQ(answer.head_bytes, 70000u);
         EXPECT_EQ(answer.body, R"({"status":"ok"})");
       }},
      {"the connection dropped with no answer",
       {{"path", "/health"}, {"kind", "drop"}},
       [&](TestRelay&) {
         Answer answer = exchange(port, "GET", "/health");
         EXPECT_FALSE(answer.got_status);
         EXPECT_EQ(exchange(port, "GET", "/health").status, 200);  // used up by the first request
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is added right before its check. A fatal assertion inside a check returns only
    // from that lambda, so the later cases still run.
    relay.add_fault(c.fault);
    c.check(relay);
  }
  // The early answer logged its request without reading the body.
  auto log = relay.log();
  // Only the early-answer case sends a PUT, so the first match is its request. The logged body is
  // empty although 1024 bytes of it were written.
  auto put = std::find_if(log.begin(), log.end(), [](const LogEntry& e) { return e.method == "PUT"; });
  ASSERT_NE(put, log.end());
  EXPECT_EQ(put->body, "");
}

TEST(TestRelay, TheLogKeepsConnectionsHeaderNamesAndBodyBytesAndNoControlRequests) {
  TempDir dir;
  TestRelay relay(dir.path() / "relay.db");
  // The length is passed because the constructor without it would stop at the zero byte after
  // "bytes".
  const std::string body("bytes\0\xff\r\n as sent", 18);
  {
    // Both requests use this one socket, so they must share a connection number. The exchange
    // after the block opens another connection and must get a different one.
    auto socket = connect_loopback(relay.port());
    ASSERT_TRUE(socket);
    ASSERT_TRUE(socket->write_all(format_request("GET", "/health?probe=1", {{"X-Mixed-Case", "v"}}, "")));
    EXPECT_EQ(read_answer(*socket).status, 200);
    ASSERT_TRUE(socket->write_all(
        format_request("POST", "/no-such-endpoint", {{"Content-Type", "application/octet-stream"}}, body)));
    EXPECT_EQ(read_answer(*socket).status, 404);
  }
  relay.rows("accounts");  // a control request between the two connections
  EXPECT_EQ(exchange(relay.port(), "GET", "/health").status, 200);

  auto log = relay.log();
  // Two requests on the socket and one exchange make three entries; the rows() call in between
  // must not add a fourth.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].target, "/health?probe=1");
  EXPECT_EQ(log[1].target, "/no-such-endpoint");
  EXPECT_EQ(log[0].connection, log[1].connection);
  EXPECT_NE(log[2].connection, log[1].connection);
  // Headers are looked up with their exact spelling. HTTP ignores case in names, so a log that
  // lowercased them would otherwise go unnoticed.
  EXPECT_NE(std::find(log[0].headers.begin(), log[0].headers.end(), Header{"X-Mixed-Case", "v"}), log[0].headers.end());
  EXPECT_NE(std::find(log[1].headers.begin(), log[1].headers.end(), Header{"Content-Type", "application/octet-stream"}),
            log[1].headers.end());
  EXPECT_EQ(log[1].body, body);
  for (const auto& e : log) EXPECT_FALSE(e.target.starts_with("/control"));
}

TEST(TestRelay, AClientThatExpectsContinueIsToldToSendItsBodyAndChunkedBodiesAreRead) {
  TempDir dir;
  TestRelay relay(dir.path() / "relay.db");
  auto socket = connect_loopback(relay.port());
  ASSERT_TRUE(socket);
  // The head goes out without its 5 bytes, as a client does when it waits for permission. The 100
  // is read as an answer of its own, and the final 404 comes on the same socket once "hello" is
  // sent.
  ASSERT_TRUE(socket->write_all(format_request("POST", "/no-such-endpoint", {{"expect", "100-continue"}, {"content-length", "5"}}, "")));
  EXPECT_EQ(read_answer(*socket).status, 100);
  ASSERT_TRUE(socket->write_all("hello"));
  EXPECT_EQ(read_answer(*socket).status, 404);
  // A chunked body on the same connection is logged as the bytes it carries.
  ASSERT_TRUE(socket->write_all(format_request("PUT", "/no/such/endpoint", {{"transfer-encoding", "chunked"}}, "") +
                                "3\r\nabc\r\nA;ext=1\r\n0123456789\r\n0\r\n\r\n"));
  EXPECT_EQ(read_answer(*socket).status, 404);
  auto log = relay.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].body, "hello");
  // Chunk sizes are hexadecimal: 3 brings "abc", A brings ten digits and its extension is dropped,
  // and 0 ends the body. The log holds those 13 bytes without the framing.
  EXPECT_EQ(log[1].body, "abc0123456789");
  EXPECT_EQ(log[1].connection, log[0].connection);
}

TEST(TestRelay, AHeldRequestWaitsForItsReleaseWhileOtherConnectionsAreServed) {
  TempDir dir;
  TestRelay relay(dir.path() / "relay.db");
  // The hold is placed before any request is sent, so it cannot miss the first one. It names the
  // bare path and still catches "/health?device=a", so the query takes no part in the match.
  const std::uint64_t hold = relay.hold("GET", "/health");
  // exchange blocks until the answer comes, so the held request needs its own thread.
  auto held = std::async(std::launch::async, [&] {
    return exchange(relay.port(), "GET", "/health?device=a");
  });
  // Waiting here fixes the order: device a is caught before device b is sent. Otherwise b might
  // take the hold and block this thread.
  EXPECT_EQ(relay.wait_held(hold), "held");
  Answer other = exchange(relay.port(), "GET", "/health?device=b");
  EXPECT_EQ(other.status, 200);
  // A zero wait only polls the future; a timeout means that the held request is still unanswered.
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The release must come before held.get(), which would otherwise wait for an answer that is
  // being held back.
  relay.release(hold);
  EXPECT_EQ(held.get().status, 200);
  auto log = relay.log();
  ASSERT_EQ(log.size(), 2u);
  // Entries stand in order of arrival, not of answering: a comes first although b was answered
  // before it.
  EXPECT_EQ(log[0].target, "/health?device=a");
  EXPECT_EQ(log[1].target, "/health?device=b");
}

TEST(TestRelay, RowsAndSideBySideSessionsSurviveARestartAndAKill) {
  TempDir dir;
  const auto db = dir.path() / "relay.db";
  // The sessions are kept outside the blocks, so that their tokens can be compared after the relay
  // that issued them is gone.
  RelaySession a, b;
  {
    TestRelay relay(db);
    EXPECT_EQ(relay.set_clock_fixed(1'800'000'000), 1'800'000'000);
    auto account = relay.create_account("one@example.com");
    EXPECT_EQ(account.account_instance.size(), 32u);
    a = relay.issue_session(account.id, 11, "laptop");
    b = relay.issue_session(account.id, 22, "desktop");
    // Access lasts 15 minutes on the relay's clock: 1,800,000,000 + 900 = 1,800,000,900. The match
    // can be exact because the clock is fixed.
    EXPECT_EQ(a.access_expires_at, 1'800'000'000 + 15 * 60);
    // An offset moves the relay's clock away from real time, and its sessions' expiries with it.
    const auto real = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
    // The offset replaces the fixed instant and counts from real time, here one day back. The 5
    // seconds allow for the time between this process reading its clock and the relay reading its
    // own.
    EXPECT_NEAR(relay.set_clock_offset(-86'400), real - 86'400, 5);
    EXPECT_NEAR(relay.issue_session(account.id, 33).access_expires_at, real - 86'400 + 15 * 60, 5);
    EXPECT_NE(a.access_token, b.access_token);
    EXPECT_EQ(relay.update_rows("accounts", {{"id", account.id}}, {{"suspended", 1}, {"suspension_sentence", "paused"}}),
              1);
  }
  {
    // The first relay's destructor has run by now, so this one opens the file after an orderly
    // exit.
    TestRelay relay(db);
    auto accounts = relay.rows("accounts");
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0]["email"], "one@example.com");
    EXPECT_EQ(accounts[0]["suspension_sentence"], "paused");
    auto devices = relay.rows("devices");
    // The three issue_session calls left one device each, listed in the order of issue, so index 1
    // is the "desktop" of actor 22.
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[1]["label"], "desktop");
    auto sessions = relay.rows("sessions");
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[0]["actor"], 11);
    EXPECT_EQ(sessions[0]["access_token"], a.access_token);
    EXPECT_EQ(sessions[1]["actor"], 22);

    // Each request is logged with the device of the session it carried.
    exchange(relay.port(), "GET", "/health", {{"authorization", "Bearer " + b.access_token}});
    exchange(relay.port(), "GET", "/health", {{"authorization", "Bearer " + a.access_token}});
    exchange(relay.port(), "GET", "/health");
    exchange(relay.port(), "GET", "/health", {{"authorization", "Bearer unknown"}});
    auto log = relay.log();
    // The rows outlived the restart but the request log did not: it holds only the four requests
    // sent to this process.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].actor, 22u);
    EXPECT_EQ(log[1].actor, 11u);
    EXPECT_EQ(log[2].actor, std::nullopt);
    // A token the relay does not know is logged like a missing one, with no actor, and the request
    // is still recorded.
    EXPECT_EQ(log[3].actor, std::nullopt);
    relay.kill();
  }
  TestRelay relay(db);
  // The relay before this one was killed without a chance to finish, and the sessions must still
  // be in the file.
  EXPECT_EQ(relay.rows("sessions").size(), 3u);
  EXPECT_EQ(exchange(relay.port(), "GET", "/health").status, 200);
}

TEST(TestRelay, AKilledRelayStartsAgainOnItsFileAndPortWhileABadPortIsRefused) {
  TempDir dir;
  const auto db = dir.path() / "relay.db";
  std::uint16_t port = 0;
  {
    TestRelay relay(db);
    port = relay.port();
    relay.create_account("kept@example.com");
    // A connection left open when the relay dies leaves the port's address in use for a while.
    EXPECT_EQ(exchange(relay.port(), "GET", "/health").status, 200);
    relay.kill();
  }
  // The killed relay's connection can linger in the kernel, and a plain bind on Linux then fails
  // with "address in use". The new relay has to take the port all the same.
  TestRelay again(db, port);
  EXPECT_EQ(again.port(), port);
  EXPECT_EQ(exchange(port, "GET", "/health").status, 200);
  ASSERT_EQ(again.rows("accounts").size(), 1u);
  EXPECT_EQ(again.rows("accounts")[0]["email"], "kept@example.com");

  // A port the relay cannot take is a usage error, never a relay on some other port.
  for (const std::string bad : {"0", "65536", "80x", "", "-1"}) {
    // The program is started directly because TestRelay takes its port as a 16-bit number and
    // could not pass on text such as "65536", one past the largest port, or "80x".
    ChildProcess child({test_relay_program().string(), "--db", (dir.path() / "other.db").string(), "--port", bad});
    // A relay that started in spite of the bad port would keep running. The wait would then give
    // no status, and the ASSERT ends the test.
    const auto status = child.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status) << bad;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << bad << ": " << *status;
    EXPECT_NE(child.standard_error().find("--port"), std::string::npos) << bad;
  }
}

TEST(TestRelay, TheControlApiRefusesTablesAndColumnsItDoesNotHave) {
  TempDir dir;
  TestRelay relay(dir.path() / "relay.db");
  EXPECT_THROW(relay.rows("schema_migrations"), std::runtime_error);
  // SQL cannot bind a column name as a parameter, so a name has to be matched against known
  // columns before it enters a statement. control() turns the refusal into the exception expected
  // here.
  EXPECT_THROW(relay.update_rows("accounts", {{"id", 1}}, {{"verified = 1; DROP TABLE accounts; --", 1}}),
               std::runtime_error);
  // An unknown kind is refused when the fault is added, so a misspelt script fails at once and not
  // at some later request.
  EXPECT_THROW(relay.add_fault({{"path", "/health"}, {"kind", "explode"}}), std::runtime_error);
}

// The program's switches: "--verify-addresses" holds a new address until it is verified (over a
// file whose setting was off), and "--print-mail" prints each code as the row stores it; without
// it nothing follows the listening line.
TEST(TestRelay, TheSwitchesHoldNewAddressesUntilVerifiedAndPrintEachMailedCode) {
  TempDir dir;
  const std::string hash(64, 'a');
  const json::Value verifier = std::vector<int>(32, 7);
  const auto post = [](TestRelay& relay, std::string_view path, const json::Value& body) {
    return exchange(relay.port(), "POST", path, {{"content-type", "application/json"}}, body.dump());
  };
  {
    TestRelay quiet(dir.path() / "relay.db");
    // The setting is written to the database file, so the relay started below on the same file
    // must have its switch override it.
    quiet.update_rows("relay_settings", {{"id", 0}}, {{"verify_new_accounts", 0}});
    EXPECT_EQ(post(quiet, "/auth/reset/request", {{"email", "nobody@example.com"}}).status, 200);
    const auto at_once =
        post(quiet, "/auth/register", {{"email", "bo@example.com"}, {"auth_hash", hash}, {"invitation", nullptr}});
    EXPECT_NE(at_once.body.find("\"pending_verification\":false"), std::string::npos) << at_once.body;
    // This account exists, so a relay with "--print-mail" would print codes for this request. That
    // gives the silence checked next its meaning.
    EXPECT_EQ(post(quiet, "/auth/reset/request", {{"email", "bo@example.com"}}).status, 200);
    EXPECT_EQ(quiet.next_output_line(std::chrono::milliseconds(300)), std::nullopt);
  }
  TestRelay relay(dir.path() / "relay.db", std::nullopt, {"--verify-addresses", "--print-mail"});
  // The table is read afresh on each call, so a code can be compared before and after it changes.
  // The search goes by address because the file also holds the account registered above.
  const auto row = [&](std::string_view column) {
    for (const auto& account : relay.rows("accounts")) {
      if (account["email"] == "ann@example.com") return account[std::string(column)].get<std::string>();
    }
    return std::string("(no account)");
  };
  // A call takes one line off the output, so it has to be made once for each mail, in the order
  // the mails are sent.
  const auto mailed = [&] { return relay.next_output_line(std::chrono::seconds(10)).value_or("(no line)"); };

  const auto registered = post(relay, "/auth/register",
                               {{"email", "ann@example.com"}, {"auth_hash", hash}, {"invitation", nullptr}});
  EXPECT_NE(registered.body.find("\"pending_verification\":true"), std::string::npos) << registered.body;
  EXPECT_EQ(mailed(), "mail ann@example.com verify " + row("verify_code"));
  const json::Value sign_in = {{"email", "ann@example.com"}, {"auth_hash", hash}, {"account_verifier", verifier}};
  const auto held = post(relay, "/auth/login", sign_in);
  // The same sign_in body succeeds after verification, so the refusal here is due to the
  // unverified address and not to the credentials.
  EXPECT_EQ(held.status, 403);
  EXPECT_NE(held.body.find("address_unverified"), std::string::npos) << held.body;

  // The old code is saved before a new one is requested, to show that the request replaces it.
  const std::string first = row("verify_code");
  EXPECT_EQ(post(relay, "/auth/request-verification", {{"email", "ann@example.com"}}).status, 200);
  EXPECT_NE(row("verify_code"), first);
  EXPECT_EQ(mailed(), "mail ann@example.com verify " + row("verify_code"));
  // The code is read after the second request, so this is the current one.
  const json::Value verification = {{"email", "ann@example.com"}, {"token", row("verify_code")}, {"auth_hash", hash}};
  EXPECT_EQ(post(relay, "/auth/verify", verification).status, 200);
  EXPECT_EQ(post(relay, "/auth/login", sign_in).status, 200);

  EXPECT_EQ(post(relay, "/auth/reset/request", {{"email", "ann@example.com"}}).status, 200);
  EXPECT_EQ(mailed(), "mail ann@example.com reset " + row("reset_code"));
  // One reset request mails two codes, the reset code first and then the one that cancels it.
  EXPECT_EQ(mailed(), "mail ann@example.com cancel " + row("cancel_code"));
  // An address with no account is answered alike and mailed nothing.
  EXPECT_EQ(post(relay, "/auth/reset/request", {{"email", "nobody@example.com"}}).status, 200);
  // Silence here also shows that the earlier steps printed no line beyond those already read.
  EXPECT_EQ(relay.next_output_line(std::chrono::milliseconds(300)), std::nullopt);
}

}  // namespace
}  // namespace tovel::test_relay
