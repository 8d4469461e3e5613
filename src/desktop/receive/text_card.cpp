/*
 * Builds the card for one received text and wires its buttons. The constructor copies the id, the
 * text and the first web link out of the engine's record, and the click handlers work from those
 * copies. Sender, time and body are set once, while the button labels start empty and get their
 * translated text from sync(), which can run again with a new Frame. Copy and open-link act on the
 * card's own strings; dismiss goes to the engine by id.
 */
#include "desktop/receive/text_card.hpp"

#include <QHBoxLayout>

#include "desktop/app/desktop_app.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/icon_view.hpp"
#include "desktop/kit/sync.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop/receive/receive_actions.hpp"
#include "desktop/receive/receive_logic.hpp"

namespace quornale::desktop {

ReceivedTextCard::ReceivedTextCard(DesktopApp& app, const engine::ReceivedText& text, QWidget* parent)
    : FloatingCard(kTextCardWidth, parent),
      app_(app),
      id_(text.ID),
      text_(QString::fromStdString(text.Text)),
      link_(QString::fromStdString(FirstWebLink(text.Text))) {
  const QString id = QString::fromStdString(text.ID);
  setObjectName(QStringLiteral("rx-text-") + id);
  auto* col = column();

  auto* head = new QHBoxLayout();
  head->setSpacing(8);
  auto* icon = new IconView(Icon::Text, 15, Ink::Accent, this);
  sender_ = new TextLabel(TextStyle::Plain, 13.5, this);
  sender_->setStyle(TextStyle::Plain, 13.5, true);
  sender_->setObjectName(QStringLiteral("rx-text-%1-sender").arg(id));
  sender_->setElide(true);
  // The Ignored policy drops the text's own width as a size hint, so a long sender name is elided
  // in the space left over instead of pushing the time out of the row.
  sender_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  sender_->setText(QString::fromStdString(text.SenderName));
  time_ = new TextLabel(TextStyle::Plain, 11.5, this);
  time_->setObjectName(QStringLiteral("rx-text-%1-time").arg(id));
  time_->setInk(Ink::TextMuted);
  time_->setLayoutDirection(Qt::LeftToRight);
  time_->setText(LocalClockTime(text.ReceivedAt));
  head->addWidget(icon);
  head->addWidget(sender_, 1);
  head->addWidget(time_);
  col->addLayout(head);

  body_ = new TextLabel(TextStyle::BodyCopy, 13.5, this);
  body_->setObjectName(QStringLiteral("rx-text-%1-body").arg(id));
  body_->setWrap(true);
  body_->setText(text_);
  col->addWidget(body_);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  buttons->addStretch(1);
  dismiss_ = new KitButton(KitButton::Kind::Secondary, QString(), this);
  dismiss_->setObjectName(QStringLiteral("dismiss-text-") + id);
  buttons->addWidget(dismiss_);
  // The member has no initializer in the class, so it is set to null before the test. sync() takes
  // null to mean that this card has no link button.
  openLink_ = nullptr;
  if (!link_.isEmpty()) {
    openLink_ = new KitButton(KitButton::Kind::Secondary, QString(), this);
    openLink_->setObjectName(QStringLiteral("open-link-") + id);
    openLink_->setToolTip(link_);
    buttons->addWidget(openLink_);
    connect(openLink_, &QAbstractButton::clicked, this, [this] { OpenWebLink(link_); });
  }
  copy_ = new KitButton(KitButton::Kind::Primary, QString(), this);
  copy_->setObjectName(QStringLiteral("copy-text-") + id);
  buttons->addWidget(copy_);
  col->addLayout(buttons);

  // Dismissing only drops the text from the receiver's memory: no disk work.
  connect(dismiss_, &QAbstractButton::clicked, this, [this] { app_.engine().DismissText(id_); });
  connect(copy_, &QAbstractButton::clicked, this, [this] { CopyTextToClipboard(app_, text_); });
}

void ReceivedTextCard::sync(const Frame& f) {
  dismiss_->setLabel(f.T("btnDismiss"));
  if (openLink_) openLink_->setLabel(f.T("btnOpenLink"));
  copy_->setLabel(f.T("btnCopyText"));
}

}  // namespace quornale::desktop
