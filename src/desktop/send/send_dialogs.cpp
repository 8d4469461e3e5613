/*
 * Supplies the contents of three modal panels used when sending. AttachSendDialogs matches dialog
 * entries by id and gives each a build function, which creates the widgets, and a sync function,
 * which fills in translated texts from the current frame. The two share no pointers: sync finds
 * widgets by the object names that build gave them. Typed input is kept in DesktopApp fields,
 * written on each edit, so it does not depend on the panel. The buttons close a dialog by clearing
 * its open flag and asking for a redraw.
 */
#include "desktop/send/send_dialogs.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "desktop/app/desktop_app.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/card.hpp"
#include "desktop/kit/sync.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop/send/send_workflow.hpp"

namespace quornale::desktop {
namespace {

// Searches the panel's descendants by type and object name. findChild returns null when nothing
// matches and the callers use the result at once, so an id must be changed in the build and sync
// functions together.
template <class T = QWidget>
T* child(QWidget* panel, const char* id) {
  return panel->findChild<T*>(QLatin1String(id));
}

TextLabel* addTitle(FloatingCard* panel, const char* id) {
  auto* title = new TextLabel(TextStyle::ModalTitle, 17, panel);
  title->setObjectName(QLatin1String(id));
  title->setWrap(true);
  panel->column()->addWidget(title);
  return title;
}

// The stretch goes in first and takes the spare width, so buttons added later sit at the trailing
// end in the order they are added.
QHBoxLayout* addButtonRow(FloatingCard* panel) {
  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  row->addStretch(1);
  panel->column()->addLayout(row);
  return row;
}

// Takes a pointer to a bool member so that one helper serves the three dialogs: closeWith(app,
// &DesktopApp::sendCodeOpen) sets app.sendCodeOpen to false. The panel itself is not touched here.
void closeWith(DesktopApp& app, bool DesktopApp::*flag) {
  app.*flag = false;
  app.requestRedraw();
}

// ----- Send Text --------------------------------------------------------------------------------

void confirmText(DesktopApp& app) {
  if (Status st = AddTextDraft(app, app.textDraftInput); !st) {
    app.pushToast(QString::fromStdString(st.error().Text()));  // the dialog stays, the text too
    return;
  }
  // Reached only when the draft was accepted, so the next opening starts with an empty field.
  app.textDraftInput.clear();
  closeWith(app, &DesktopApp::textModalOpen);
}

void buildSendText(DesktopApp& app, FloatingCard* panel) {
  panel->column()->setSpacing(12);
  addTitle(panel, "modal-send-text-title");
  auto* area = new QPlainTextEdit(panel);
  area->setObjectName(QStringLiteral("textarea-draft"));
  area->setFixedHeight(130);
  area->setFont(KitFont(13));
  // Tab moves on to the buttons instead of typing a tab character into the text.
  area->setTabChangesFocus(true);
  // Filled in before textChanged is connected below, so restoring the kept text does not run the
  // handler.
  area->setPlainText(app.textDraftInput);
  panel->column()->addWidget(area);
  QObject::connect(area, &QPlainTextEdit::textChanged, panel,
                   [&app, area] { app.textDraftInput = area->toPlainText(); });
  QHBoxLayout* row = addButtonRow(panel);
  auto* cancel = new KitButton(KitButton::Kind::Secondary, QString(), panel);
  cancel->setObjectName(QStringLiteral("btn-cancel-text"));
  auto* confirm = new KitButton(KitButton::Kind::Primary, QString(), panel);
  confirm->setObjectName(QStringLiteral("btn-confirm-text"));
  row->addWidget(cancel);
  row->addWidget(confirm);
  // Cancel keeps the typed text for the next opening.
  QObject::connect(cancel, &QAbstractButton::clicked, panel,
                   [&app] { closeWith(app, &DesktopApp::textModalOpen); });
  QObject::connect(confirm, &QAbstractButton::clicked, panel, [&app] { confirmText(app); });
}

void syncSendText(DesktopApp& app, const Frame& f, FloatingCard* panel) {
  child<TextLabel>(panel, "modal-send-text-title")->setText(f.T("modalSendTextTitle"));
  auto* area = child<QPlainTextEdit>(panel, "textarea-draft");
  area->setPlaceholderText(f.T("placeholderSendText"));
  SyncAccessibleName(area, f.T("modalSendTextTitle"));
  // Never rewrite what the user is typing (the cursor would jump).
  if (area->toPlainText() != app.textDraftInput) area->setPlainText(app.textDraftInput);
  child<KitButton>(panel, "btn-cancel-text")->setLabel(f.T("btnCancel"));
  child<KitButton>(panel, "btn-confirm-text")->setLabel(f.T("btnAddToQueue"));
}

// ----- Use Connection Code ----------------------------------------------------------------------

void confirmCode(DesktopApp& app) {
  // Shared by the confirm button and the Return key. On failure the code stays in the field and
  // the dialog stays open, so the user can correct it and try again.
  if (Status st = StartSendWithCode(app, app.sendCodeInput); !st) {
    app.pushToast(QString::fromStdString(st.error().Text()));
    return;
  }
  app.sendCodeInput.clear();
  closeWith(app, &DesktopApp::sendCodeOpen);
}

void buildUseCode(DesktopApp& app, FloatingCard* panel) {
  panel->column()->setSpacing(12);
  addTitle(panel, "modal-use-code-title");
  auto* hint = new TextLabel(TextStyle::BodyCopy, 12, panel);
  hint->setObjectName(QStringLiteral("use-code-hint"));
  hint->setInk(Ink::TextMuted);
  hint->setWrap(true);
  panel->column()->addWidget(hint);
  auto* input = new QLineEdit(panel);
  input->setObjectName(QStringLiteral("input-send-code"));
  input->setFont(KitFont(18));
  input->setLayoutDirection(Qt::LeftToRight);
  input->setPlaceholderText(QStringLiteral("000 000"));
  input->setText(app.sendCodeInput);
  panel->column()->addWidget(input);
  // textEdited fires for the user's edits but not for setText(), so the write in syncUseCode does
  // not come back through this handler.
  QObject::connect(input, &QLineEdit::textEdited, panel, [&app](const QString& t) { app.sendCodeInput = t; });
  QObject::connect(input, &QLineEdit::returnPressed, panel, [&app] { confirmCode(app); });
  QHBoxLayout* row = addButtonRow(panel);
  auto* cancel = new KitButton(KitButton::Kind::Secondary, QString(), panel);
  cancel->setObjectName(QStringLiteral("btn-cancel-sendcode"));
  auto* confirm = new KitButton(KitButton::Kind::Primary, QString(), panel);
  confirm->setObjectName(QStringLiteral("btn-confirm-sendcode"));
  row->addWidget(cancel);
  row->addWidget(confirm);
  QObject::connect(cancel, &QAbstractButton::clicked, panel,
                   [&app] { closeWith(app, &DesktopApp::sendCodeOpen); });
  QObject::connect(confirm, &QAbstractButton::clicked, panel, [&app] { confirmCode(app); });
}

void syncUseCode(DesktopApp& app, const Frame& f, FloatingCard* panel) {
  child<TextLabel>(panel, "modal-use-code-title")->setText(f.T("modalUseCodeTitle"));
  child<TextLabel>(panel, "use-code-hint")->setText(f.T("modalUseCodeHint"));
  auto* input = child<QLineEdit>(panel, "input-send-code");
  SyncAccessibleName(input, f.T("modalUseCodeTitle"));
  if (input->text() != app.sendCodeInput) input->setText(app.sendCodeInput);
  child<KitButton>(panel, "btn-cancel-sendcode")->setLabel(f.T("btnCancel"));
  child<KitButton>(panel, "btn-confirm-sendcode")->setLabel(f.T("btnConnectAndSend"));
}

// ----- Select Content First ---------------------------------------------------------------------

void buildSelectFirst(DesktopApp& app, FloatingCard* panel) {
  panel->column()->setSpacing(12);
  addTitle(panel, "modal-select-first-title");
  auto* body = new TextLabel(TextStyle::BodyCopy, 13, panel);
  body->setObjectName(QStringLiteral("select-first-body"));
  body->setInk(Ink::TextMuted);
  body->setWrap(true);
  panel->column()->addWidget(body);
  QHBoxLayout* row = addButtonRow(panel);
  auto* ok = new KitButton(KitButton::Kind::Primary, QString(), panel);
  ok->setObjectName(QStringLiteral("btn-close-select-first"));
  row->addWidget(ok);
  QObject::connect(ok, &QAbstractButton::clicked, panel,
                   [&app] { closeWith(app, &DesktopApp::selectFirstOpen); });
}

void syncSelectFirst(DesktopApp& app, const Frame& f, FloatingCard* panel) {
  child<TextLabel>(panel, "modal-select-first-title")->setText(f.T("modalSelectFirstTitle"));
  // SendView fills selectFirstTarget with the device's name when Send was pressed on a card, and
  // clears it for the code button. An empty target therefore selects the general wording.
  const std::string target = app.selectFirstTarget.toStdString();
  child<TextLabel>(panel, "select-first-body")
      ->setText(target.empty() ? f.T("modalSelectFirstBody")
                               : f.T("modalSelectFirstTarget", {{"target", target}}));
  child<KitButton>(panel, "btn-close-select-first")->setLabel(f.T("btnGotIt"));
}

}  // namespace

// `frame` is a reference to the caller's pointer, and the sync closures keep that reference, so
// they see whichever frame it points to when they run and do nothing while it is null. The pointer
// variable and `app` must both outlive the closures. Entries with other ids keep the hooks they
// have.
void AttachSendDialogs(DesktopApp& app, const Frame* const& frame, std::vector<DialogLayer::Entry>& entries) {
  using Build = void (*)(DesktopApp&, FloatingCard*);
  using Sync = void (*)(DesktopApp&, const Frame&, FloatingCard*);
  struct Hook {
    const char* id;
    Build build;
    Sync sync;
  };
  static constexpr Hook kHooks[] = {{"modal-send-text", buildSendText, syncSendText},
                                    {"modal-use-code", buildUseCode, syncUseCode},
                                    {"modal-select-first", buildSelectFirst, syncSelectFirst}};
  for (DialogLayer::Entry& e : entries) {
    for (const Hook& h : kHooks) {
      if (e.id != QLatin1String(h.id)) continue;
      e.build = [&app, build = h.build](FloatingCard* panel) { build(app, panel); };
      e.sync = [&app, &frame, sync = h.sync](FloatingCard* panel) {
        if (frame) sync(app, *frame, panel);
      };
    }
  }
}

}  // namespace quornale::desktop
