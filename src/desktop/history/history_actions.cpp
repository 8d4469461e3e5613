/*
 * Carries out the History tab's deletions, restores and selection changes. Each store action
 * captures the engine handle and plain copies of its targets, runs through onWorker, and updates
 * the app's fields, toasts and redraw in the completion callback. RequestDeleteHistoryRecord and
 * TrashFinishedHistory either forget records directly or open the delete-choice dialog, whose
 * answer then arrives in DeleteChoiceRecordOnly or DeleteChoiceWithFile. The two sides are linked
 * only by the app's deleteChoice fields, which the openers have to set before the dialog shows.
 */
#include "desktop/history/history_actions.hpp"

#include <optional>

#include "desktop/app/desktop_app.hpp"
#include "desktop/history/history_logic.hpp"
#include "desktop/work/serial_worker.hpp"
#include "locales/locales.hpp"

namespace quornale::desktop {
namespace {

// Runs `work` on the serial worker (inline when there is none, as in a bare test app) and hands
// its result to `done` on the UI thread.
template <class R>
void onWorker(DesktopApp& app, std::function<R()> work, std::function<void(R)> done) {
  if (SerialWorker* w = app.services().worker) {
    // When the post is refused, done is never called, so callers must not depend on it for state
    // that has to change in any case.
    if (w->Post<R>(std::move(work), &app, std::move(done))) return;
    return;  // closing: nothing more happens
  }
  done(work());
}

QString text(DesktopApp& app, std::string_view key) {
  return QString::fromStdString(locales::Format(app.displayLocale(), key));
}

void toastError(DesktopApp& app, const Error& err) {
  app.pushToast(QString::fromStdString(err.Text()));
}

// A toast whose action undoes a move to the trash: `undo` runs on the worker, its error (if any)
// becomes the next toast.
void movedToast(DesktopApp& app, const QString& message, std::function<Status(engine::Engine&)> undo) {
  ToastRequest t;
  t.text = message;
  t.actionLabel = text(app, "historyBtnRestore");
  auto eng = app.enginePtr();
  // The action runs only when the user picks it, long after this function has returned, so it
  // holds its own copies of eng and undo. The restore goes through the worker like any other store
  // change.
  t.action = [&app, eng, undo] {
    onWorker<Status>(
        app, [eng, undo] { return undo(*eng); },
        [&app](Status st) {
          if (!st) toastError(app, st.error());
          app.requestRedraw();
        });
  };
  app.pushToast(std::move(t));
}

}  // namespace

void SelectHistory(DesktopApp& app, const QString& id, const QString& itemId) {
  // Choosing the same row and item again costs no redraw.
  if (app.histSelectedID == id && app.histSelectedItemID == itemId) return;
  app.histSelectedID = id;
  app.histSelectedItemID = itemId;
  app.requestRedraw();
}

void ClearHistorySelection(DesktopApp& app, const QString& id) {
  // A different record's selection stays: with "a" selected, a call for "b" changes nothing, while
  // an empty id clears whatever is selected.
  if (!id.isEmpty() && app.histSelectedID != id) return;
  if (app.histSelectedID.isEmpty() && app.histSelectedItemID.isEmpty()) return;
  app.histSelectedID.clear();
  app.histSelectedItemID.clear();
  app.requestRedraw();
}

void RequestDeleteHistoryRecord(DesktopApp& app, const std::string& id) {
  enum class Outcome { Forgotten, Ask, Gone };
  struct Verdict {
    Outcome outcome = Outcome::Gone;
    Status status;
  };
  auto eng = app.enginePtr();
  // Looking up the record, checking the disk and forgetting the record form one job, so the
  // decision and the deletion are not split by a trip to the UI thread. The default Verdict is
  // Gone: a record no longer found leads to a redraw and nothing else.
  onWorker<Verdict>(
      app,
      [eng, id] {
        auto rec = eng->History().Get(id);
        if (!rec) return Verdict{};
        if (RecordHasLiveReceivedFiles(*rec, eng->ReceiveDir())) return Verdict{Outcome::Ask, {}};
        return Verdict{Outcome::Forgotten, eng->History().DeleteRecordOnly(id)};
      },
      [&app, id](Verdict r) {
        const QString qid = QString::fromStdString(id);
        if (r.outcome == Outcome::Ask) {
          app.deleteChoiceBatch = false;
          app.deleteChoiceTargetID = qid;
          app.deleteChoiceOpen = true;
        } else if (r.outcome == Outcome::Forgotten) {
          // The selection is cleared even when forgetting the record failed; the toast then tells
          // the user.
          if (!r.status) toastError(app, r.status.error());
          ClearHistorySelection(app, qid);
        }
        app.requestRedraw();
      });
}

void TrashFinishedHistory(DesktopApp& app) {
  struct Verdict {
    bool ask = false;
    Status status;
  };
  auto eng = app.enginePtr();
  onWorker<Verdict>(
      app,
      [eng] {
        const std::string dir = eng->ReceiveDir();
        // One record with files still on disk is enough to ask. If the second of three has some,
        // the third is not examined, nothing is deleted and the batch dialog opens. Clearing
        // starts only after the loop has found none.
        for (const auto& rec : eng->History().List())
          if (RecordHasLiveReceivedFiles(rec, dir)) return Verdict{true, {}};
        return Verdict{false, eng->History().ClearFinishedRecordsOnly()};
      },
      [&app](Verdict r) {
        if (r.ask) {
          app.deleteChoiceBatch = true;
          // A batch has no single target; clearing the id keeps one from an earlier dialog from
          // lingering.
          app.deleteChoiceTargetID.clear();
          app.deleteChoiceOpen = true;
        } else {
          if (!r.status) toastError(app, r.status.error());
          ClearHistorySelection(app);
        }
        app.requestRedraw();
      });
}

void DeleteChoiceRecordOnly(DesktopApp& app) {
  // Copied before the work is posted, because the fields belong to the UI thread and may describe
  // another dialog by the time the worker runs.
  const bool batch = app.deleteChoiceBatch;
  const std::string target = app.deleteChoiceTargetID.toStdString();
  app.deleteChoiceOpen = false;
  ClearHistorySelection(app);
  app.requestRedraw();
  // Without a target there is nothing to delete; the dialog has still been closed above.
  if (!batch && target.empty()) return;
  auto eng = app.enginePtr();
  onWorker<Status>(
      app,
      [eng, batch, target] {
        return batch ? eng->History().ClearFinishedRecordsOnly() : eng->History().DeleteRecordOnly(target);
      },
      [&app](Status st) {
        if (!st) toastError(app, st.error());
        app.requestRedraw();
      });
}

void DeleteChoiceWithFile(DesktopApp& app) {
  const bool batch = app.deleteChoiceBatch;
  const std::string target = app.deleteChoiceTargetID.toStdString();
  app.deleteChoiceOpen = false;
  // Cleared before the outcome is known, so the selection does not come back if the move fails.
  ClearHistorySelection(app);
  app.requestRedraw();
  auto eng = app.enginePtr();
  if (batch) {
    onWorker<Status>(
        app, [eng] { return eng->History().MoveAllFinishedToTrash(); },
        [&app](Status st) {
          // Saying "moved" after a failed move would be false: the error is the toast.
          if (!st) {
            toastError(app, st.error());
          } else {
            movedToast(app, text(app, "toastMovedToTrash"),
                       [](engine::Engine& e) { return e.History().RestoreAll(); });
          }
          app.requestRedraw();
        });
    return;
  }
  if (target.empty()) return;
  // There are three endings: an error is shown as a toast, a move to the trash gets a toast with a
  // restore action, and success without trashing only redraws.
  onWorker<Result<engine::TrashOutcome>>(
      app, [eng, target] { return eng->TrashOrDelete(target); },
      [&app, target](Result<engine::TrashOutcome> r) {
        if (!r) {
          toastError(app, r.error());
        } else if (r->trashed) {
          QString message = text(app, "toastMovedToTrash");
          // The files moved although the history file could not be written: the move is real,
          // and the reason the next start may not remember it is worth reading.
          if (!r->warning.empty()) message += QStringLiteral(" — ") + QString::fromStdString(r->warning);
          // The target is captured by value because the toast outlives this callback, and the undo
          // needs the id when it finally runs.
          movedToast(app, message, [target](engine::Engine& e) { return e.History().Restore(target); });
        }
        app.requestRedraw();
      });
}

void RestoreHistoryRecord(DesktopApp& app, const std::string& id) {
  // Clears the selection only if it is on this record, and does so before the restore is
  // attempted.
  ClearHistorySelection(app, QString::fromStdString(id));
  auto eng = app.enginePtr();
  onWorker<Status>(
      app, [eng, id] { return eng->History().Restore(id); },
      [&app](Status st) {
        if (!st)
          toastError(app, st.error());
        else
          app.pushToast(text(app, "toastRestoredFromTrash"));
        app.requestRedraw();
      });
}

void DeleteHistoryRecordPermanently(DesktopApp& app, const std::string& id) {
  ClearHistorySelection(app, QString::fromStdString(id));
  auto eng = app.enginePtr();
  onWorker<Status>(
      app, [eng, id] { return eng->History().Delete(id); },
      [&app](Status st) {
        // No toast on success; a failure is worth saying (the row stays).
        if (!st) toastError(app, st.error());
        app.requestRedraw();
      });
}

void ConfirmEmptyTrash(DesktopApp& app) {
  // Closes the dialog at once instead of waiting for the worker; a failure is reported later by a
  // toast.
  app.confirmEmptyTrashOpen = false;
  ClearHistorySelection(app);
  app.requestRedraw();
  auto eng = app.enginePtr();
  onWorker<Status>(
      app, [eng] { return eng->History().EmptyTrash(); },
      [&app](Status st) {
        if (!st)
          toastError(app, st.error());
        else
          app.pushToast(text(app, "toastTrashEmptied"));
        app.requestRedraw();
      });
}

}  // namespace quornale::desktop
