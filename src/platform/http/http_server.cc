// The HTTP server (http_server.h) on libmicrohttpd: its one polling thread reads every request
// (the head, then the body as it comes, bounded in size and in time), hands a request read
// whole to the caller with its connection suspended, and sends the answer once the caller has
// given it and resumed the connection.

#include "platform/http/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace platform::http {

using Clock = std::chrono::steady_clock;

// One request on its connection, from the moment its target is known until its answer is sent
// or its connection ends.
struct Exchange {
  const ServerSettings* settings = nullptr;
  const Handlers* handlers = nullptr;
  const std::atomic<bool>* closing = nullptr;
  MHD_Connection* connection = nullptr;
  Clock::time_point start = Clock::now();
  RequestHead head;
  bool begun = false;       // the head has been read
  bool read = false;        // the head handler let the body be read
  bool dispatched = false;  // handed to the request handler
  std::shared_ptr<std::vector<std::uint8_t>> body = std::make_shared<std::vector<std::uint8_t>>();
  bool tooLarge = false;
  MHD_PostProcessor* form = nullptr;
  bool isForm = false;
  bool fieldSeen = false;
  bool fieldDone = false;  // a second field of the name is not taken
  bool formBroken = false;
  int status = 0;  // the status answered
  std::uint64_t bytes = 0;

  std::mutex mutex;
  std::optional<Response> answer;  // guarded by mutex
};

struct ServerState {
  ServerSettings settings;
  Handlers handlers;
  MHD_Daemon* daemon = nullptr;
  MHD_socket listening = MHD_INVALID_SOCKET;  // once no more are accepted, closed after stop
  std::atomic<bool> closing{false};           // set before connections are no longer accepted
  int port = 0;
};

namespace {

// The body's bytes, as long as they stay within the bound; beyond it nothing more is kept.
void take(Exchange* e, const char* data, std::size_t size) {
  if (e->tooLarge) return;
  if (e->body->size() + size > e->settings->maxBody) {
    e->tooLarge = true;
    std::vector<std::uint8_t>().swap(*e->body);
    return;
  }
  try {
    e->body->insert(e->body->end(), data, data + size);
  } catch (const std::bad_alloc&) {
    e->tooLarge = true;
    std::vector<std::uint8_t>().swap(*e->body);
  }
}

MHD_Result formField(void* cls, MHD_ValueKind, const char* key, const char*, const char*,
                     const char*, const char* data, std::uint64_t offset, std::size_t size) {
  auto* e = static_cast<Exchange*>(cls);
  if (!key || e->settings->formField != key) return MHD_YES;
  if (offset == 0 && e->fieldSeen) e->fieldDone = true;
  if (e->fieldDone) return MHD_YES;
  e->fieldSeen = true;
  take(e, data, size);
  return MHD_YES;
}

MHD_Result queryArgument(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* query = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  query->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

std::string peerOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "-";
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* address = info->client_addr;
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text[0] ? text : "-";
}

void readHead(Exchange* e, MHD_Connection* connection, const char* url, const char* method) {
  e->begun = true;
  e->connection = connection;
  e->head.method = method ? method : "";
  e->head.path = url ? url : "";
  if (e->head.target.empty()) e->head.target = e->head.path;
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, queryArgument, &e->head.query);
  if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                       MHD_HTTP_HEADER_CONTENT_LENGTH)) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(length, &end, 10);
    if (end != length && *end == '\0' && errno == 0) e->head.contentLength = n;
  }
  if (const char* type =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE)) {
    e->head.contentType = type;
  }
  e->head.peer = peerOf(connection);
}

MHD_Result send(Exchange* e, Response response) {
  auto* body = new std::vector<std::uint8_t>(std::move(response.body));
  MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(),
      [](void* cls) { delete static_cast<std::vector<std::uint8_t>*>(cls); }, body);
  if (!r) {
    delete body;
    return MHD_NO;
  }
  e->status = response.status;
  e->bytes = body->size();
  if (!response.contentType.empty()) {
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str());
  }
  for (const auto& [name, value] : response.headers) {
    MHD_add_response_header(r, name.c_str(), value.c_str());
  }
  if (*e->closing) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result queued =
      MHD_queue_response(e->connection, static_cast<unsigned>(response.status), r);
  MHD_destroy_response(r);
  return queued;
}

// The whole body is in: the request goes to the caller, its connection suspended until the
// answer comes.
MHD_Result dispatch(Exchange* e) {
  if (e->form) {
    if (MHD_destroy_post_processor(e->form) != MHD_YES) e->formBroken = true;
    e->form = nullptr;
  }
  Request request;
  request.head = e->head;
  request.bodyTooLarge = e->tooLarge;
  request.formWithoutField = e->isForm && (!e->fieldSeen || e->formBroken) && !e->tooLarge;
  request.body = std::move(e->body);
  e->dispatched = true;
  MHD_suspend_connection(e->connection);
  e->handlers->request(std::move(request), Responder(e));
  return MHD_YES;
}

MHD_Result access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char* upload, std::size_t* uploadSize, void** context) {
  auto* state = static_cast<ServerState*>(cls);
  auto* e = static_cast<Exchange*>(*context);
  if (!e) return MHD_NO;  // every request is given one as its target is read
  try {
    if (!e->begun) {
      readHead(e, connection, url, method);
      std::optional<Response> now = state->handlers.head(e->head);
      if (now) return send(e, std::move(*now));
      e->read = true;
      if (e->head.contentType.rfind(MHD_HTTP_POST_ENCODING_MULTIPART_FORMDATA, 0) == 0) {
        e->isForm = true;
        e->form = MHD_create_post_processor(connection, 64 * 1024, formField, e);
        if (!e->form) e->formBroken = true;
      }
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      if (Clock::now() - e->start > std::chrono::seconds(state->settings.requestSeconds)) {
        return MHD_NO;  // the body has taken too long: the connection goes
      }
      if (e->form) {
        if (MHD_post_process(e->form, upload, *uploadSize) != MHD_YES) e->formBroken = true;
      } else if (!e->isForm) {
        take(e, upload, *uploadSize);
      }
      *uploadSize = 0;
      return MHD_YES;
    }
    if (!e->dispatched) return dispatch(e);
    std::optional<Response> answer;
    {
      const std::lock_guard<std::mutex> lock(e->mutex);
      answer.swap(e->answer);
    }
    if (!answer) return MHD_YES;
    return send(e, std::move(*answer));
  } catch (const std::bad_alloc&) {
    return MHD_NO;
  }
}

// Every request gets its exchange as soon as its target is read.
void* begin(void* cls, const char* uri, MHD_Connection*) {
  auto* state = static_cast<ServerState*>(cls);
  try {
    auto* e = new Exchange;
    e->settings = &state->settings;
    e->handlers = &state->handlers;
    e->closing = &state->closing;
    e->head.target = uri ? uri : "";
    return e;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void completed(void* cls, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
  auto* state = static_cast<ServerState*>(cls);
  auto* e = static_cast<Exchange*>(*context);
  if (!e) return;
  *context = nullptr;
  if (e->form) MHD_destroy_post_processor(e->form);
  if (e->begun) {
    const double seconds = std::chrono::duration<double>(Clock::now() - e->start).count();
    state->handlers.done(e->head, e->read, e->status, e->bytes, seconds);
  }
  delete e;
}

// libmicrohttpd's own messages (a client that went away, a malformed request) say nothing the
// answers and the request log do not.
void quiet(void*, const char*, va_list) {}

// The address to listen on: `host` (a numeric address, in brackets or not, or a name) and port.
bool resolve(const std::string& host, int port, sockaddr_storage* address, socklen_t* length,
             std::string* error) {
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int status = getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (status != 0 || !found) {
    *error = "cannot listen on " + host + ": " + gai_strerror(status);
    return false;
  }
  std::memcpy(address, found->ai_addr, found->ai_addrlen);
  *length = found->ai_addrlen;
  freeaddrinfo(found);
  return true;
}

}  // namespace

void Responder::respond(Response response) {
  {
    const std::lock_guard<std::mutex> lock(exchange_->mutex);
    exchange_->answer = std::move(response);
  }
  MHD_resume_connection(exchange_->connection);
}

Server::Server() : state_(std::make_unique<ServerState>()) {}

Server::~Server() { stop(); }

bool Server::start(const ServerSettings& settings, Handlers handlers, std::string* error) {
  state_->settings = settings;
  state_->handlers = std::move(handlers);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!resolve(settings.host, settings.port, &address, &length, error)) return false;
  unsigned flags =
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  errno = 0;
  // An option and its values a line.
  // clang-format off
  state_->daemon = MHD_start_daemon(
      flags, static_cast<std::uint16_t>(settings.port), nullptr, nullptr, access, state_.get(),
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
      MHD_OPTION_URI_LOG_CALLBACK, begin, state_.get(),
      MHD_OPTION_NOTIFY_COMPLETED, completed, state_.get(),
      MHD_OPTION_CONNECTION_TIMEOUT, settings.idleSeconds,
      MHD_OPTION_CONNECTION_LIMIT, settings.maxConnections,
      MHD_OPTION_EXTERNAL_LOGGER, quiet, nullptr,
      MHD_OPTION_END);
  // clang-format on
  if (!state_->daemon) {
    const int cause = errno;
    *error = "cannot listen on " + settings.host + ":" + std::to_string(settings.port) +
             (cause != 0 ? std::string(": ") + std::strerror(cause) : std::string());
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(state_->daemon, MHD_DAEMON_INFO_BIND_PORT);
  state_->port = info ? info->port : settings.port;
  return true;
}

int Server::port() const { return state_->port; }

void Server::stopAccepting() {
  if (!state_->daemon || state_->listening != MHD_INVALID_SOCKET) return;
  state_->closing = true;
  state_->listening = MHD_quiesce_daemon(state_->daemon);
}

void Server::stop() {
  if (state_->daemon) {
    state_->closing = true;
    MHD_stop_daemon(state_->daemon);
    state_->daemon = nullptr;
  }
  if (state_->listening != MHD_INVALID_SOCKET) {
    ::close(state_->listening);
    state_->listening = MHD_INVALID_SOCKET;
  }
}

}  // namespace platform::http
