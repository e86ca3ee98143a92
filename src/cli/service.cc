// The HTTP service (service.h): the requests read on the server's thread (the page and the
// health answered there; a cut-out's options and room checked from its head, its body then
// read), the cut-outs done by the workers one request each, the answers and the request log.

#include "cli/service.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "cli/arguments.h"
#include "cli/batch_arguments.h"
#include "cutout/batch_report.h"
#include "platform/http/http_server.h"
#include "platform/system.h"

// The page GET / answers with (service_page.html, made into a source file by the build).
extern const char kServicePage[];

namespace {

namespace http = platform::http;
using Clock = std::chrono::steady_clock;

// A cut-out asked for: the request, whose answer the responder gives, and its options.
struct Job {
  http::Request request;
  http::Responder responder;
  CutoutOptions options;
};

// The running service, process-wide as the batch's pipeline is.
const ServiceConfiguration* configuration = nullptr;
std::mutex jobsMutex;
std::condition_variable jobsChanged;
std::deque<Job> jobs;     // guarded by jobsMutex
bool workersEnd = false;  // guarded by jobsMutex
// Requests let in for a cut-out (their bodies being read, waiting or being cut out) until their
// answer has gone: no more than the workers and the queue.
std::atomic<unsigned> admitted{0};
std::atomic<bool> stopping{false};
std::mutex timesMutex;
double meanSeconds = 1;  // of the recent cut-outs; guarded by timesMutex

http::Response json(int status, const std::string& body) {
  http::Response r;
  r.status = status;
  r.contentType = "application/json";
  r.body.assign(body.begin(), body.end());
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

http::Response failed(int status, const std::string& message) {
  return json(status, "{\"error\":" + jsonString(message) + "}");
}

// A request the service cannot take now: answered 503 with when to try again.
http::Response unavailable(const std::string& message, double seconds) {
  http::Response r = failed(503, message);
  r.headers.emplace_back("Retry-After",
                         std::to_string(std::max(1L, std::lround(std::ceil(seconds)))));
  return r;
}

double retryAfter() {
  const std::lock_guard<std::mutex> lock(timesMutex);
  // The waiting requests ahead share the workers.
  return meanSeconds * (1.0 + static_cast<double>(configuration->queue) /
                                  static_cast<double>(configuration->workers));
}

http::Response page() {
  http::Response r;
  r.contentType = "text/html; charset=utf-8";
  const std::string text = kServicePage;
  r.body.assign(text.begin(), text.end());
  // Nothing but what the page holds itself, and the service's own answers, may run or load.
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'none'; script-src 'unsafe-inline'; style-src "
                         "'unsafe-inline'; img-src blob: data:; connect-src 'self'; "
                         "base-uri 'none'; form-action 'none'");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

http::Response notAllowed(const char* allowed) {
  http::Response r = failed(405, "method not allowed");
  r.headers.emplace_back("Allow", allowed);
  return r;
}

std::string megabytes(std::uint64_t bytes) { return std::to_string(bytes / 1'000'000) + " MB"; }

http::Response bodyTooLarge() {
  return failed(413, kReadFailed + "the request is larger than the service takes (" +
                         megabytes(configuration->maxBodyBytes) + ")");
}

bool isGet(const http::RequestHead& head) { return head.method == "GET" || head.method == "HEAD"; }

// Takes a place among the admitted requests, when there is one.
bool admit() {
  const unsigned most = configuration->workers + configuration->queue;
  unsigned now = admitted.load();
  do {
    if (now >= most) return false;
  } while (!admitted.compare_exchange_weak(now, now + 1));
  return true;
}

std::optional<http::Response> onHead(const http::RequestHead& head) {
  if (head.path == "/") return isGet(head) ? page() : notAllowed("GET, HEAD");
  if (head.path == "/health") {
    return isGet(head) ? json(200, "{\"status\":\"ok\"}") : notAllowed("GET, HEAD");
  }
  if (head.path != "/cutout") return failed(404, "not found: " + head.path);
  if (head.method != "POST") return notAllowed("POST");
  if (stopping) return unavailable("the service is stopping", 1);
  CutoutOptions options;
  if (auto failure = readCutoutQuery(head.query, &options)) {
    return failed(400, failure->message);
  }
  if (head.contentLength && *head.contentLength > configuration->maxBodyBytes) {
    return bodyTooLarge();
  }
  if (!admit()) return unavailable("the service is busy: try again later", retryAfter());
  return std::nullopt;
}

void onRequest(http::Request request, http::Responder responder) {
  if (request.bodyTooLarge) return responder.respond(bodyTooLarge());
  if (request.formWithoutField) {
    return responder.respond(failed(400, kReadFailed + "the form has no field file"));
  }
  Job job{std::move(request), responder, {}};
  readCutoutQuery(job.request.head.query, &job.options);  // refused at the head already
  {
    const std::lock_guard<std::mutex> lock(jobsMutex);
    jobs.push_back(std::move(job));
  }
  jobsChanged.notify_one();
}

// The request target as the log shows it: control characters (which a log line must not hold)
// as '?'.
std::string printable(const std::string& text) {
  std::string out = text.substr(0, 2000);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

void onDone(const http::RequestHead& head, bool read, int status, std::uint64_t bytes,
            double seconds) {
  if (read) --admitted;
  char time[32];
  std::snprintf(time, sizeof time, "%.3f s", seconds);
  const std::string line = head.peer + " " + printable(head.method) + " " + printable(head.target) +
                           " " + (status > 0 ? std::to_string(status) : std::string("-")) + " " +
                           std::to_string(bytes) + " " + time + "\n";
  platform::standardErrorWriteData(line.data(), line.size());
}

http::Response answerFor(Job* job) {
  Cutout cutout;
  const std::optional<Failure> failure = cutOutPicture(
      CutoutPicture{std::string(), std::move(job->request.body)}, job->options, &cutout);
  if (failure) return failed(httpStatusOf(*failure), failure->message);
  http::Response r;
  r.contentType = mediaTypeOf(job->options.form);
  std::string report =
      reportLine(cutout.placement.w, cutout.placement.h, cutout.placement.x, cutout.placement.y);
  report.pop_back();  // the line feed
  r.headers.emplace_back("X-Cutout-Report", report);
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = std::move(cutout.encoded);
  return r;
}

void work() {
  for (;;) {
    std::optional<Job> job;
    {
      std::unique_lock<std::mutex> lock(jobsMutex);
      jobsChanged.wait(lock, [] { return workersEnd || !jobs.empty(); });
      if (jobs.empty()) return;
      job.emplace(std::move(jobs.front()));
      jobs.pop_front();
    }
    const Clock::time_point start = Clock::now();
    http::Response response;
    try {
      response = answerFor(&*job);
    } catch (const std::bad_alloc&) {
      response = unavailable("not enough memory to cut out the picture", retryAfter());
    } catch (const std::exception& e) {
      response = failed(500, std::string("the service failed: ") + e.what());
    }
    {
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const std::lock_guard<std::mutex> lock(timesMutex);
      meanSeconds = 0.8 * meanSeconds + 0.2 * seconds;
    }
    job->responder.respond(std::move(response));
  }
}

std::string urlHost(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

int waitForStop() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

}  // namespace

std::optional<Failure> readCutoutQuery(
    const std::vector<std::pair<std::string, std::string>>& query, CutoutOptions* options) {
  *options = CutoutOptions{};
  for (const auto& [name, value] : query) {
    const auto refused = [&](const std::string& wanted) {
      return Failure{kStatusFailed,
                     name + " needs " + wanted + (value.empty() ? "" : ", not " + value)};
    };
    if (name == "crop" || name == "mask") {
      if (value != "1" && value != "0") return refused("1 or 0");
      (name == "crop" ? options->crop : options->form.alphaOnly) = value == "1";
    } else if (name == "point") {
      const auto comma = value.find(',');
      const std::optional<NormalisedPoint> at =
          comma == std::string::npos ? std::nullopt
                                     : readPoint(value.substr(0, comma), value.substr(comma + 1));
      if (!at) return refused("X,Y with each from 0 to 1");
      options->point = at;
    } else if (name == "format" || name == "background") {
      if (auto failure =
              readFormValue(name == "format" ? FormOption::Format : FormOption::Background, name,
                            value, !value.empty(), &options->form)) {
        return failure;
      }
    } else {
      return Failure{kStatusFailed, kUnknownArgument + name};
    }
  }
  return checkForm(options->form, "");
}

int httpStatusOf(const Failure& failure) {
  switch (failure.cause) {
    case FailureCause::BadInput:
      return 400;
    case FailureCause::PictureTooLarge:
      return 413;
    case FailureCause::NoSubject:
    case FailureCause::NoSubjectAtPoint:
      return 422;
    case FailureCause::OutOfMemory:
      return 503;
    case FailureCause::Internal:
      break;
  }
  return 500;
}

int runService(const ServiceConfiguration& service) {
  configuration = &service;
  // A client that goes away is seen by the server as a failed send, not by a signal.
  ::signal(SIGPIPE, SIG_IGN);

  http::ServerSettings settings;
  settings.host = service.host;
  settings.port = service.port;
  settings.maxBody = service.maxBodyBytes;
  settings.idleSeconds = service.timeoutSeconds;
  // Room for the admitted requests and for as many again idle or answered 503.
  settings.maxConnections = std::max(64u, 4 * (service.workers + service.queue));
  http::Server server;
  std::string reason;
  if (!server.start(settings, {onHead, onRequest, onDone}, &reason)) {
    fail(kStatusFailed, reason);  // before any worker waits on the process's condition
  }
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < service.workers; ++i) workers.emplace_back(work);
  const std::string url =
      "http://" + urlHost(service.host) + ":" + std::to_string(server.port()) + "/\n";
  platform::standardOutputWrite(url.data(), url.size());

  waitForStop();
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(9000);
  stopping = true;
  server.stopAccepting();
  // The requests in progress are answered; one still sending its body at the deadline is not.
  while (admitted.load() > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    const std::lock_guard<std::mutex> lock(jobsMutex);
    for (Job& job : jobs) job.responder.respond(unavailable("the service is stopping", 1));
    jobs.clear();
    workersEnd = true;
  }
  jobsChanged.notify_all();
  for (std::thread& worker : workers) worker.join();
  const Clock::time_point sent = Clock::now() + std::chrono::milliseconds(500);
  while (admitted.load() > 0 && Clock::now() < std::max(deadline, sent)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  server.stop();
  return 0;
}
