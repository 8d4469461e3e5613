// `history` and `settings`: the folder's bookkeeping. When another program owns the configuration
// folder they act on its live store and settings through its socket; otherwise through an engine
// started offline (settings, identity and history; no receiver, no discovery), which holds the
// folder for the few milliseconds the command takes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "common/clock.hpp"
#include "common/encoding.hpp"
#include "engine/engine.hpp"

namespace quornale::cli {

namespace {

// Formats epoch milliseconds as local time to the minute. The division drops the milliseconds, so
// 1700000000000 becomes 1700000000 and prints as "2023-11-14 22:13" in UTC. The result takes 16
// characters for a four-digit year, well inside the buffer.
std::string localTime(int64_t millis) {
  std::time_t t = static_cast<std::time_t>(millis / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// Builds the JSON form of a record for the event output. Optional values (trashedAtMilli,
// errorMessage, savedPath, trashedPath) are left out when unset instead of being written empty, so
// a reader has to test for the key.
OrderedJson recordJson(const engine::HistoryRecord& r) {
  OrderedJson j = OrderedJson::object();
  j["event"] = "record";
  j["id"] = r.ID;
  j["direction"] = r.Outbound ? "send" : "receive";
  j["peerName"] = r.PeerName;
  j["sessionId"] = r.SessionID;
  j["state"] = r.State.str();
  j["confirmedBytes"] = r.ConfirmedBytes;
  j["totalBytes"] = r.TotalBytes;
  j["updatedAtMilli"] = r.UpdatedAtMilli;
  if (r.TrashedAtMilli > 0) j["trashedAtMilli"] = r.TrashedAtMilli;
  if (!r.ErrorMessage.empty()) j["errorMessage"] = r.ErrorMessage;
  OrderedJson items = OrderedJson::array();
  for (const auto& it : r.Items) {
    OrderedJson i = OrderedJson::object();
    i["transferId"] = it.TransferID;
    i["kind"] = it.Kind;
    i["name"] = it.Name;
    i["sizeBytes"] = it.SizeBytes;
    if (!it.SavedPath.empty()) i["savedPath"] = it.SavedPath;
    if (!it.TrashedPath.empty()) i["trashedPath"] = it.TrashedPath;
    items.push_back(std::move(i));
  }
  j["items"] = std::move(items);
  return j;
}

// Reports one record both as an event and as text lines. `trash` says which list the record came
// from: it picks the trashing time over the last update, the days left over the error message, and
// the trash paths over the saved ones.
void printRecord(Output& out, const engine::HistoryRecord& r, bool trash) {
  out.Event(recordJson(r));
  std::string when = localTime(trash ? r.TrashedAtMilli : r.UpdatedAtMilli);
  std::string extra;
  if (trash) {
    // The count is compared with 1 for the plural, so it reads "1 day left" but "0 days left" and
    // "2 days left".
    extra = fmt::format("  ({} day{} left)", r.DaysRemainingInTrash(std::chrono::system_clock::now()),
                        r.DaysRemainingInTrash(std::chrono::system_clock::now()) == 1 ? "" : "s");
  } else if (!r.ErrorMessage.empty()) {
    extra = "  " + r.ErrorMessage;
  }
  // Eight characters of the identifier are enough to type back, since findRecord accepts a prefix
  // of four or more. The widths pad but do not cut: a peer name longer than 20 characters pushes
  // the later columns to the right.
  out.Line(fmt::format("{}  {}  {} {:<20} {:<11} {:>10}  {}{}", r.ID.substr(0, 8), when,
                       r.Outbound ? "to  " : "from", r.PeerName, r.State.str(), humanBytes(r.TotalBytes),
                       r.PrimaryName(), extra));
  for (const auto& it : r.Items) {
    const std::string& where = trash ? it.TrashedPath : it.SavedPath;
    // Ten spaces put the path under the date column: eight characters of identifier and two of
    // gap. Items without a path in this list print nothing.
    if (!where.empty()) out.Line("          " + where);
  }
}

// The history and settings of the folder, in this process or in its owner.
class Books {
 public:
  // Virtual because openBooks hands out a pointer to this base, and the derived destructors close
  // the engine or the connection.
  virtual ~Books() = default;
  virtual Result<std::vector<engine::HistoryRecord>> List(bool trash) = 0;
  // Two different negatives: an error means the lookup itself failed, an empty optional means that
  // there is no such record. Callers check both before using the record.
  virtual Result<std::optional<engine::HistoryRecord>> Get(const std::string& id) = 0;
  // The outcome tells which of the two happened and may carry a warning even on success.
  // RunHistory uses this for records outside the trash and Delete for those already in it.
  virtual Result<engine::TrashOutcome> DeleteOrTrash(const std::string& id) = 0;
  virtual Status Delete(const std::string& id) = 0;
  virtual Status Restore(const std::string& id) = 0;
  virtual Status EmptyTrash() = 0;
  virtual Result<engine::Settings> Settings() = 0;
  virtual std::string Fingerprint() = 0;
  virtual std::string ConfigDir() = 0;
  virtual Status SetDeviceName(const std::string& name) = 0;
  virtual Status SetReceiveDir(const std::string& path) = 0;
  virtual Status SetTrustedAutoSave(bool on) = 0;
  virtual Status TrustPeer(const std::string& fp, const std::string& name) = 0;
  virtual Status UntrustPeer(const std::string& fp) = 0;
};

// Books of a folder this process owns: calls go straight to the engine or its history store.
class LocalBooks : public Books {
 public:
  explicit LocalBooks(std::shared_ptr<engine::Engine> e) : e_(std::move(e)) {}
  // Closes the engine explicitly, since it is held by a shared pointer and dropping this reference
  // need not be the last one.
  ~LocalBooks() override { e_->Close(); }
  Result<std::vector<engine::HistoryRecord>> List(bool trash) override {
    return trash ? e_->History().ListTrashed() : e_->History().List();
  }
  Result<std::optional<engine::HistoryRecord>> Get(const std::string& id) override {
    return e_->History().Get(id);
  }
  Result<engine::TrashOutcome> DeleteOrTrash(const std::string& id) override { return e_->TrashOrDelete(id); }
  Status Delete(const std::string& id) override { return e_->History().Delete(id); }
  Status Restore(const std::string& id) override { return e_->History().Restore(id); }
  Status EmptyTrash() override { return e_->History().EmptyTrash(); }
  Result<engine::Settings> Settings() override { return e_->Settings(); }
  std::string Fingerprint() override { return e_->Fingerprint(); }
  std::string ConfigDir() override { return e_->ConfigDir(); }
  Status SetDeviceName(const std::string& name) override { return e_->SetDeviceName(name); }
  Status SetReceiveDir(const std::string& path) override { return e_->SetReceiveDir(path); }
  Status SetTrustedAutoSave(bool on) override { return e_->SetTrustedAutoSave(on); }
  // The command line takes a fingerprint and a name, so the engine's third argument is left empty.
  // OwnerBooks does the same, which keeps both routes equal.
  Status TrustPeer(const std::string& fp, const std::string& name) override {
    return e_->TrustPeer(fp, name, "");
  }
  Status UntrustPeer(const std::string& fp) override { return e_->UntrustPeer(fp); }

 private:
  std::shared_ptr<engine::Engine> e_;
};

// Books of a folder another program owns: the same operations, sent through the client connection,
// which is closed with this object.
class OwnerBooks : public Books {
 public:
  explicit OwnerBooks(std::unique_ptr<engine::OwnerClient> c) : c_(std::move(c)) {}
  ~OwnerBooks() override { c_->Close(); }
  Result<std::vector<engine::HistoryRecord>> List(bool trash) override { return c_->ListHistory(trash); }
  Result<std::optional<engine::HistoryRecord>> Get(const std::string& id) override {
    return c_->GetHistory(id);
  }
  Result<engine::TrashOutcome> DeleteOrTrash(const std::string& id) override { return c_->DeleteOrTrash(id); }
  Status Delete(const std::string& id) override { return c_->DeleteHistory(id); }
  Status Restore(const std::string& id) override { return c_->RestoreHistory(id); }
  Status EmptyTrash() override { return c_->EmptyTrash(); }
  Result<engine::Settings> Settings() override { return c_->Settings(); }
  // Taken from the owner's greeting, as is the folder below, so neither of them has an error to
  // report.
  std::string Fingerprint() override { return c_->Greeting().fingerprint; }
  std::string ConfigDir() override { return c_->Greeting().configDir; }
  Status SetDeviceName(const std::string& name) override { return c_->SetDeviceName(name); }
  Status SetReceiveDir(const std::string& path) override { return c_->SetReceiveDir(path); }
  Status SetTrustedAutoSave(bool on) override { return c_->SetTrustedAutoSave(on); }
  Status TrustPeer(const std::string& fp, const std::string& name) override {
    return c_->TrustPeer(fp, name, "");
  }
  Status UntrustPeer(const std::string& fp) override { return c_->UntrustPeer(fp); }

 private:
  std::unique_ptr<engine::OwnerClient> c_;
};

// The folder's books for a command; null (with `rc` set and the reason printed) when there are none.
std::unique_ptr<Books> openBooks(const GlobalOptions& g, Output& out, const std::string& command, int& rc) {
  FolderAccess folder = OpenFolder(g, out, command);
  // OpenFolder has already printed the reason, so the code is just passed on as the exit status.
  if (folder.failure != kExitOK) {
    rc = folder.failure;
    return nullptr;
  }
  // A client means that another program owns the folder. Without one this command holds the lock,
  // which is handed on to the engine started below.
  if (folder.client) return std::make_unique<OwnerBooks>(std::move(folder.client));
  // Starting the engine creates the identity when it is missing, so the fingerprint shown is the
  // one peers will pin.
  auto e = StartEngineFor(g, out, EngineUse::Offline, std::move(folder.lock), command);
  if (!e) {
    rc = kExitFailure;
    return nullptr;
  }
  return std::make_unique<LocalBooks>(std::move(e));
}

// Finds a record by its full identifier or an unambiguous prefix (at least 4 characters).
// alsoOtherList: the prefix is looked up in both lists at once, so that one matching a record in
// each is ambiguous rather than resolved by whichever list is searched first.
Result<std::string> findRecord(Books& h, const std::string& id, bool inTrash, bool alsoOtherList = false) {
  // A full identifier wins before any prefix search and is accepted whichever list the record is
  // in. Callers that need a trashed record therefore still have to check InTrash.
  auto exact = h.Get(id);
  if (!exact) return Fail(exact.error());
  if (*exact) return id;
  std::vector<std::string> matches;
  if (id.size() >= 4) {
    // The preferred list comes first. For restore (inTrash true, alsoOtherList false) the trash is
    // searched and the loop then breaks; for delete (false, true) the live list and the trash are
    // both searched.
    for (bool trash : {inTrash, !inTrash}) {
      if (trash != inTrash && !alsoOtherList) break;
      auto records = h.List(trash);
      if (!records) return Fail(records.error());
      for (const auto& r : *records) {
        if (r.ID.starts_with(id)) matches.push_back(r.ID);
      }
    }
  }
  // One match is needed. With two records starting with "3f2a", that prefix is refused as
  // ambiguous, and a longer one has to be given.
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1) return Fail(fmt::format("several history records start with \"{}\"", id));
  return Fail(fmt::format("no history record \"{}\"", id));
}

}  // namespace

// Runs one history subcommand and returns the process exit code: kExitUsage for a bad command
// line, kExitFailure when the store reports an error. The folder is opened before the arguments
// are checked, so a folder failure is reported first.
int RunHistory(const GlobalOptions& g, const std::vector<std::string>& args) {
  // Declared before the books so that it outlives them: the engine is started with a reference to
  // it and closes when the books are destroyed.
  Output out(g.json, ::isatty(STDOUT_FILENO) == 1);
  int rc = kExitOK;
  auto books = openBooks(g, out, "history", rc);
  if (!books) return rc;
  Books* h = books.get();
  const std::string cmd = args.empty() ? "list" : args[0];
  // `n` counts the subcommand itself. No arguments at all count as one, because a bare `history`
  // means `list`; `history restore` without an ID has one where two are needed and prints the
  // usage.
  auto needArgs = [&](size_t n) {
    if (std::max<size_t>(args.size(), 1) != n) {
      out.Error(fmt::format("usage: quornale-cli history {}{}", cmd, n == 2 ? " ID" : ""));
      return false;
    }
    return true;
  };
  if (cmd == "list" || cmd == "trash") {
    if (!needArgs(1)) return kExitUsage;
    const bool trash = cmd == "trash";
    auto records = h->List(trash);
    if (!records) {
      out.Error(records.error().Text());
      return kExitFailure;
    }
    for (const auto& r : *records) printRecord(out, r, trash);
    // An empty list is a success and emits no event, just this line.
    if (records->empty()) out.Line(trash ? "The trash is empty." : "No transfers yet.");
    return kExitOK;
  }
  if (cmd == "restore") {
    if (!needArgs(2)) return kExitUsage;
    // Prefixes are looked up in the trash alone, so a live record sharing the prefix does not make
    // it ambiguous.
    auto id = findRecord(*h, args[1], true);
    if (!id) {
      out.Error(id.error().Text());
      return kExitFailure;
    }
    auto rec = h->Get(*id);
    if (!rec) {
      out.Error(rec.error().Text());
      return kExitFailure;
    }
    // Catches a live record named by its full identifier, and one that disappeared after the
    // lookup.
    if (!*rec || !(*rec)->InTrash()) {
      out.Error("that record is not in the trash");
      return kExitFailure;
    }
    if (auto st = h->Restore(*id); !st) {
      out.Error(st.error().Text());
      return kExitFailure;
    }
    // Read again because the saved paths are wanted as they stand after the restore. The restore
    // has already succeeded, so a failed read merely drops the path lines.
    auto after = h->Get(*id).value_or(std::nullopt);
    OrderedJson ev = OrderedJson::object();
    ev["event"] = "restored";
    ev["id"] = *id;
    out.Event(ev);
    out.Line("Restored " + *id + ".");
    if (after) {
      for (const auto& it : after->Items) {
        if (!it.SavedPath.empty()) out.Line("  " + it.SavedPath);
      }
    }
    return kExitOK;
  }
  if (cmd == "delete") {
    if (!needArgs(2)) return kExitUsage;
    // Searches both lists, because delete applies to live and trashed records alike.
    auto id = findRecord(*h, args[1], false, true);
    if (!id) {
      out.Error(id.error().Text());
      return kExitFailure;
    }
    auto rec = h->Get(*id);
    if (!rec) {
      out.Error(rec.error().Text());
      return kExitFailure;
    }
    // Stays default-constructed when the record is deleted straight from the trash; the report
    // below reads it in both cases.
    engine::TrashOutcome done;
    // Deleting is two-staged: a record already in the trash is removed for good, while any other
    // goes through DeleteOrTrash, which reports whether it was trashed or deleted.
    if (*rec && (*rec)->InTrash()) {
      if (auto st = h->Delete(*id); !st) {
        out.Error(st.error().Text());
        return kExitFailure;
      }
    } else {
      auto r = h->DeleteOrTrash(*id);
      if (!r) {
        out.Error(r.error().Text());
        return kExitFailure;
      }
      done = *r;
    }
    OrderedJson ev = OrderedJson::object();
    ev["event"] = done.trashed ? "trashed" : "deleted";
    ev["id"] = *id;
    // The files are in the trash even when the history file could not be written: that is
    // reported as done, with the write error as a warning.
    if (!done.warning.empty()) ev["warning"] = done.warning;
    out.Event(ev);
    out.Line(done.trashed ? "Moved " + *id + " and its files to the trash (kept for 30 days)."
                          : "Deleted " + *id + ".");
    if (!done.warning.empty()) out.Note("warning: " + done.warning);
    return kExitOK;
  }
  if (cmd == "empty-trash") {
    if (!needArgs(1)) return kExitUsage;
    if (auto st = h->EmptyTrash(); !st) {
      out.Error(st.error().Text());
      return kExitFailure;
    }
    OrderedJson ev = OrderedJson::object();
    ev["event"] = "trash-emptied";
    out.Event(ev);
    out.Line("The trash is empty.");
    return kExitOK;
  }
  out.Error("unknown history command \"" + cmd + "\" (list, trash, restore ID, delete ID, empty-trash)");
  return kExitUsage;
}

// Each subcommand checks its arguments and makes its change, then falls through to the common
// display at the end. A failed change returns before that, so the settings are printed just after
// success.
int RunSettings(const GlobalOptions& g, const std::vector<std::string>& args) {
  Output out(g.json, ::isatty(STDOUT_FILENO) == 1);
  int rc = kExitOK;
  auto e = openBooks(g, out, "settings", rc);
  if (!e) return rc;
  const std::string cmd = args.empty() ? "show" : args[0];

  auto apply = [&](const Status& st) -> bool {
    if (!st) {
      out.Error(st.error().Text());
      return false;
    }
    return true;
  };
  // Returns the exit code so that a caller can print the usage and leave in one statement.
  auto usage = [&](const std::string& u) {
    out.Error("usage: quornale-cli settings " + u);
    return kExitUsage;
  };

  if (cmd == "show") {
    if (args.size() > 1) return usage("show");
  } else if (cmd == "name") {
    if (args.size() != 2) return usage("name NAME");
    if (!apply(e->SetDeviceName(args[1]))) return kExitFailure;
  } else if (cmd == "dir") {
    if (args.size() != 2) return usage("dir PATH");
    std::error_code ec;
    // Made absolute here, against this command's working directory, because the owner that stores
    // the path may run in another one. From /home/a, "../b/x" becomes /home/b/x; the ".." is
    // folded by text alone, without following links.
    auto abs = std::filesystem::absolute(args[1], ec).lexically_normal();
    // The folder is created before the setting is changed, so a path that cannot be created leaves
    // the old setting in place. A folder that already exists is not an error.
    std::filesystem::create_directories(abs, ec);
    if (ec) {
      out.Error(fmt::format("cannot create {}: {}", abs.string(), ec.message()));
      return kExitFailure;
    }
    if (!apply(e->SetReceiveDir(abs.string()))) return kExitFailure;
  } else if (cmd == "autosave") {
    // Other spellings are refused here, so the comparison below can take anything but "on" as
    // "off".
    if (args.size() != 2 || (args[1] != "on" && args[1] != "off")) return usage("autosave on|off");
    if (!apply(e->SetTrustedAutoSave(args[1] == "on"))) return kExitFailure;
  } else if (cmd == "trust") {
    // The name is optional and is passed on empty when it is not given.
    if (args.size() < 2 || args.size() > 3) return usage("trust FINGERPRINT [NAME]");
    if (!apply(e->TrustPeer(args[1], args.size() == 3 ? args[2] : ""))) return kExitFailure;
  } else if (cmd == "untrust") {
    if (args.size() != 2) return usage("untrust FINGERPRINT");
    if (!apply(e->UntrustPeer(args[1]))) return kExitFailure;
  } else {
    out.Error("unknown settings command \"" + cmd +
              "\" (show, name NAME, dir PATH, autosave on|off, trust FP [NAME], untrust FP)");
    return kExitUsage;
  }

  // Asked for after the change, so what is shown comes from the engine or the owner and not from
  // the arguments.
  auto current = e->Settings();
  if (!current) {
    out.Error(current.error().Text());
    return kExitFailure;
  }
  const engine::Settings& s = *current;
  const std::string fp = e->Fingerprint();
  const std::string dir = e->ConfigDir();
  // Show the result (also after a change).
  OrderedJson ev = OrderedJson::object();
  ev["event"] = "settings";
  ev["configDir"] = dir;
  ev["deviceId"] = s.DeviceID;
  ev["deviceName"] = s.DeviceName;
  ev["receiveDir"] = s.ReceiveDir;
  ev["trustedAutoSave"] = s.TrustedAutoSave;
  ev["fingerprint"] = fp;
  OrderedJson peers = OrderedJson::array();
  for (const auto& p : s.TrustedPeers) {
    OrderedJson j = OrderedJson::object();
    j["certSha256"] = p.CertSHA256;
    j["name"] = p.Name;
    if (!p.Platform.empty()) j["platform"] = p.Platform;
    j["addedAtMilli"] = p.AddedAtMilli;
    peers.push_back(std::move(j));
  }
  ev["trustedPeers"] = std::move(peers);
  out.Event(ev);
  out.Line("Device name:   " + s.DeviceName);
  out.Line("Device id:     " + s.DeviceID);
  out.Line("Fingerprint:   " + fp);
  out.Line("Receive to:    " + s.ReceiveDir);
  out.Line(std::string("Auto-save:     ") +
           (s.TrustedAutoSave ? "on (offers from trusted devices are saved without asking)" : "off"));
  out.Line("Config folder: " + dir);
  if (s.TrustedPeers.empty()) {
    out.Line("Trusted:       none");
  } else {
    out.Line("Trusted:");
    for (const auto& p : s.TrustedPeers) {
      out.Line(
          fmt::format("  {}  {}{}", p.CertSHA256, p.Name, p.Platform.empty() ? "" : " (" + p.Platform + ")"));
    }
  }
  return kExitOK;
}

}  // namespace quornale::cli
