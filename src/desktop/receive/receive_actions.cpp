/*
 * Turns clicks in the Receive tab into engine calls. Approving, trusting, declining and cancelling
 * go through runOnWorker, which does the engine's part on the serial worker and brings the status
 * back to the UI thread, where the app's maps are changed and toasts are shown. Issuing a code,
 * dismissing the summary and looking up a radar device call the engine directly. Jobs for the
 * worker hold the shared engine pointer and their own copies of ids and names, as the widgets or
 * offers they came from may be gone when they run.
 */
#include "desktop/receive/receive_actions.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

#include "desktop/app/desktop_app.hpp"
#include "desktop/receive/receive_logic.hpp"
#include "desktop/send/send_workflow.hpp"
#include "desktop/work/serial_worker.hpp"
#include "locales/locales.hpp"

namespace quornale::desktop {
namespace {

std::optional<engine::PendingOffer> findOffer(DesktopApp& app, const std::string& sessionId) {
  for (auto& o : app.engine().PendingOffers())
    if (o.SessionID == sessionId) return std::move(o);
  return std::nullopt;
}

// Runs `work` on the serial worker (inline when there is none, as in a bare test app) and hands
// its status to `done` on the UI thread.
void runOnWorker(DesktopApp& app, std::function<Status()> work, std::function<void(Status)> done) {
  if (SerialWorker* w = app.services().worker) {
    if (w->Post<Status>(std::move(work), &app, std::move(done))) return;
    done(Fail("the application is closing"));
    return;
  }
  // Without a worker both steps finish before this function returns, so callers must have their
  // state ready before calling it.
  done(work());
}

void showError(DesktopApp& app, const Error& err) {
  app.pushToast(QString::fromStdString(err.Text()));
}

// Runs as a second job, queued once the approval's status is back on the UI thread. A failure here
// does not undo the approval.
void trustAfterApproval(DesktopApp& app, const std::string& fingerprint, const std::string& name) {
  auto eng = app.enginePtr();
  runOnWorker(
      app, [eng, fingerprint, name] { return eng->TrustPeer(fingerprint, name, ""); },
      [&app, name](Status st) {
        if (!st) {
          // Saying "trusted" after a failed write would be false: the device is not trusted.
          showError(app, st.error());
          return;
        }
        const locales::Arg args[] = {{"name", name}};
        app.pushToast(
            QString::fromStdString(locales::Format(app.displayLocale(), "toastDeviceTrusted", args)));
      });
}

void approve(DesktopApp& app, const engine::PendingOffer& offer, engine::ConflictDecision decision,
             bool trust) {
  const std::string sid = offer.SessionID;
  // The insert doubles as the check: for a session already in the set `second` is false, and a
  // repeated click ends here without a second job.
  if (!app.approvingOffers.insert(sid).second) return;  // one approval at a time per offer
  app.requestRedraw();
  auto eng = app.enginePtr();
  // The fields are copied because `offer` is only borrowed for this call. In
  // AcceptOfferKeepingBoth, for example, it refers to a local that ends before the worker may have
  // started.
  const std::string sha = offer.ManifestSHA256;
  const std::string fingerprint = offer.SenderCertSHA256;
  const std::string name = offer.SenderName;
  runOnWorker(
      app, [eng, sid, sha, decision] { return eng->Approve(sid, sha, decision); },
      [&app, sid, trust, fingerprint, name](Status st) {
        // The mark is removed before the status is examined, so it goes on failure too. Otherwise
        // the buttons would stay disabled and another attempt would stop at the insert above.
        app.approvingOffers.erase(sid);
        app.requestRedraw();
        if (!st) {
          showError(app, st.error());
          return;
        }
        if (trust) trustAfterApproval(app, fingerprint, name);
      });
}

}  // namespace

void AcceptOffer(DesktopApp& app, const engine::PendingOffer& offer) {
  const std::string& sid = offer.SessionID;
  const auto c = app.conflictChoice.find(sid);
  const AcceptChoice choice = AcceptChoiceFor(offer, c == app.conflictChoice.end() ? 0 : c->second);
  bool trust = false;
  // The entry is erased whatever the approval brings, so after a failed one the sheet shows the
  // box unticked and the user has to tick it again. The conflict choice is kept.
  if (auto t = app.trustSenderChoice.find(sid); t != app.trustSenderChoice.end()) {
    trust = t->second && !offer.SenderCertSHA256.empty();
    app.trustSenderChoice.erase(t);
  }
  approve(app, offer, choice.decision, trust);
}

void AcceptOfferKeepingBoth(DesktopApp& app, const std::string& sessionId) {
  const auto offer = findOffer(app, sessionId);
  if (!offer) return;
  approve(app, *offer, engine::ConflictDecision::KeepBoth, false);
}

void DeclineOffer(DesktopApp& app, const std::string& sessionId) {
  app.trustSenderChoice.erase(sessionId);
  auto eng = app.enginePtr();
  runOnWorker(
      app,
      [eng, sessionId] {
        eng->Reject(sessionId);
        return Status{};
      },
      [&app](Status) { app.requestRedraw(); });
}

bool Approving(const DesktopApp& app, const std::string& sessionId) {
  return app.approvingOffers.contains(sessionId);
}

// Both branches set the digits, the QR matrix and the error together, so an old code is not left
// beside a new error or the other way round.
void OpenConnectionCodeModal(DesktopApp& app) {
  auto bundle = app.engine().IssueConnectionBundle();
  if (!bundle) {
    app.generatedPinDisplay.clear();
    app.generatedQR.clear();
    app.codeError = QString::fromStdString(bundle.error().Text());
  } else {
    app.generatedPinDisplay = QString::fromStdString(bundle->pinDisplay);
    auto qr = engine::BuildQRMatrix(bundle->invitation);
    // A matrix that cannot be built leaves the QR empty but is not treated as an error: the digits
    // still work and stay on show.
    app.generatedQR = qr ? qr->modules : std::vector<std::vector<bool>>{};
    app.codeError.clear();
  }
  // Set after a failure as well, since the dialog is where codeError is displayed.
  app.codeModalOpen = true;
  app.requestRedraw();
}

void CopyTextToClipboard(DesktopApp& app, const QString& text) {
  if (QClipboard* cb = QGuiApplication::clipboard()) cb->setText(text);
  app.pushToast(QString::fromStdString(locales::Format(app.displayLocale(), "toastCopied")));
}

// Requires a host as well as one of the two schemes, so a file: or mailto: link returns false
// without reaching the desktop.
bool OpenWebLink(const QString& url) {
  const QUrl u(url, QUrl::StrictMode);
  const QString scheme = u.scheme().toLower();
  if (!u.isValid() || u.host().isEmpty() ||
      (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
    return false;
  return QDesktopServices::openUrl(u);
}

void RadarPeerClicked(DesktopApp& app, const QString& peerId) {
  const std::string id = peerId.toStdString();
  for (const auto& p : app.engine().NearbyPeers()) {
    if (p.ID != id) continue;
    HandleRadarPeerClick(app, p);
    return;
  }
}

// The redraw is requested only after the worker has made the call, so the next frame is drawn from
// the state the cancel left.
void CancelReceive(DesktopApp& app, const std::string& sessionId) {
  auto eng = app.enginePtr();
  runOnWorker(
      app,
      [eng, sessionId] {
        eng->CancelTransfer(sessionId);
        return Status{};
      },
      [&app](Status) { app.requestRedraw(); });
}

void DismissReceiveSummary(DesktopApp& app) {
  // Memory only (the receiver forgets its summary): no need for the worker.
  app.engine().DismissReceiveSummary();
  app.requestRedraw();
}

}  // namespace quornale::desktop
