/*
 * Serves the engine of the folder's owner to other programs over a Unix socket. Listen() makes the
 * socket, Start() ties it to the engine, and Close() ends the accepting, then the events, then the
 * connections. Each connection has a thread that reads requests, runs them on the engine and
 * writes what is queued, while engine events arrive on another thread and are only added to the
 * queues. The server's mu_ guards the list of connections, and each connection's own mu its queue,
 * watches and sends. The engine is held weakly, so requests that come after its end are refused.
 */
#include "engine/owner_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/wake.hpp"
#include "engine/engine.hpp"
#include "engine/event_hub.hpp"
#include "engine/owner_socket.hpp"
#include "engine/owner_wire.hpp"

namespace quornale::engine {

using owner_detail::UnixAddress;

// Shared by the server's list, the connection's own thread and an event being handed out. The
// descriptors close with the last of them, so waking a connection that has just ended still
// reaches its own eventfd.
struct OwnerServer::Conn {
  int fd = -1;
  // Lets another thread interrupt the poll() in serve() after it has queued a line or asked for
  // the close.
  int wakeFd = -1;
  uid_t uid = 0;
  std::thread thread;
  // Set as the last step of serve(); from then on joining the thread takes no noticeable time.
  std::atomic<bool> done{false};

  // Written by the connection's thread only.
  bool greeted = false;
  wire::ClientHelloInfo hello;

  std::mutex mu;  // guards what follows
  // Framed lines in the order they were queued, which serve() takes over in one piece.
  std::string out;
  // Ends the connection on the next round of serve(). Once set, nothing more is queued.
  bool overflow = false;
  bool closing = false;  // the server is closing: no more requests, flush and end
  std::chrono::steady_clock::time_point flushDeadline{};
  std::set<std::string> watch;
  // Sends this client started. While a start is in progress every send event is forwarded, so
  // none of the new job's is lost before its id is known; the client keeps only its own.
  std::map<uint64_t, std::shared_ptr<SendJob>> jobs;
  int startsInProgress = 0;

  ~Conn() {
    if (fd >= 0) ::close(fd);
    if (wakeFd >= 0) ::close(wakeFd);
  }
  void Wake() const { WakeEventFd(wakeFd); }
  // Queues a line; a client that does not read is dropped instead of growing the queue.
  void Queue(const std::string& line) {
    {
      std::lock_guard lk(mu);
      if (overflow) return;
      // The line that would pass the bound is not queued in part; it marks the connection for its
      // end instead.
      if (out.size() + line.size() > kMaxQueuedBytes) {
        overflow = true;
      } else {
        out += line;
      }
    }
    // Outside the lock, and also after an overflow, so that serve() wakes up and sees the flag.
    Wake();
  }
  void Queue(const OrderedJson& message) {
    auto line = wire::FrameMessage(message);
    // A message that cannot be framed is left out without a word. handleRequest() therefore frames
    // its answers itself and sends an error in their place.
    if (line) Queue(*line);
  }
};

namespace {

OrderedJson refusal(const std::string& message) {
  OrderedJson j = OrderedJson::object();
  j["type"] = "refused";
  j["message"] = message;
  return j;
}

// Best effort: a refused peer is told why before the connection closes.
void tellAndClose(int fd, const std::string& message) {
  if (auto line = wire::FrameMessage(refusal(message))) {
    // Never waits for the peer, because this runs on the accept thread and would hold up other
    // programs. The descriptor belongs to this function and is closed whether or not the text went
    // out.
    if (::send(fd, line->data(), line->size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      log::Debug("owner", "refusal not delivered: {}", std::strerror(errno));
    }
  }
  ::close(fd);
}

// A missing key and a value of another type give the same message.
Result<std::string> argString(const Json& args, const char* key) {
  auto v = JsonString(args, key);
  if (!v) return Fail(fmt::format("bad request: \"{}\" must be a text", key));
  return *v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listening

Result<std::unique_ptr<OwnerServer>> OwnerServer::Listen(const std::string& configDir,
                                                         const std::string& socketDir) {
  // The usual place comes first, then the configuration folder itself. When both are the same path
  // it is tried once.
  std::vector<std::string> candidates{OwnerSocketPath(configDir, socketDir)};
  const std::string inFolder = OwnerSocketPath(configDir, configDir);
  if (candidates.front() != inFolder) candidates.push_back(inFolder);
  Error last = Error::Plain("no socket");
  for (const auto& path : candidates) {
    auto addr = UnixAddress::For(path);
    if (!addr) {
      last = addr.error();
      continue;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Ends the search at once: no descriptor could be had, and another path would not change that.
    if (fd < 0) return Fail(Error::Os(errno, "create the owner's socket"));
    // Only this folder's owner ever uses this name, and this process holds the folder's lock:
    // what is there was left by an owner that died.
    ::unlink(path.c_str());
    // A directory that takes no socket only rules out this candidate; the error is returned if the
    // next one fails too.
    if (::bind(fd, addr->Addr(), addr->Len()) != 0) {
      last = Error::Os(errno, "bind " + path);
      ::close(fd);
      continue;
    }
    // Nobody can connect before listen(), so the moment before the mode is set is harmless.
    const char* bound = reinterpret_cast<const sockaddr_un*>(addr->Addr())->sun_path;
    // The mode is set first, and listen() is not reached if that fails.
    if (::chmod(bound, 0600) != 0 || ::listen(fd, 16) != 0) {
      last = Error::Os(errno, "listen on " + path);
      ::close(fd);
      ::unlink(path.c_str());
      continue;
    }
    std::unique_ptr<OwnerServer> s(new OwnerServer());
    s->path_ = path;
    s->listenFd_ = fd;
    s->stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return s;
  }
  return Fail(last);
}

// Closes without time to flush, so queued lines may be lost; a caller who wants them delivered
// calls Close() with a time first. The stop descriptor goes last, after the accept thread that
// polls it.
OwnerServer::~OwnerServer() {
  Close(std::chrono::milliseconds(0));
  if (stopFd_ >= 0) ::close(stopFd_);
}

void OwnerServer::Start(const std::shared_ptr<Engine>& engine, const OwnerInfo& self) {
  engine_ = engine;
  self_ = self;
  std::weak_ptr<Engine> weak = engine;
  // On the engine's event thread, ahead of the front end's dispatch: a front end whose thread is
  // busy never holds up the clients, and the other way round.
  events_ = engine->hub_->SubscribeDirect([this](const Event& ev) { onEvent(ev); });
  // Held while the thread is stored, so that StopAccepting() finds either no thread or the
  // complete one.
  std::lock_guard lk(mu_);
  accepting_ = true;
  acceptThread_ = std::thread([this] {
    EngineThreadMark mark;
    acceptLoop();
  });
}

// A second call finds no listening socket and returns, so both Close() and the destructor may come
// after it.
void OwnerServer::StopAccepting() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    if (listenFd_ < 0) return;
    // Turns away a connection that is being accepted at this moment; acceptLoop() checks the flag
    // before it adds one.
    accepting_ = false;
    // Moved out so that it can be joined without mu_. acceptLoop() takes that lock for each new
    // connection, and joining while holding it could block for good.
    t = std::move(acceptThread_);
  }
  WakeEventFd(stopFd_);
  // The socket is closed only after the loop has ended, as the loop still polls and accepts on its
  // number.
  if (t.joinable()) t.join();
  ::close(listenFd_);
  listenFd_ = -1;
  ::unlink(path_.c_str());
}

void OwnerServer::Close(std::chrono::milliseconds flush) {
  StopAccepting();
  // Comes before the connections are told to close, so that no new events lengthen the queues they
  // are flushing.
  events_.Detach();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Taken out under the lock and joined without it. Each thread holds its own pointer to its
    // connection, so leaving the list does not end it early.
    conns.swap(conns_);
  }
  // One deadline for all: every connection is told first and joined afterwards, so ten slow
  // clients take one flush time and not ten.
  const auto deadline = std::chrono::steady_clock::now() + flush;
  for (const auto& c : conns) {
    {
      std::lock_guard lk(c->mu);
      c->closing = true;
      c->flushDeadline = deadline;
    }
    // A greeted connection with nothing to do sleeps without a timeout and would not see the flag.
    c->Wake();
  }
  for (const auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
}

size_t OwnerServer::ConnectionCount() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  // Ended connections stay in the list until the next one is accepted, so they are left out of the
  // count.
  for (const auto& c : conns_) n += c->done.load() ? 0 : 1;
  return n;
}

// Needs mu_ held by the caller. It joins only threads that have set done, which is the last thing
// they do, so the lock is not held for long.
void OwnerServer::reapLocked() {
  std::erase_if(conns_, [](const std::shared_ptr<Conn>& c) {
    if (!c->done.load()) return false;
    if (c->thread.joinable()) c->thread.join();
    return true;
  });
}

void OwnerServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // The listening socket does not block, so a client that left between poll() and here gives an
    // error and the loop goes on.
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    // Only this user's programs: the socket's mode says so too, the credentials make sure.
    auto uid = owner_detail::PeerUid(fd);
    // Stricter than the client's check, which also accepts an owner run by the administrator.
    if (!uid || *uid != ::geteuid()) {
      tellAndClose(fd, "this Quornale serves only programs of its own user");
      continue;
    }
    // Held until the thread is stored in the connection, so Close() cannot take a connection whose
    // thread it would then fail to join.
    std::lock_guard lk(mu_);
    // Done before the limit is tested, so that ended connections do not use up places.
    reapLocked();
    if (!accepting_ || closed_) {
      ::close(fd);
      return;
    }
    if (conns_.size() >= kMaxConnections) {
      tellAndClose(fd, "too many programs are connected to this Quornale");
      continue;
    }
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->uid = *uid;
    c->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without a wake descriptor the thread could not be told of new lines. Dropping the pointer
    // closes the socket as well.
    if (c->wakeFd < 0) continue;
    conns_.push_back(c);
    // The thread's own copy of the pointer keeps the connection alive after it has left the list.
    c->thread = std::thread([this, c] {
      EngineThreadMark mark;
      serve(c);
    });
  }
}

// ---------------------------------------------------------------------------------------------
// Events

void OwnerServer::onEvent(const Event& ev) {
  // An empty kind marks an event that is not passed on to clients.
  const std::string_view kind = wire::EventKind(ev);
  if (kind.empty()) return;
  std::optional<uint64_t> jobID;
  if (const auto* p = std::get_if<SendProgress>(&ev)) jobID = p->send.id;
  if (const auto* f = std::get_if<SendFinished>(&ev)) jobID = f->send.id;
  // A copy of the list, so that mu_ is free again while the connections are locked one by one.
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu_);
    conns = conns_;
  }
  // Built for the first connection that wants the event and reused for the rest; with nobody
  // interested, nothing is serialised.
  std::optional<std::string> line;
  for (const auto& c : conns) {
    if (c->done.load()) continue;
    bool wanted = false;
    {
      std::lock_guard lk(c->mu);
      // A client gets an event for one of two reasons: it watches the kind, or the event concerns
      // a send of its own, where a start still in progress counts as a possible match. If both
      // hold, it is still queued once.
      wanted = c->watch.contains(std::string(kind)) ||
               (jobID && (c->jobs.contains(*jobID) || c->startsInProgress > 0));
    }
    if (!wanted) continue;
    if (!line) {
      auto msg = wire::EventMessage(ev);
      if (!msg) return;
      auto framed = wire::FrameMessage(*msg);
      if (!framed) return;
      line = std::move(*framed);
    }
    // Only adds to the queue, so a client that reads slowly does not hold up the engine's event
    // thread.
    c->Queue(*line);
  }
}

// ---------------------------------------------------------------------------------------------
// One connection

void OwnerServer::serve(const std::shared_ptr<Conn>& cp) {
  Conn& c = *cp;
  wire::LineReader reader;
  const auto helloDeadline = std::chrono::steady_clock::now() + kHelloTimeout;
  // Tells a client that can no longer be reached from one that is being closed and should still
  // get its last lines.
  bool peerGone = false;
  std::string pendingOut;  // taken from the queue, not yet written
  for (;;) {
    bool closing, hasOut;
    std::chrono::steady_clock::time_point flushDeadline;
    {
      std::lock_guard lk(c.mu);
      if (c.overflow) break;
      closing = c.closing;
      flushDeadline = c.flushDeadline;
      // The next batch is taken only when the last one is fully written. That keeps the lines in
      // order and lets other threads queue while this one sends without the lock.
      if (pendingOut.empty()) pendingOut.swap(c.out);
      hasOut = !pendingOut.empty();
    }
    const auto now = std::chrono::steady_clock::now();
    // When closing, the connection ends as soon as nothing is left to write, and at the deadline
    // in any case.
    if (closing && (!hasOut || now >= flushDeadline)) break;
    // A program that connects and sends no hello would hold one of the limited places for ever.
    if (!c.greeted && now >= helloDeadline) break;
    int timeout = -1;
    auto until = closing ? flushDeadline : (!c.greeted ? helloDeadline : now);
    if (closing || !c.greeted) {
      // The cast cuts fractions off, so one is added: with 250.7 milliseconds left the wait is
      // 251. Without it, the last fraction would give a timeout of 0 and the loop would spin until
      // the deadline.
      timeout = static_cast<int>(
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) +
          1);
    }
    // Room for writing is asked for only when there is something to write, since an idle socket is
    // nearly always writable and poll() would return at once. A closing connection takes no more
    // requests.
    pollfd fds[2] = {{c.fd, static_cast<short>((closing ? 0 : POLLIN) | (hasOut ? POLLOUT : 0)), 0},
                     {c.wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Cleared before the next round looks at the queue. A line queued earlier is found there, and
    // one queued later raises the descriptor again, so none is left lying.
    if (fds[1].revents != 0) ClearEventFd(c.wakeFd);
    // A hang-up is not among these: requests sent before it may still be in the socket, and the
    // read below takes them first.
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      peerGone = true;
      break;
    }
    if (hasOut && (fds[0].revents & POLLOUT)) {
      const ssize_t n = ::send(c.fd, pendingOut.data(), pendingOut.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        // The socket may take only part, for example 4 of 10 kilobytes; the rest stays in front
        // for the next round.
        pendingOut.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        peerGone = true;
        break;
      }
    }
    if (!closing && (fds[0].revents & (POLLIN | POLLHUP))) {
      char buf[65536];
      bool stop = false;
      // Reads until the socket is empty, handling complete lines after each piece.
      for (;;) {
        const ssize_t n = ::recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0) {
          peerGone = true;
          stop = true;
          break;
        }
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) {
            peerGone = true;
            stop = true;
          }
          break;
        }
        if (!reader.Feed(std::string_view(buf, static_cast<size_t>(n)))) {
          stop = true;  // one line past the bound: this client goes, nobody else notices
          break;
        }
        // Requests run right here, one after the other, so a client's answers come in the order it
        // asked. Lines behind one that ends the connection are not looked at.
        while (auto line = reader.Next()) {
          if (!handleLine(c, *line)) {
            stop = true;
            break;
          }
        }
        if (stop) break;
      }
      if (stop) {
        // What was answered before still reaches a client that is only being closed.
        if (!peerGone) {
          std::lock_guard lk(c.mu);
          // Added behind what is half written, so the client sees whole lines in their order.
          pendingOut += c.out;
          c.out.clear();
        }
        if (!peerGone && !pendingOut.empty()) {
          // The last lines to a client that is leaving: what its socket does not take is lost.
          if (::send(c.fd, pendingOut.data(), pendingOut.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            log::Debug("owner", "last lines not delivered: {}", std::strerror(errno));
          }
        }
        break;
      }
    }
  }
  // A client that went away before its sends ended is not there to follow them: they stop, and
  // their receivers are told, as when a command is interrupted.
  std::vector<std::shared_ptr<SendJob>> jobs;
  {
    std::lock_guard lk(c.mu);
    for (const auto& [id, job] : c.jobs) jobs.push_back(job);
    c.jobs.clear();
    // Reached from every way out of the loop, also when the server itself is closing or has
    // dropped a client that did not read.
    c.overflow = true;  // nothing more is queued
  }
  // Cancelled without the connection's lock, which onEvent() takes as well when it hands out
  // events of these sends.
  for (const auto& job : jobs) {
    if (!IsFinal(job->Snapshot().phase)) job->Cancel();
  }
  ::shutdown(c.fd, SHUT_RDWR);
  // Comes last, because reapLocked() joins the thread once it sees this.
  c.done.store(true);
}

// False ends the connection and is meant for lines that break the protocol. A request that merely
// fails is answered with an error and gives true.
bool OwnerServer::handleLine(Conn& c, const std::string& line) {
  auto msg = wire::ParseMessage(line);
  if (!msg) return false;
  const std::string type = JsonStringOr(*msg, "type");
  // The first line has to be the hello; until then no request is accepted.
  if (!c.greeted) {
    auto hello = wire::CheckClientHello(*msg);
    if (!hello) {
      // Queued before false is returned, so serve() still sends the reason on its way out.
      c.Queue(refusal(hello.error().Text()));
      return false;
    }
    c.hello = *hello;
    // Also lifts the hello deadline: from here on the connection may stay idle for as long as it
    // likes.
    c.greeted = true;
    auto e = engine_.lock();
    if (!e) {
      c.Queue(refusal("this Quornale is closing"));
      return false;
    }
    OrderedJson h = OrderedJson::object();
    h["type"] = "hello";
    h["protocol"] = wire::kProtocolVersion;
    h["pid"] = static_cast<int>(::getpid());
    h["program"] = self_.program;
    h["transient"] = self_.transient;
    h["configDir"] = e->ConfigDir();
    h["fingerprint"] = e->Fingerprint();
    const auto age = e->DiscoveryAge();
    h["discovery"] = age.has_value();
    // A 0 stands for no discovery as well as for one that has just begun; the field before it
    // tells them apart.
    h["discoveryMillis"] = age ? age->count() : 0;
    c.Queue(h);
    return true;
  }
  if (type != "request") return false;
  auto id = JsonInt(*msg, "id");
  auto op = JsonString(*msg, "op");
  if (!id || !op) return false;
  Json args = Json::object();
  // A request without arguments is valid and gets an empty object; arguments of another type end
  // the connection.
  if (auto it = msg->find("args"); it != msg->end()) {
    if (!it->is_object()) return false;
    args = *it;
  }
  handleRequest(c, *id, *op, args);
  return true;
}

// Answers under the id it was given, on success and on failure. The client finds the waiting
// caller by that id alone.
void OwnerServer::handleRequest(Conn& c, int64_t id, const std::string& op, const Json& args) {
  OrderedJson resp = OrderedJson::object();
  resp["type"] = "response";
  resp["id"] = id;
  auto e = engine_.lock();
  Result<OrderedJson> result = e ? perform(c, *e, op, args) : Fail("this Quornale is closing");
  // Lets go of the engine as soon as the work is done, so that framing and queueing the answer do
  // not prolong its life.
  e.reset();
  if (result) {
    resp["ok"] = true;
    resp["result"] = std::move(*result);
  } else {
    resp["ok"] = false;
    resp["error"] = wire::ErrorToJson(result.error());
  }
  auto line = wire::FrameMessage(resp);
  // A small error takes the place of an answer too large to frame. Without it the caller at the
  // other end would wait until its own timeout.
  if (!line) {
    OrderedJson tooBig = OrderedJson::object();
    tooBig["type"] = "response";
    tooBig["id"] = id;
    tooBig["ok"] = false;
    tooBig["error"] = wire::ErrorToJson(Error::Plain("the answer is too large"));
    c.Queue(tooBig);
    return;
  }
  c.Queue(*line);
}

// Runs one request on the engine and returns the "result" object or an error. An error here never
// ends the connection. Names are tested in turn, and one that matches nothing reaches the refusal
// at the end.
Result<OrderedJson> OwnerServer::perform(Conn& c, Engine& e, const std::string& op, const Json& args) {
  OrderedJson r = OrderedJson::object();
  auto settingsResult = [&]() {
    OrderedJson s = OrderedJson::object();
    s["settings"] = SettingsToJson(e.Settings());
    s["fingerprint"] = e.Fingerprint();
    s["configDir"] = e.ConfigDir();
    return s;
  };
  // For operations with nothing to report: success gives the still empty object.
  auto done = [&](const Status& st) -> Result<OrderedJson> {
    if (!st) return Fail(st.error());
    return r;
  };

  if (op == "settings.get") return settingsResult();
  if (op == "settings.set") {
    // Stays in place when none of the three names is present. They are tested in order, so a
    // request with several of them changes only the first.
    Status st = Fail("bad request: nothing to set");
    if (args.contains("deviceName")) {
      auto v = argString(args, "deviceName");
      if (!v) return Fail(v.error());
      st = e.SetDeviceName(*v);
    } else if (args.contains("receiveDir")) {
      auto v = argString(args, "receiveDir");
      if (!v) return Fail(v.error());
      st = e.SetReceiveDir(*v);
    } else if (args.contains("trustedAutoSave")) {
      auto v = JsonBool(args, "trustedAutoSave");
      if (!v) return Fail("bad request: \"trustedAutoSave\" must be true or false");
      st = e.SetTrustedAutoSave(*v);
    }
    if (!st) return Fail(st.error());
    // Read after the change, so the answer shows the settings as they now stand.
    return settingsResult();
  }
  if (op == "trust.add" || op == "trust.remove") {
    auto fp = argString(args, "fingerprint");
    if (!fp) return Fail(fp.error());
    Status st = op == "trust.add"
                    ? e.TrustPeer(*fp, JsonStringOr(args, "name"), JsonStringOr(args, "platform"))
                    : e.UntrustPeer(*fp);
    if (!st) return Fail(st.error());
    return settingsResult();
  }

  if (op == "history.list") {
    const bool trash = JsonBoolOr(args, "trash");
    const int64_t offset = JsonIntOr(args, "offset");
    // Tested before the cast below, which would turn a negative number into a huge index.
    if (offset < 0) return Fail("bad request: negative offset");
    const auto records = trash ? e.History().ListTrashed() : e.History().List();
    OrderedJson arr = OrderedJson::array();
    size_t bytes = 0;
    // An offset past the end skips the loop and gives an empty page with no next one.
    size_t i = static_cast<size_t>(offset);
    for (; i < records.size(); ++i) {
      OrderedJson rec = HistoryRecordToJson(records[i]);
      const size_t size = DumpJson(rec).size();
      // Each answer stays well inside the message bound; the client asks for the rest.
      if (!arr.empty() && bytes + size > wire::kHistoryPageBytes) break;
      bytes += size;
      arr.push_back(std::move(rec));
    }
    r["records"] = std::move(arr);
    // The index of the first record not sent, or null when the list is through.
    r["next"] = i < records.size() ? OrderedJson(i) : OrderedJson(nullptr);
    return r;
  }
  // These operations share the need for an id, which is checked once for the group. Emptying the
  // trash has none and is handled after it.
  if (op.starts_with("history.") && op != "history.empty-trash") {
    auto id = argString(args, "id");
    if (!id) return Fail(id.error());
    auto& h = e.History();
    if (op == "history.get") {
      auto rec = h.Get(*id);
      // An unknown record is answered with null, which the client turns into an empty optional.
      r["record"] = rec ? HistoryRecordToJson(*rec) : OrderedJson(nullptr);
      return r;
    }
    if (op == "history.trash-or-delete") {
      auto outcome = TrashOrDeleteRecord(h, *id);
      if (!outcome) return Fail(outcome.error());
      r["trashed"] = outcome->trashed;
      if (!outcome->warning.empty()) r["warning"] = outcome->warning;
      return r;
    }
    if (op == "history.delete") return done(h.Delete(*id));
    if (op == "history.restore") return done(h.Restore(*id));
  }
  if (op == "history.empty-trash") return done(e.History().EmptyTrash());

  if (op == "peers.list") {
    OrderedJson arr = OrderedJson::array();
    for (const auto& p : e.NearbyPeers()) {
      OrderedJson pj = wire::PeerToJson(p);
      pj["instanceName"] = e.NearbyInstanceName(p);
      arr.push_back(std::move(pj));
    }
    r["peers"] = std::move(arr);
    return r;
  }
  if (op == "discovery.start") {
    auto age = e.StartDiscovery();
    if (!age) return Fail(age.error());
    r["discoveryMillis"] = age->count();
    return r;
  }
  if (op == "discovery.refresh") {
    e.RefreshDiscovery();
    return r;
  }

  if (op == "send.start") {
    auto targetIt = args.find("target");
    auto itemsIt = args.find("items");
    if (targetIt == args.end() || itemsIt == args.end() || !itemsIt->is_array()) {
      return Fail("bad request: a send needs a target and items");
    }
    auto target = wire::TargetFromJson(*targetIt);
    if (!target) return Fail("bad request: unreadable target");
    if (itemsIt->size() > kMaxSendItems) {
      return Fail("select between 1 and " + std::to_string(kMaxSendItems) + " items to send");
    }
    std::vector<DraftItem> items;
    // The whole list is read before anything starts, so one unreadable item means that no send
    // begins.
    for (const auto& ij : *itemsIt) {
      auto d = wire::DraftFromJson(ij);
      if (!d) return Fail("bad request: unreadable item");
      items.push_back(std::move(*d));
    }
    {
      std::lock_guard lk(c.mu);
      // Raised before the engine starts the job, whose first events may come on another thread
      // before its id is returned.
      ++c.startsInProgress;
    }
    auto job = e.StartSend(*target, std::move(items));
    {
      std::lock_guard lk(c.mu);
      // Lowered in the same step that stores the job: onEvent() sees either the start in progress
      // or the known id, never neither.
      --c.startsInProgress;
      if (job) c.jobs[(*job)->ID()] = *job;
    }
    if (!job) return Fail(job.error());
    // Events already queued may be ahead of this snapshot; the client keeps whichever is newer.
    r["send"] = wire::SnapshotToJson((*job)->Snapshot());
    return r;
  }
  if (op == "send.cancel") {
    auto id = JsonInt(args, "job");
    if (!id) return Fail("bad request: \"job\" must be a number");
    std::shared_ptr<SendJob> job;
    {
      std::lock_guard lk(c.mu);
      // Looks only among the sends of this connection, so one program cannot cancel those of
      // another.
      if (auto it = c.jobs.find(static_cast<uint64_t>(*id)); it != c.jobs.end()) job = it->second;
    }
    if (!job) return Fail("no such send of this program");
    // Called outside the lock, on a shared pointer that keeps the job alive meanwhile.
    job->Cancel();
    return r;
  }

  if (op == "watch") {
    auto it = args.find("kinds");
    if (it == args.end() || !it->is_array()) return Fail("bad request: \"kinds\" must be a list");
    // Gathered first and added at the end, so a request with one wrong kind leaves the watches as
    // they were.
    std::set<std::string> kinds;
    for (const auto& k : *it) {
      if (!k.is_string()) return Fail("bad request: \"kinds\" must be a list of texts");
      const std::string kind = k.get<std::string>();
      if (kind != "peers" && kind != "history" && kind != "settings" && kind != "sends") {
        return Fail("bad request: no such event kind \"" + kind + "\"");
      }
      kinds.insert(kind);
    }
    std::lock_guard lk(c.mu);
    // Adds to what is watched already. No request takes a kind away again; a watch lasts as long
    // as the connection.
    c.watch.insert(kinds.begin(), kinds.end());
    return r;
  }

  if (op == "message") {
    auto topic = argString(args, "topic");
    if (!topic) return Fail(topic.error());
    // A message without a body is delivered with null.
    Json body = args.contains("body") ? args["body"] : Json(nullptr);
    auto answer = e.deliverMessage(*topic, body);
    if (!answer) return Fail(answer.error());
    // Goes through text to change the JSON type, with exceptions turned off in the parser.
    r["answer"] = OrderedJson::parse(DumpJson(*answer), nullptr, false);
    return r;
  }
  return Fail("unknown request \"" + op + "\"");
}

}  // namespace quornale::engine
