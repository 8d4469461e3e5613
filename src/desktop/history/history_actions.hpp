#pragma once
// What the History tab's controls do. Every store mutation runs on the serial worker (moving
// received files into the vault may copy them across file systems), and so does every look at
// the disk that decides whether the user is asked first; outcomes come back on the UI thread as
// toasts, a cleared selection or an opened dialog. Targets are named by record ID and resolved
// when the work runs, so a record that has gone meanwhile is simply not found.
#include <QString>
#include <string>

#include "common/error.hpp"

namespace quornale::engine {
class Engine;
}  // namespace quornale::engine

namespace quornale::desktop {

class DesktopApp;

// One record's trash button: forgets the record at once when no received file of it is left on
// disk, otherwise opens the delete-choice dialog for it.
void RequestDeleteHistoryRecord(DesktopApp& app, const std::string& id);
// The trash-finished button: opens the batch delete-choice dialog when a finished received record
// still has a file on disk; otherwise forgets every finished record at once.
void TrashFinishedHistory(DesktopApp& app);

// The delete-choice dialog's buttons (batch or the target record as the app's fields say).
void DeleteChoiceRecordOnly(DesktopApp& app);
void DeleteChoiceWithFile(DesktopApp& app);

// A trash row's restore button and menu entry: "toastRestoredFromTrash" on success, the error's
// text otherwise.
void RestoreHistoryRecord(DesktopApp& app, const std::string& id);
// A trash row's delete button: the record and its vault files go for good.
void DeleteHistoryRecordPermanently(DesktopApp& app, const std::string& id);
// The empty-trash dialog's confirm button.
void ConfirmEmptyTrash(DesktopApp& app);

// Selection helpers: the row (item empty) or one item of it.
void SelectHistory(DesktopApp& app, const QString& id, const QString& itemId = {});
// Clears the selection when it is on record `id` (any record when id is empty).
void ClearHistorySelection(DesktopApp& app, const QString& id = {});

}  // namespace quornale::desktop
