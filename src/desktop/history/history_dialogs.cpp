/*
 * Supplies the contents of two History dialogs, the empty-trash confirmation and the delete
 * choice. AttachHistoryDialogs gives each matching entry a build function, which creates widgets
 * without text, and a sync function, which fills in the wording for the current frame. The two
 * share no pointers: sync finds the widgets again by the object names that build assigned. Build
 * therefore has to run before sync on a panel, and button clicks act through the app's fields and
 * the history actions.
 */
#include "desktop/history/history_dialogs.hpp"

#include <QHBoxLayout>

#include "desktop/app/desktop_app.hpp"
#include "desktop/history/history_actions.hpp"
#include "desktop/history/history_logic.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/card.hpp"
#include "desktop/kit/text_label.hpp"

namespace quornale::desktop {
namespace {

template <class T = QWidget>
T* child(QWidget* panel, const char* id) {
  // Gives null when no descendant has both this name and type T. The sync functions use the result
  // unchecked, so a name changed in a build function must change there too.
  return panel->findChild<T*>(QLatin1String(id));
}

TextLabel* addTitle(FloatingCard* panel, const char* id) {
  auto* title = new TextLabel(TextStyle::ModalTitle, 16.5, panel);
  title->setObjectName(QLatin1String(id));
  title->setWrap(true);
  panel->column()->addWidget(title);
  return title;
}

TextLabel* addBody(FloatingCard* panel, const char* id) {
  auto* body = new TextLabel(TextStyle::BodyCopy, 13, panel);
  body->setObjectName(QLatin1String(id));
  body->setInk(Ink::TextMuted);
  body->setWrap(true);
  panel->column()->addWidget(body);
  return body;
}

void buildEmptyTrash(DesktopApp& app, FloatingCard* panel) {
  panel->column()->setSpacing(12);
  addTitle(panel, "modal-empty-trash-title");
  addBody(panel, "empty-trash-body");
  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  // The stretch in front takes up the spare width and pushes both buttons to the trailing edge.
  row->addStretch(1);
  auto* cancel = new KitButton(KitButton::Kind::Secondary, QString(), panel);
  cancel->setObjectName(QStringLiteral("btn-cancel-empty-trash"));
  auto* confirm = new KitButton(KitButton::Kind::Primary, QString(), panel);
  confirm->setObjectName(QStringLiteral("btn-confirm-empty-trash"));
  row->addWidget(cancel);
  row->addWidget(confirm);
  panel->column()->addLayout(row);
  // With panel as the context object, the connection ends when the panel is destroyed. The app is
  // captured by reference and has to outlive the panel.
  QObject::connect(cancel, &QAbstractButton::clicked, panel, [&app] {
    app.confirmEmptyTrashOpen = false;
    app.requestRedraw();
  });
  // Nothing closes the dialog here, because ConfirmEmptyTrash resets confirmEmptyTrashOpen itself.
  QObject::connect(confirm, &QAbstractButton::clicked, panel, [&app] { ConfirmEmptyTrash(app); });
}

void syncEmptyTrash(DesktopApp& app, const Frame& f, FloatingCard* panel) {
  child<TextLabel>(panel, "modal-empty-trash-title")->setText(f.T("modalEmptyTrashTitle"));
  // The count is the trash as the store holds it now (a copy under the store's short lock).
  const int64_t count = static_cast<int64_t>(app.engine().History().ListTrashed().size());
  // Counted anew at each sync, so the body follows the trash if its contents change while the
  // dialog is open.
  child<TextLabel>(panel, "empty-trash-body")->setText(EmptyTrashBodyFor(f.tag, count));
  child<KitButton>(panel, "btn-cancel-empty-trash")->setLabel(f.T("btnCancel"));
  child<KitButton>(panel, "btn-confirm-empty-trash")->setLabel(f.T("historyBtnEmptyTrash"));
}

void buildDeleteChoice(DesktopApp& app, FloatingCard* panel) {
  panel->column()->setSpacing(12);
  addTitle(panel, "modal-delete-choice-title");
  addBody(panel, "delete-choice-body");
  auto* buttons = new QVBoxLayout();
  buttons->setContentsMargins(0, 2, 0, 0);
  buttons->setSpacing(7);
  auto add = [&](const char* id, KitButton::Kind kind) {
    auto* b = new KitButton(kind, QString(), panel);
    b->setObjectName(QLatin1String(id));
    // Lets the stacked buttons grow to the full width of the column while their height stays
    // fixed.
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    buttons->addWidget(b);
    return b;
  };
  auto* recordOnly = add("btn-delchoice-record-only", KitButton::Kind::Secondary);
  auto* withFile = add("btn-delchoice-with-file", KitButton::Kind::Primary);
  auto* cancel = add("btn-delchoice-cancel", KitButton::Kind::Plain);
  panel->column()->addLayout(buttons);
  QObject::connect(recordOnly, &QAbstractButton::clicked, panel, [&app] { DeleteChoiceRecordOnly(app); });
  QObject::connect(withFile, &QAbstractButton::clicked, panel, [&app] { DeleteChoiceWithFile(app); });
  // Cancelling leaves the batch flag and target id as they are. That does no harm, since both
  // functions that open this dialog set the two fields first.
  QObject::connect(cancel, &QAbstractButton::clicked, panel, [&app] {
    app.deleteChoiceOpen = false;
    app.requestRedraw();
  });
}

void syncDeleteChoice(const Frame& f, FloatingCard* panel) {
  // The wording depends on the locale tag alone, so a single record and a batch show the same
  // text.
  const DeleteChoiceWording w = DeleteChoiceWordingFor(f.tag);
  child<TextLabel>(panel, "modal-delete-choice-title")->setText(w.title);
  child<TextLabel>(panel, "delete-choice-body")->setText(w.body);
  child<KitButton>(panel, "btn-delchoice-record-only")->setLabel(w.recordOnly);
  child<KitButton>(panel, "btn-delchoice-with-file")->setLabel(w.withFile);
  child<KitButton>(panel, "btn-delchoice-cancel")->setLabel(f.T("btnCancel"));
}

}  // namespace

void AttachHistoryDialogs(DesktopApp& app, const Frame* const& frame,
                          std::vector<DialogLayer::Entry>& entries) {
  // Entries with other ids are left untouched, and the order of the list does not matter.
  for (DialogLayer::Entry& e : entries) {
    if (e.id == QLatin1String("modal-empty-trash")) {
      e.build = [&app](FloatingCard* panel) { buildEmptyTrash(app, panel); };
      // The frame pointer is captured by reference, so each sync sees whichever frame is current
      // then, not the one at attach time. The pointer variable itself must therefore outlive these
      // entries; while it is null, sync does nothing.
      e.sync = [&app, &frame](FloatingCard* panel) {
        if (frame) syncEmptyTrash(app, *frame, panel);
      };
    } else if (e.id == QLatin1String("modal-delete-choice")) {
      e.build = [&app](FloatingCard* panel) { buildDeleteChoice(app, panel); };
      e.sync = [&frame](FloatingCard* panel) {
        if (frame) syncDeleteChoice(*frame, panel);
      };
    }
  }
}

}  // namespace quornale::desktop
