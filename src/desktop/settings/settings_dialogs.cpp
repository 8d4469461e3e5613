/*
 * Builds the setting information dialog as empty, named widgets and fills them from the title and
 * body held in DesktopApp. AttachSettingsDialogs hooks both steps into the matching dialog entry
 * as callbacks. The sync step finds its widgets again by object name, so the panel must have been
 * built first and the names must be the same in both functions.
 */
#include "desktop/settings/settings_dialogs.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "desktop/app/desktop_app.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/card.hpp"
#include "desktop/kit/sync.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop/settings/settings_logic.hpp"

namespace quornale::desktop {
namespace {

void build(DesktopApp& app, FloatingCard* panel) {
  panel->column()->setSpacing(12);
  auto* title = new TextLabel(TextStyle::ModalTitle, 16.5, panel);
  title->setObjectName(QStringLiteral("modal-setting-info-title"));
  title->setWrap(true);
  panel->column()->addWidget(title);
  auto* body = new QWidget(panel);
  body->setObjectName(QStringLiteral("setting-info-body"));
  auto* bodyCol = new QVBoxLayout(body);
  bodyCol->setContentsMargins(0, 0, 0, 0);
  bodyCol->setSpacing(12);
  panel->column()->addWidget(body);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  auto* close = new KitButton(KitButton::Kind::Primary, QString(), panel);
  close->setObjectName(QStringLiteral("btn-close-setting-info"));
  row->addWidget(close);
  panel->column()->addLayout(row);
  // Closing clears the flag and asks for a redraw; the panel itself is not touched here.
  QObject::connect(close, &QAbstractButton::clicked, panel, [&app] {
    app.settingInfoOpen = false;
    app.requestRedraw();
  });
}

void sync(DesktopApp& app, const Frame& f, FloatingCard* panel) {
  panel->findChild<TextLabel*>(QStringLiteral("modal-setting-info-title"))->setText(app.settingInfoTitle);
  auto* body = panel->findChild<QWidget*>(QStringLiteral("setting-info-body"));
  const QStringList paragraphs = InfoParagraphs(app.settingInfoBody);
  auto* col = static_cast<QVBoxLayout*>(body->layout());
  // Labels are reused between syncs: going from three paragraphs to one deletes the last two, and
  // going from one to three appends two. Direct children come back in creation order, so index i
  // is also the i-th label in the layout.
  QList<TextLabel*> have = body->findChildren<TextLabel*>(QString(), Qt::FindDirectChildrenOnly);
  while (have.size() > paragraphs.size()) delete have.takeLast();
  while (have.size() < paragraphs.size()) {
    auto* p = new TextLabel(TextStyle::BodyCopy, 13, body);
    p->setInk(Ink::TextMuted);
    p->setWrap(true);
    p->setObjectName(QStringLiteral("setting-info-paragraph-%1").arg(have.size()));
    col->addWidget(p);
    have << p;
  }
  for (int i = 0; i < paragraphs.size(); ++i) have[i]->setText(paragraphs[i]);
  SyncVisible(body, !paragraphs.isEmpty());
  panel->findChild<KitButton*>(QStringLiteral("btn-close-setting-info"))->setLabel(f.T("btnGotIt"));
}

}  // namespace

void AttachSettingsDialogs(DesktopApp& app, const Frame* const& frame,
                           std::vector<DialogLayer::Entry>& entries) {
  for (DialogLayer::Entry& e : entries) {
    if (e.id != QLatin1String("modal-setting-info")) continue;
    e.build = [&app](FloatingCard* panel) { build(app, panel); };
    // The frame pointer is captured by reference and read at call time, so it may still be null
    // when the callbacks are attached.
    e.sync = [&app, &frame](FloatingCard* panel) {
      if (frame) sync(app, *frame, panel);
    };
  }
}

}  // namespace quornale::desktop
