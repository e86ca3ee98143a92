// The HTTP/1.1 server the service listens with, on libmicrohttpd: one thread of its own reads
// and writes every connection (a slow or silent client costs a socket, never a thread of the
// caller's), requests are read whole with their bodies bounded in size and in time, and their
// answers are given from any thread, when they are ready.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::http {

// A request as far as its head: known before any of its body is read.
struct RequestHead {
  std::string method;
  std::string path;                                        // without the query
  std::string target;                                      // the path with the query, as sent
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in the order sent
  std::optional<std::uint64_t> contentLength;
  std::string contentType;
  std::string peer;  // the client's address
};

// A request read whole: its body, or for a multipart/form-data form the contents of its field
// `formField` (ServerSettings).
struct Request {
  RequestHead head;
  std::shared_ptr<std::vector<std::uint8_t>> body;
  bool bodyTooLarge = false;      // beyond ServerSettings::maxBody: what came of it is not kept
  bool formWithoutField = false;  // a form, without the field (or not a well-formed form)
};

struct Response {
  int status = 200;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

struct ServerSettings {
  std::string host = "127.0.0.1";  // a numeric address or a name; IPv6 in or out of brackets
  int port = 8080;                 // 0: a free port, which port() tells
  std::uint64_t maxBody = 50'000'000;
  unsigned idleSeconds = 30;      // a connection silent this long is closed
  unsigned requestSeconds = 300;  // a request's body must be in this long after its head
  unsigned maxConnections = 256;  // more are refused until some close
  std::string formField = "file";
};

class Responder;

// What the server asks of its caller. `head` runs on the server's thread as soon as a request's
// head is in: an answer given there is sent at once (the body, if any, is not read); none reads
// the body and then calls `request`, also on the server's thread, which answers through the
// responder, then or later, from any thread. `done` runs once for every request whose head came
// in, when its answer has been sent or its connection has ended without one (status 0), with
// whether `head` let its body be read.
struct Handlers {
  std::function<std::optional<Response>(const RequestHead& head)> head;
  std::function<void(Request request, Responder responder)> request;
  std::function<void(const RequestHead& head, bool read, int status, std::uint64_t bytes,
                     double seconds)>
      done;
};

struct Exchange;
struct ServerState;

// The answer to one request, given once, from any thread.
class Responder {
 public:
  explicit Responder(Exchange* exchange) : exchange_(exchange) {}
  void respond(Response response);

 private:
  Exchange* exchange_;
};

class Server {
 public:
  Server();
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts listening; false plus a one-line reason when it cannot.
  bool start(const ServerSettings& settings, Handlers handlers, std::string* error);
  // The port listened on.
  int port() const;
  // From now on no connection is accepted; those open go on, and every answer closes its
  // connection.
  void stopAccepting();
  // Closes every connection and stops; every request read must have been answered first.
  void stop();

 private:
  std::unique_ptr<ServerState> state_;
};

}  // namespace platform::http
