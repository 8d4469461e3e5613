/*
 * Turns queueing and sending actions into changes of `app.send`, which is read and written under
 * `app.mu`, and into calls on the engine. Paths and texts become drafts; startSend copies the
 * drafts, raises `sending` and gives the copy to an engine job. OnSendEvent then folds that job's
 * progress into the same fields until finish closes the send; endFailed closes one that got no
 * job. While `sending` is true the queue is frozen, except that texts may still be added. Toasts
 * and redraws are requested after the lock is released.
 */
#include "desktop/send/send_workflow.hpp"

#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <algorithm>
#include <set>

#include "desktop/app/desktop_app.hpp"
#include "desktop/send/send_logic.hpp"
#include "desktop/shell/main_window.hpp"
#include "desktop/work/serial_worker.hpp"
#include "locales/locales.hpp"

namespace quornale::desktop {
namespace {

// Counted in UTF-8 bytes after trimming, not in characters: 65,536 bytes still pass, while 30,000
// characters of three bytes each make 90,000 and are refused.
constexpr size_t kMaxTextBytes = 65536;

TimePoint now() {
  return SystemClock()();
}

std::string text(const DesktopApp& app, std::string_view key) {
  return locales::Format(app.displayLocale(), key);
}

Status failWith(const DesktopApp& app, std::string_view key) {
  return Fail(text(app, key));
}

// The send has ended without a job (it could not start, or the code was not found): shown as
// failed with its message in the status line and as a toast.
void endFailed(DesktopApp& app, const std::string& message) {
  {
    std::lock_guard lk(app.mu);
    SendState& s = app.send;
    s.sending = false;
    s.sendResolving = false;
    s.activeSend.reset();
    // `sendSessionVisible` is left as it is, so the failure stays on show until
    // DismissSendSession. The drafts are not touched either and can be sent again.
    s.sendFailed = true;
    s.sendCompletedAt = now();
    s.sendStatus = message;
  }
  app.pushToast(QString::fromStdString(message));
  app.requestRedraw();
}

// Starts a send of the whole queue to `target`, shown as going to `peerName`. `resolving`: the
// target is a six-digit code still to be looked up.
void startSend(DesktopApp& app, engine::SendTarget target, const std::string& peerName, bool resolving) {
  std::vector<engine::DraftItem> items;
  {
    std::lock_guard lk(app.mu);
    SendState& s = app.send;
    // Tested in the same hold of the lock that sets `sending` below, so two calls cannot both
    // start a send.
    if (s.sending || s.drafts.empty()) return;
    items = s.drafts;
    // Kept apart from `drafts`, which may gain texts during the send: finish uses this list to
    // know which drafts to remove and how many to report.
    s.sendItems = items;
    s.sendTotal = 0;
    for (const auto& d : items) s.sendTotal += d.SizeBytes;
    s.sending = true;
    s.sendSessionVisible = true;
    s.sendFailed = false;
    s.sendResolving = resolving;
    target.name = peerName;
    s.sendTargetPeer = target;
    s.sendPhase = "PREPARING";
    // The counters, speed and sample marks start afresh, so nothing of an earlier send shows in
    // this one. Start and last sample share one clock reading.
    s.sendAccepted = s.sendSentBytes = 0;
    s.sendSpeedBps = 0;
    s.sendStartedAt = s.sendLastSampleAt = now();
    s.sendCompletedAt = TimePoint{};
    s.sendLastSampleOff = 0;
    if (resolving) {
      s.sendStatus = text(app, "labelConnecting") + "…";
    } else {
      const locales::Arg args[] = {{"peer", peerName}};
      s.sendStatus = locales::Format(app.displayLocale(), "sendStatusPreparing", args);
    }
    // With no job stored, OnSendEvent ignores every send event until the new job is put in below.
    s.activeSend.reset();
  }
  // Only the endpoint carries the name; a code's target is named by what it resolves to.
  if (target.kind != engine::SendTarget::Kind::Endpoint) target.name.clear();
  // Called without the lock. `items` can be moved away because `sendItems` holds its own copy; on
  // an error endFailed takes back the `sending` set above.
  auto job = app.engine().StartSend(target, std::move(items));
  if (!job) {
    endFailed(app, FormatSendError(app.displayLocale(), job.error()));
    return;
  }
  {
    std::lock_guard lk(app.mu);
    app.send.activeSend = *job;
  }
  // Quit cancels it and waits for it.
  app.registerSendJob(*job);
  app.requestRedraw();
}

// Closes the running send from its last snapshot; OnSendEvent has already matched the job's id.
// Any phase but Completed counts as failed and leaves the queue whole. `toast` is filled only on
// failure, so a completed send shows just its status line.
void finish(DesktopApp& app, const engine::SendJobSnapshot& snap) {
  std::string toast;
  {
    std::lock_guard lk(app.mu);
    SendState& s = app.send;
    s.sending = false;
    s.sendResolving = false;
    s.activeSend.reset();
    s.sendCompletedAt = now();
    const std::string tag = app.displayLocale();
    if (snap.phase != engine::SendJobPhase::Completed) {
      s.sendFailed = true;
      // A code nobody answered is an invalid code to the user.
      if (snap.phase == engine::SendJobPhase::NotFound &&
          s.sendTargetPeer.kind == engine::SendTarget::Kind::Code)
        s.sendStatus = locales::Format(tag, "errInvalidCode");
      else
        s.sendStatus = FormatSendError(tag, snap.error.value_or(Error::Plain("send failed")));
      toast = s.sendStatus;
    } else {
      s.sendFailed = false;
      s.sendPhase = "COMPLETED";
      // Set to the full total rather than left at the last progress event, which may have reported
      // less.
      s.sendAccepted = s.sendSentBytes = s.sendTotal;
      const double secs = std::chrono::duration<double>(s.sendCompletedAt - s.sendStartedAt).count();
      // The average over the whole send, waiting included: 50,000,000 bytes in 4 s give 12,500,000
      // bytes per second. At 0.05 s or less, or with nothing to count, the last measured speed
      // stays, which also avoids dividing by almost zero.
      if (secs > 0.05 && s.sendTotal > 0) s.sendSpeedBps = static_cast<double>(s.sendTotal) / secs;
      // Only what was sent leaves the queue: a text queued while the send ran stays for the next.
      std::set<std::string> sent;
      for (const auto& d : s.sendItems) sent.insert(d.ID);
      std::erase_if(s.drafts, [&](const engine::DraftItem& d) { return sent.contains(d.ID); });
      const locales::Arg args[] = {{"count", static_cast<int64_t>(s.sendItems.size())},
                                   {"peer", s.sendTargetPeer.name}};
      s.sendStatus = locales::Format(tag, "sendStatusCompleted", args);
    }
  }
  if (!toast.empty()) app.pushToast(QString::fromStdString(toast));
  app.requestRedraw();
}

}  // namespace

// Checks `sending` at once, then examines the paths one by one in `work`. The lock is taken to
// test the queue, released while a path is read, and taken again to append.
void AddLocalPaths(DesktopApp& app, std::vector<std::string> paths) {
  if (paths.empty()) return;
  {
    std::lock_guard lk(app.mu);
    if (app.send.sending) return;
  }
  const std::string tag = app.displayLocale();
  // Captures the paths and the locale tag by value, since the work may run after this call has
  // returned. `app` is held by reference and must outlive it.
  auto work = [&app, paths = std::move(paths), tag] {
    std::string problem;
    bool added = false;
    for (const std::string& path : paths) {
      {
        std::lock_guard lk(app.mu);
        if (app.send.sending) return;
        // Tested before the path is read, so no folder is walked for an item that cannot be
        // queued. With 999 queued and three new paths, the first is added, the second stops the
        // loop here and the third is not looked at.
        if (app.send.drafts.size() >= engine::kMaxSendItems) {
          problem = locales::Format(tag, "errDraftMaxItems");
          break;
        }
      }
      // Walks folders and reads sizes: never under the lock.
      auto item = engine::PrepareDraftItem(path);
      if (!item) {
        problem = item.error().Text();
        // One bad path does not stop the ones after it.
        continue;
      }
      std::lock_guard lk(app.mu);
      // Both tests are repeated because a send may have started, or a text been queued, while the
      // path was read without the lock.
      if (app.send.sending) return;
      if (app.send.drafts.size() >= engine::kMaxSendItems) {
        problem = locales::Format(tag, "errDraftMaxItems");
        break;
      }
      app.send.drafts.push_back(std::move(*item));
      app.send.sendStatus.clear();
      added = true;
    }
    if (!problem.empty()) app.pushToast(QString::fromStdString(problem));
    if (added || !problem.empty()) app.requestRedraw();
  };
  SerialWorker* worker = app.services().worker;
  // `work` is passed without a move so that it is still whole if Post refuses it. Then, or with no
  // worker, it runs right here and the caller waits for it.
  if (!worker || !worker->Post(work)) work();
}

Status AddTextDraft(DesktopApp& app, const QString& input) {
  const QByteArray utf8 = input.trimmed().toUtf8();
  if (utf8.isEmpty()) return failWith(app, "errTextEmpty");
  if (static_cast<size_t>(utf8.size()) > kMaxTextBytes) return failWith(app, "errTextTooLarge");
  auto item =
      engine::PrepareTextDraftItem(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
  if (!item) return Fail(item.error());
  {
    std::lock_guard lk(app.mu);
    // Tested in the same hold of the lock as the append, so paths being added on the worker cannot
    // take the last place in between.
    if (app.send.drafts.size() >= engine::kMaxSendItems) return failWith(app, "errDraftMaxItems");
    app.send.drafts.push_back(std::move(*item));
    // During a send the status line belongs to that send and must not be wiped.
    if (!app.send.sending) app.send.sendStatus.clear();
  }
  app.requestRedraw();
  return Ok();
}

// Asks for no redraw itself, unlike AddTextDraft; the same goes for ClearDrafts.
void RemoveDraft(DesktopApp& app, const std::string& draftId) {
  std::lock_guard lk(app.mu);
  if (app.send.sending) return;
  std::erase_if(app.send.drafts, [&](const engine::DraftItem& d) { return d.ID == draftId; });
}

void ClearDrafts(DesktopApp& app) {
  std::lock_guard lk(app.mu);
  if (app.send.sending) return;
  app.send.drafts.clear();
  app.send.sendStatus.clear();
}

void StartSendToPeer(DesktopApp& app, const engine::NearbyPeer& peer) {
  engine::SendTarget t = engine::SendTarget::Endpoint(peer.Host, peer.Port, peer.CertSHA256);
  // Not among the arguments of Endpoint, so it has to be copied separately.
  t.supportsBatch = peer.SupportsBatch;
  startSend(app, std::move(t), peer.Name, false);
}

// The input is checked before startSend touches any field, which is why an error leaves everything
// as it was. Ok means only that the input was well formed: a send that then fails to start is
// reported through endFailed.
Status StartSendWithCode(DesktopApp& app, const QString& input) {
  const std::string code = input.trimmed().toStdString();
  if (code.size() >= 18 && code.starts_with(engine::kInvitationPrefix)) {
    auto inv = engine::ParseInvitation(code);
    if (!inv) return failWith(app, "errInvalidCode");
    // Read again by the engine's job (no network); the name is the invitation's address.
    startSend(app, engine::SendTarget::Code(code), inv->Host + ":" + std::to_string(inv->Port), false);
    return Ok();
  }
  auto digits = engine::NormalizeSixDigits(code);
  if (!digits) return failWith(app, "errInvalidCode");
  // The digits stand in as the name until a progress event brings the device's own. `true` marks
  // the lookup, during which CancelSend does nothing.
  startSend(app, engine::SendTarget::Code(*digits), *digits, true);
  return Ok();
}

void CancelSend(DesktopApp& app) {
  std::shared_ptr<engine::SendJob> job;
  {
    std::lock_guard lk(app.mu);
    if (app.send.sendResolving) return;
    // The copied pointer keeps the job alive after the lock is released, even if `activeSend` is
    // reset meanwhile. No send field changes here; finish does that when the job's last event
    // comes.
    job = app.send.activeSend;
  }
  if (job) job->Cancel();  // returns at once; the outcome arrives as an event
}

void DismissSendSession(DesktopApp& app) {
  {
    std::lock_guard lk(app.mu);
    if (app.send.sending) return;
    app.send.sendSessionVisible = false;
    app.send.sendStatus.clear();
    app.send.sendFailed = false;
  }
  app.requestRedraw();
}

void HandleRadarPeerClick(DesktopApp& app, const engine::NearbyPeer& peer) {
  size_t queued = 0;
  bool sending = false;
  {
    // Only a brief look under the lock, since startSend takes it again; startSend also repeats
    // both tests before it starts anything.
    std::lock_guard lk(app.mu);
    queued = app.send.drafts.size();
    sending = app.send.sending;
  }
  app.setActiveTab(QStringLiteral("send"));
  if (queued > 0 && !sending) {
    StartSendToPeer(app, peer);
  } else if (app.isLive()) {
    PickFiles(app, false);
  } else {
    app.selectFirstTarget = QString::fromStdString(peer.Name);
    app.selectFirstOpen = true;
    app.requestRedraw();
  }
}

void OnSendEvent(DesktopApp& app, const engine::Event& ev) {
  const engine::SendJobSnapshot* snap = nullptr;
  bool final = false;
  if (const auto* p = std::get_if<engine::SendProgress>(&ev)) snap = &p->send;
  if (const auto* f = std::get_if<engine::SendFinished>(&ev)) {
    snap = &f->send;
    final = true;
  }
  if (!snap) return;
  {
    // The lock is held for the id check alone, because finish and the block below take it
    // themselves.
    std::lock_guard lk(app.mu);
    // Only the send this window started (the folder's other programs send too).
    if (!app.send.activeSend || app.send.activeSend->ID() != snap->id) return;
  }
  if (final) {
    finish(app, *snap);
    return;
  }
  // Returning here keeps `sendResolving` true. The first progress event in another phase clears
  // it, and from then on CancelSend works.
  if (snap->phase == engine::SendJobPhase::Resolving) return;  // still looking up the code
  {
    std::lock_guard lk(app.mu);
    SendState& s = app.send;
    s.sendResolving = false;
    // An empty name keeps the one shown so far, such as the typed digits. finish puts this name in
    // the completed status.
    if (!snap->peerName.empty()) s.sendTargetPeer.name = snap->peerName;
    FoldSendProgress(s, engine::SendJobPhaseName(snap->phase), snap->confirmedBytes, snap->sentBytes,
                     snap->totalBytes, now(), app.displayLocale());
  }
  app.requestRedraw();
}

QFileDialog* OpenFilePicker(DesktopApp& app, bool folders) {
  MainWindow* win = app.showWindow();
  if (!win) win = app.win();
  auto* dlg =
      new QFileDialog(win, QString::fromStdString(text(app, folders ? "btnChooseFolder" : "btnChooseFiles")));
  dlg->setObjectName(QStringLiteral("send-file-picker"));
  // The dialog deletes itself when closed, so the returned pointer must not be kept beyond that.
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setWindowModality(Qt::WindowModal);
  dlg->setAcceptMode(QFileDialog::AcceptOpen);
  if (folders) {
    dlg->setFileMode(QFileDialog::Directory);
    dlg->setOption(QFileDialog::ShowDirsOnly, true);
  } else {
    dlg->setFileMode(QFileDialog::ExistingFiles);
  }
  // `app` is the connection's context, so the handler cannot run once it is destroyed. A cancelled
  // dialog sends no signal and queues nothing.
  QObject::connect(dlg, &QFileDialog::filesSelected, &app, [&app](const QStringList& chosen) {
    std::vector<std::string> paths;
    for (const QString& p : chosen)
      if (!p.isEmpty()) paths.push_back(p.toStdString());
    AddLocalPaths(app, std::move(paths));
  });
  dlg->open();
  return dlg;
}

void PickFiles(DesktopApp& app, bool folders) {
  if (!app.isLive()) return;
  OpenFilePicker(app, folders);
}

void PasteClipboard(DesktopApp& app) {
  QClipboard* cb = QGuiApplication::clipboard();
  // A clipboard holding only white space or no text, an image for instance, also ends up empty
  // here.
  const QString t = cb ? cb->text().trimmed() : QString();
  if (t.isEmpty()) {
    app.pushToast(QString::fromStdString(text(app, "toastClipboardEmpty")));
    return;
  }
  if (Status st = AddTextDraft(app, t); !st) app.pushToast(QString::fromStdString(st.error().Text()));
}

}  // namespace quornale::desktop
