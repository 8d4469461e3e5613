// The client side of the owner's socket: requests with their answers, the owner's events, and
// send jobs that follow the owner's.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/wake.hpp"
#include "engine/engine.hpp"
#include "engine/event_hub.hpp"
#include "engine/owner.hpp"
#include "engine/owner_socket.hpp"
#include "engine/owner_wire.hpp"

namespace quornale::engine {

namespace {

// Ranks the phases of a running send in the order it passes them. isNewer() settles final phases
// before it compares ranks, so the default of 4 counts only for a phase that is neither listed
// here nor final.
int phaseRank(SendJobPhase p) {
  switch (p) {
    case SendJobPhase::Resolving:
      return 0;
    case SendJobPhase::Preparing:
      return 1;
    case SendJobPhase::Waiting:
      return 2;
    case SendJobPhase::Sending:
      return 3;
    default:
      return 4;
  }
}

// Snapshots of one job can reach the client out of order only around its start (the answer to
// the start and the first events race); a later state never gives way to an earlier one.
bool isNewer(const SendJobSnapshot& candidate, const SendJobSnapshot& current) {
  // The first final state stays, even against another final one: once disconnect() has failed a
  // job, no later snapshot can change how it ended.
  if (IsFinal(current.phase)) return false;
  if (IsFinal(candidate.phase)) return true;
  const int a = phaseRank(candidate.phase), b = phaseRank(current.phase);
  if (a != b) return a > b;
  // Within one phase neither counter may go back, and equal counters pass so that a change in
  // another field is still taken. With 100 confirmed and 300 sent, a candidate of 100 and 400 is
  // newer, one of 200 and 250 is not.
  return candidate.confirmedBytes >= current.confirmedBytes && candidate.sentBytes >= current.sentBytes;
}

// The connection itself, shared with the send jobs so that a job can ask for its cancel even
// while the client object is being closed.
struct Wire {
  int fd = -1;
  std::mutex writeMu;
  // Runs when the last shared pointer goes. A Cancel() that has locked its weak pointer keeps the
  // descriptor open until its write is over, so the number cannot be reused under it.
  ~Wire() {
    if (fd >= 0) ::close(fd);
  }
  // Callers in Call() and jobs in Cancel() write from different threads; the lock keeps each
  // framed line whole instead of letting two of them mix on the stream.
  Status Write(const std::string& line) {
    std::lock_guard lk(writeMu);
    return owner_detail::WriteAll(fd, line);
  }
};

// The client's view of a send that runs in the owner. The reader thread feeds it through Update(),
// and waiting threads wake on a final phase. It holds the connection weakly, so a job the caller
// keeps does not hold the socket open after the client object is gone.
class RemoteSendJob : public SendJob {
 public:
  RemoteSendJob(SendJobSnapshot first, std::weak_ptr<Wire> wire)
      : snap_(std::move(first)), wire_(std::move(wire)) {}

  uint64_t ID() const override { return snap_.id; }
  SendJobSnapshot Snapshot() const override {
    std::lock_guard lk(mu_);
    return snap_;
  }
  void Cancel() override {
    {
      std::lock_guard lk(mu_);
      // A finished send, or one whose cancel is already asked for, sends no second request.
      if (IsFinal(snap_.phase) || snap_.cancelRequested) return;
      // The flag is set before the request is written, and the lock ends with this block: a slow
      // socket write then does not hold up Snapshot() or Update().
      snap_.cancelRequested = true;
    }
    // The answer is not waited for: the owner's SendFinished says how the send ended. Request
    // ids of cancels are negative so that they never meet an id the client waits for.
    auto wire = wire_.lock();
    // Empty once the client object is destroyed; by then Close() has run and the job has been
    // failed with the connection.
    if (!wire) return;
    OrderedJson m = OrderedJson::object();
    m["type"] = "request";
    // Job 7 is cancelled under id -7, while Call() counts up from 1. drain() finds no entry for -7
    // in pending_ and drops the answer.
    m["id"] = -static_cast<int64_t>(snap_.id);
    m["op"] = "send.cancel";
    m["args"] = OrderedJson{{"job", snap_.id}};
    // An owner that is gone has ended the job with it; nothing is left to cancel.
    if (auto line = wire::FrameMessage(m)) {
      if (auto st = wire->Write(*line); !st) log::Info("owner", "send cancel not delivered: {}", st.error());
    }
  }
  // Has no timeout of its own. It still ends when the connection is lost, because disconnect()
  // puts a failed snapshot into each job that is unfinished.
  SendJobSnapshot Wait() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return IsFinal(snap_.phase); });
    return snap_;
  }
  bool WaitFor(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(mu_);
    // Returns the condition itself: false means that the time ran out while the send goes on.
    return cv_.wait_for(lk, timeout, [&] { return IsFinal(snap_.phase); });
  }

  // True when the snapshot was taken.
  bool Update(const SendJobSnapshot& s) {
    {
      std::lock_guard lk(mu_);
      if (!isNewer(s, snap_)) return false;
      // The owner may have taken this snapshot before the cancel reached it. A cancel asked for
      // here is therefore carried over, or the flag would drop back to false and Cancel() would
      // send again.
      const bool asked = snap_.cancelRequested;
      snap_ = s;
      snap_.cancelRequested = snap_.cancelRequested || asked;
    }
    // Progress wakes the waiters too; their condition sends them back to sleep until the phase is
    // final.
    cv_.notify_all();
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  SendJobSnapshot snap_;
  std::weak_ptr<Wire> wire_;
};

// Two sides meet at mu_. Callers' threads register a request in pending_ and sleep on cv_; one
// reader thread takes in whatever the owner sends, fills the answers, updates the jobs and passes
// events on to hub_. The reader must never wait for an answer itself, as nobody else would read
// it.
class ClientImpl : public OwnerClient {
 public:
  ClientImpl(int fd, OwnerGreeting greeting, wire::LineReader reader, ClientOptions options)
      : wire_(std::make_shared<Wire>()),
        greeting_(std::move(greeting)),
        options_(std::move(options)),
        reader_(std::move(reader)) {
    wire_->fd = fd;
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    hub_ = std::make_shared<EventHub>(options_.dispatch);
    // The hub runs before the reader does, since the first lines read may already be events to
    // emit.
    hub_->Start();
    // Started in the body and not in the initializer list: mu_, pending_ and jobs_ are declared
    // after thread_, and the reader uses them at once.
    thread_ = std::thread([this] { readLoop(); });
  }
  // The stop descriptor is closed only after Close() has joined the reader, which polls it.
  ~ClientImpl() override {
    Close();
    if (stopFd_ >= 0) ::close(stopFd_);
  }

  const OwnerGreeting& Greeting() const override { return greeting_; }
  // Turns false when the reader ends, which happens on a lost connection and also through Close().
  bool Connected() const override {
    std::lock_guard lk(mu_);
    return !disconnected_;
  }
  // Only the first call does the work; a later one returns at once, even if the first is still
  // joining the reader.
  void Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    // The reader sleeps in poll() without a timeout, so it needs this wake-up to notice the close.
    WakeEventFd(stopFd_);
    // The reader leaves through disconnect(), which fails the unfinished sends and emits their
    // SendFinished. The hub has to be open for that, so it is closed last.
    if (thread_.joinable()) thread_.join();
    ::shutdown(wire_->fd, SHUT_RDWR);
    hub_->Close(std::chrono::seconds(2));
  }

  Subscription Subscribe(EventHandler handler) override { return hub_->Subscribe(std::move(handler)); }

  // The kinds add to those asked for before, because the owner inserts them into the connection's
  // set. One unknown kind fails the request and adds none. Events of this client's own sends
  // arrive without any watch.
  Status Watch(const std::vector<std::string>& kinds) override {
    Json args = Json::object();
    args["kinds"] = kinds;
    return status(Call("watch", args));
  }

  Result<engine::Settings> Settings() override { return settingsOf(Call("settings.get", Json::object())); }
  // Each setter sends one field: the owner's handler acts on the first name it recognises and
  // ignores the others.
  Status SetDeviceName(const std::string& name) override {
    return status(Call("settings.set", Json{{"deviceName", name}}));
  }
  Status SetReceiveDir(const std::string& path) override {
    return status(Call("settings.set", Json{{"receiveDir", path}}));
  }
  Status SetTrustedAutoSave(bool on) override {
    return status(Call("settings.set", Json{{"trustedAutoSave", on}}));
  }
  Status TrustPeer(const std::string& fingerprint, const std::string& name,
                   const std::string& platform) override {
    return status(
        Call("trust.add", Json{{"fingerprint", fingerprint}, {"name", name}, {"platform", platform}}));
  }
  Status UntrustPeer(const std::string& fingerprint) override {
    return status(Call("trust.remove", Json{{"fingerprint", fingerprint}}));
  }

  // Collects the history page by page. If the owner answers with records 0 to 39 and "next" 40,
  // the following request starts at offset 40. An error on a later page drops what was gathered,
  // so the caller gets the full run of pages or a failure.
  Result<std::vector<HistoryRecord>> ListHistory(bool trash) override {
    std::vector<HistoryRecord> out;
    int64_t offset = 0;
    for (;;) {
      auto r = Call("history.list", Json{{"trash", trash}, {"offset", offset}});
      if (!r) return Fail(r.error());
      auto it = r->find("records");
      if (it == r->end() || !it->is_array()) return Fail("the owner sent an unreadable history");
      for (const auto& rj : *it) {
        auto rec = HistoryRecordFromJson(rj);
        if (!rec) return Fail("the owner sent an unreadable history record");
        out.push_back(std::move(*rec));
      }
      // The last page carries null here, which is no integer, and that ends the loop.
      auto next = JsonInt(*r, "next");
      if (!next) return out;
      // The offset must grow. An owner that kept answering 40 to a request at 40 would otherwise
      // hold the caller in this loop for good.
      if (*next <= offset) return Fail("the owner sent an unreadable history");
      offset = *next;
    }
  }
  Result<std::optional<HistoryRecord>> GetHistory(const std::string& id) override {
    auto r = Call("history.get", Json{{"id", id}});
    if (!r) return Fail(r.error());
    auto it = r->find("record");
    // An unknown id is not an error: the owner answers null, and the caller gets an empty
    // optional. A failure is left for a lost connection, a refusal or an unreadable record.
    if (it == r->end() || it->is_null()) return std::optional<HistoryRecord>();
    auto rec = HistoryRecordFromJson(*it);
    if (!rec) return Fail("the owner sent an unreadable history record");
    return std::optional<HistoryRecord>(std::move(*rec));
  }
  Result<TrashOutcome> DeleteOrTrash(const std::string& id) override {
    auto r = Call("history.trash-or-delete", Json{{"id", id}});
    if (!r) return Fail(r.error());
    auto trashed = JsonBool(*r, "trashed");
    if (!trashed) return Fail("the owner sent an unreadable answer");
    TrashOutcome out;
    out.trashed = *trashed;
    // The owner sends a warning only when there is one, so its absence is normal, unlike that of
    // "trashed".
    if (auto w = r->find("warning"); w != r->end() && w->is_string()) out.warning = w->get<std::string>();
    return out;
  }
  Status DeleteHistory(const std::string& id) override {
    return status(Call("history.delete", Json{{"id", id}}));
  }
  Status RestoreHistory(const std::string& id) override {
    return status(Call("history.restore", Json{{"id", id}}));
  }
  Status EmptyTrash() override { return status(Call("history.empty-trash", Json::object())); }

  Result<std::vector<OwnerNearbyPeer>> NearbyPeers() override {
    auto r = Call("peers.list", Json::object());
    if (!r) return Fail(r.error());
    auto it = r->find("peers");
    if (it == r->end() || !it->is_array()) return Fail("the owner sent an unreadable list");
    std::vector<OwnerNearbyPeer> out;
    for (const auto& pj : *it) {
      auto p = wire::PeerFromJson(pj);
      if (!p) return Fail("the owner sent an unreadable list");
      // The instance name travels in the same object as the peer's own fields, where the owner
      // adds it after PeerToJson().
      out.push_back({std::move(*p), JsonStringOr(pj, "instanceName")});
    }
    return out;
  }
  Result<std::chrono::milliseconds> StartDiscovery() override {
    auto r = Call("discovery.start", Json::object());
    if (!r) return Fail(r.error());
    return std::chrono::milliseconds(JsonIntOr(*r, "discoveryMillis"));
  }
  Status RefreshDiscovery() override { return status(Call("discovery.refresh", Json::object())); }

  Result<std::shared_ptr<SendJob>> StartSend(const SendTarget& target,
                                             std::vector<DraftItem> items) override {
    Json args = Json::object();
    // The wire helpers' JSON is taken over into the type Call() accepts by writing it out and
    // parsing it again.
    args["target"] = Json::parse(DumpJson(wire::TargetToJson(target)));
    Json arr = Json::array();
    for (const auto& d : items) arr.push_back(Json::parse(DumpJson(wire::DraftToJson(d))));
    args["items"] = std::move(arr);
    {
      std::lock_guard lk(mu_);
      // Raised before the request leaves. The owner's first events may overtake its answer, and
      // onEvent() keeps snapshots of unknown jobs only while this count is above zero.
      ++startsPending_;
    }
    // Made without mu_: Call() takes it itself, and the reader needs it to deliver the answer.
    auto r = Call("send.start", args);
    std::lock_guard lk(mu_);
    // Lowered under the same lock that registers the job below. An event falls either before this,
    // into early_, or after it, into the job found in jobs_, so none slips between.
    --startsPending_;
    std::optional<SendJobSnapshot> first;
    if (r) {
      if (auto it = r->find("send"); it != r->end()) first = wire::SnapshotFromJson(*it);
    }
    std::shared_ptr<RemoteSendJob> job;
    if (first) {
      job = std::make_shared<RemoteSendJob>(*first, wire_);
      // If the answer still says Resolving but an event has already reported Sending, the job
      // starts out at Sending.
      if (auto e = early_.find(first->id); e != early_.end()) job->Update(e->second);
      // disconnect() may have run since the answer came, and it fails only jobs it finds in jobs_.
      // This one was not there yet, so it is failed here; otherwise Wait() on it would never
      // return.
      if (disconnected_) job->Update(lostSnapshot(job->Snapshot()));
      // The map shares ownership and keeps the job for as long as the client object lives, also
      // after the send has ended.
      jobs_[first->id] = job;
    }
    // Another start may still be waiting for its id, so the early snapshots go only with the last
    // one. They can include sends this client did not start, which nobody picks up.
    if (startsPending_ == 0) early_.clear();
    if (!r) return Fail(r.error());
    if (!job) return Fail("the owner sent an unreadable answer");
    return std::shared_ptr<SendJob>(job);
  }

  Result<Json> SendMessage(const std::string& topic, const Json& body) override {
    auto r = Call("message", Json{{"topic", topic}, {"body", body}});
    if (!r) return Fail(r.error());
    auto it = r->find("answer");
    // An answer without this field counts as null and not as an error.
    return it == r->end() ? Json(nullptr) : *it;
  }

  // Sends one request and blocks until its answer, the loss of the connection or the timeout.
  // Callers may overlap, since each waits for its own id. On success the result is an object, so
  // callers can look up fields without checking its type.
  Result<Json> Call(const std::string& op, const Json& args) override {
    int64_t id;
    {
      std::lock_guard lk(mu_);
      // With the reader gone nothing would ever fill the entry, so the request is not sent at all.
      if (disconnected_) return Fail(lostError());
      id = nextID_++;
      // Registered before the line is written: the answer may arrive before this thread runs
      // again, and the reader drops answers without an entry. An empty value means still waiting.
      pending_[id] = std::nullopt;
    }
    OrderedJson m = OrderedJson::object();
    m["type"] = "request";
    m["id"] = id;
    m["op"] = op;
    // With these arguments the parser reports trouble through a discarded value instead of an
    // exception.
    m["args"] = OrderedJson::parse(DumpJson(args), nullptr, false);
    auto line = wire::FrameMessage(m);
    // Written without mu_, so that the reader can go on handling lines while the socket is full.
    Status sent = line ? wire_->Write(*line) : Status(Fail(line.error()));
    std::unique_lock lk(mu_);
    if (!sent) {
      pending_.erase(id);
      if (!line) return Fail("the request is too large for the owner: " + line.error().Text());
      // A write fails when the owner has closed its end; the reader learns that from the same
      // socket a moment later. Waiting for it gives the caller the owner's own reason rather than
      // the bare socket error, whichever of the two threads the scheduler runs first.
      cv_.wait_for(lk, options_.requestTimeout, [&] { return disconnected_; });
      return Fail(disconnected_ ? lostError() : sent.error());
    }
    // True for an answer and for a lost connection alike; which of them it was shows below in
    // whether the entry holds a value. An answer that came just before the loss is still returned.
    const bool answered =
        cv_.wait_for(lk, options_.requestTimeout, [&] { return disconnected_ || pending_[id].has_value(); });
    std::optional<Json> resp = std::move(pending_[id]);
    // Also removed after a timeout. A late answer then finds no entry and is dropped.
    pending_.erase(id);
    if (!resp) {
      return Fail(answered ? lostError()
                           : Error::Plain(fmt::format("{} does not answer", DescribeOwner(greeting_.owner))));
    }
    if (JsonBoolOr(*resp, "ok")) {
      auto it = resp->find("result");
      // A missing result, or one of another type, becomes an empty object.
      if (it == resp->end() || !it->is_object()) return Json::object();
      return *it;
    }
    auto err = resp->find("error");
    return Fail(err != resp->end() ? wire::ErrorFromJson(*err) : Error::Plain("the owner refused"));
  }

 private:
  static Status status(const Result<Json>& r) {
    if (!r) return Fail(r.error());
    return Ok();
  }
  static Result<engine::Settings> settingsOf(const Result<Json>& r) {
    if (!r) return Fail(r.error());
    auto it = r->find("settings");
    if (it == r->end()) return Fail("the owner sent unreadable settings");
    auto s = SettingsFromJson(*it);
    if (!s) return Fail("the owner sent unreadable settings");
    return *s;
  }

  // Needs mu_ held, because it reads lostReason_. The reason is empty when the owner simply closed
  // the connection or Close() was called here, and then the brackets are left out.
  Error lostError() const {
    return Error::Plain(fmt::format("{} stopped serving this configuration folder{}",
                                    DescribeOwner(greeting_.owner),
                                    lostReason_.empty() ? "" : " (" + lostReason_ + ")"));
  }
  // Keeps the id and the byte counts of the last known state and replaces the phase and the error.
  SendJobSnapshot lostSnapshot(SendJobSnapshot s) const {
    s.phase = SendJobPhase::Failed;
    s.error =
        Error::Plain(fmt::format("{} stopped before the send finished", DescribeOwner(greeting_.owner)));
    return s;
  }

  // The body of the reader thread. Lines already buffered are drained before the first poll(),
  // since they would not make the socket readable. Each way out of the loop leads to disconnect().
  void readLoop() {
    std::string reason;
    // The greeting may have brought more lines already.
    bool ok = drain(reason);
    while (ok) {
      pollfd fds[2] = {{wire_->fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        reason = "poll failed";
        break;
      }
      // Stopping comes before reading: what is still in the socket when Close() is called is not
      // handled any more.
      if (fds[1].revents != 0) break;
      char buf[65536];
      // With no timeout and no stop, the socket itself ended the poll. An error or hang-up is not
      // looked at there but shows here, as a failed read or as zero bytes.
      const ssize_t n = ::recv(wire_->fd, buf, sizeof(buf), 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        reason = std::strerror(errno);
        break;
      }
      if (auto st = reader_.Feed(std::string_view(buf, static_cast<size_t>(n))); !st) {
        reason = st.error().Text();
        break;
      }
      ok = drain(reason);
    }
    disconnect(reason);
  }

  // Handles every complete line; false when the owner said something unreadable.
  bool drain(std::string& reason) {
    // One read may bring several lines or part of one; a partial line stays in the reader until
    // the next Feed().
    while (auto line = reader_.Next()) {
      auto msg = wire::ParseMessage(*line);
      if (!msg) {
        reason = msg.error().Text();
        return false;
      }
      const std::string type = JsonStringOr(*msg, "type");
      if (type == "response") {
        auto id = JsonInt(*msg, "id");
        // An answer without an id belongs to nobody; it is skipped and the connection goes on.
        if (!id) continue;
        std::lock_guard lk(mu_);
        // No entry means the answer to a cancel, or one that came after its caller had given up.
        if (auto it = pending_.find(*id); it != pending_.end()) {
          it->second = std::move(*msg);
          // All callers sleep on the one condition variable, so all are woken and each checks its
          // own id.
          cv_.notify_all();
        }
      } else if (type == "event") {
        // An event this client cannot read is passed over, and so is a message of an unknown type;
        // neither ends the connection.
        if (auto ev = wire::EventFromMessage(*msg)) onEvent(std::move(*ev));
      } else if (type == "refused") {
        // The owner's words end up in lostError(), which waiting callers then return.
        reason = JsonStringOr(*msg, "message");
        return false;
      }
    }
    return true;
  }

  // Runs on the reader thread. The job is updated before the event goes to the hub, so a handler
  // that asks the job for its snapshot does not see an older state than the event it was given.
  void onEvent(Event ev) {
    const SendJobSnapshot* snap = nullptr;
    if (const auto* p = std::get_if<SendProgress>(&ev)) snap = &p->send;
    if (const auto* f = std::get_if<SendFinished>(&ev)) snap = &f->send;
    std::string key;
    if (snap) {
      std::lock_guard lk(mu_);
      if (auto it = jobs_.find(snap->id); it != jobs_.end()) {
        // Takes the job's own lock inside mu_. The reverse order never occurs, as a job knows
        // nothing of the client's lock.
        it->second->Update(*snap);
      } else if (startsPending_ > 0) {
        auto [e, fresh] = early_.try_emplace(snap->id, *snap);
        // The first snapshot of an unknown job is stored as it comes; a later one replaces it only
        // if it is newer.
        if (!fresh && isNewer(*snap, e->second)) e->second = *snap;
      }
      // Progress of job 7 goes out under "send:7", apart from that of job 8. The SendFinished of a
      // job carries no key.
      if (std::holds_alternative<SendProgress>(ev)) key = "send:" + std::to_string(snap->id);
    }
    if (std::holds_alternative<PeersChanged>(ev)) key = "peers";
    hub_->Emit(std::move(ev), std::move(key));
  }

  void disconnect(const std::string& reason) {
    std::vector<std::shared_ptr<RemoteSendJob>> unfinished;
    {
      std::lock_guard lk(mu_);
      if (disconnected_) return;
      disconnected_ = true;
      lostReason_ = reason;
      // The jobs are only collected under mu_; updating them and emitting their events happens
      // after it is released.
      for (const auto& [id, job] : jobs_) {
        if (!IsFinal(job->Snapshot().phase)) unfinished.push_back(job);
      }
      cv_.notify_all();
    }
    // The owner is gone, and with it these sends: they end here as failed.
    for (const auto& job : unfinished) {
      const SendJobSnapshot lost = lostSnapshot(job->Snapshot());
      // Update() refuses a job that is already final, so only a send that ended here is announced.
      if (job->Update(lost)) hub_->Emit(SendFinished{lost});
    }
    // Called on the reader's thread without mu_, so the callback may ask Connected(). Close()
    // joins this very thread and has to be called from another.
    if (options_.onDisconnect) options_.onDisconnect();
  }

  std::shared_ptr<Wire> wire_;
  OwnerGreeting greeting_;
  ClientOptions options_;
  wire::LineReader reader_;
  std::shared_ptr<EventHub> hub_;
  int stopFd_ = -1;
  std::thread thread_;

  // Guards the members below, down to startsPending_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // One entry for each Call() in progress, filled by the reader and removed by the caller.
  std::map<int64_t, std::optional<Json>> pending_;
  int64_t nextID_ = 1;
  bool disconnected_ = false;
  bool closed_ = false;
  std::string lostReason_;
  std::map<uint64_t, std::shared_ptr<RemoteSendJob>> jobs_;
  // Latest snapshots of sends whose id is not known here, kept while a start waits for its answer.
  std::map<uint64_t, SendJobSnapshot> early_;
  int startsPending_ = 0;
};

}  // namespace

namespace owner_detail {

// Connects, checks whose process is listening, exchanges greetings and hands the socket to a new
// client. The flag behind refused is written only on a failure after the socket exists, so callers
// set it to false first. It becomes true when trying again would not help.
Result<std::unique_ptr<OwnerClient>> ConnectClient(const std::string& socketPath,
                                                   const ClientOptions& options, bool* refused) {
  auto addr = UnixAddress::For(socketPath);
  if (!addr) return Fail(addr.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Os(errno, "create a socket"));
  // Until the client object takes over the descriptor, each failing return has to go through here,
  // as this is what closes it.
  auto fail = [&](Error e, bool turnedAway) -> Result<std::unique_ptr<OwnerClient>> {
    ::close(fd);
    if (refused) *refused = turnedAway;
    return Fail(std::move(e));
  };
  if (::connect(fd, addr->Addr(), addr->Len()) != 0)
    return fail(Error::Os(errno, "connect to " + socketPath), false);
  // Only the folder's user (or the administrator) may stand behind its owner's socket.
  auto uid = PeerUid(fd);
  if (!uid) return fail(uid.error(), false);
  if (*uid != ::geteuid() && *uid != 0) {
    return fail(Error::Plain("the owner's socket " + socketPath + " belongs to another user"), true);
  }
  auto hello = wire::FrameMessage(wire::ClientHello(options.program, static_cast<int>(::getpid())));
  if (!hello) return fail(hello.error(), false);
  // A refusing owner may already have closed: its reason is still there to read, so a failed
  // write is only noted and the answer read all the same.
  if (auto st = WriteAll(fd, *hello); !st) log::Debug("owner", "hello not written: {}", st.error());
  wire::LineReader reader;
  // One deadline for the whole greeting, so an owner that sends it byte by byte gains no extra
  // time.
  const auto deadline = std::chrono::steady_clock::now() + options.connectTimeout;
  for (;;) {
    if (auto line = reader.Next()) {
      auto msg = wire::ParseMessage(*line);
      if (!msg) return fail(msg.error(), false);
      const bool isRefusal = JsonStringOr(*msg, "type") == "refused";
      auto greeting = wire::ParseOwnerHello(*msg);
      if (!greeting) return fail(greeting.error(), isRefusal);
      // The greeting does not carry the path, so the one used to connect is filled in.
      greeting->owner.socketPath = socketPath;
      // The reader moves along with the descriptor, because it may already hold lines that
      // followed the greeting.
      return std::unique_ptr<OwnerClient>(
          std::make_unique<ClientImpl>(fd, std::move(*greeting), std::move(reader), options));
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast cuts fractions off: with 0.4 milliseconds left the count is 0 and the wait is over.
    if (left.count() <= 0) return fail(Error::Plain("the owner did not greet in time"), false);
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return fail(Error::Os(errno, "wait for the owner"), false);
    // A timeout or a signal goes back to the top, where the deadline decides.
    if (n <= 0) continue;
    char buf[65536];
    const ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
    if (got == 0) return fail(Error::Plain("the owner closed the connection"), false);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::Os(errno, "read from the owner"), false);
    }
    if (auto st = reader.Feed(std::string_view(buf, static_cast<size_t>(got))); !st)
      return fail(st.error(), false);
  }
}

}  // namespace owner_detail

}  // namespace quornale::engine
