/*
 * Builds three composite widgets from the kit's labels and buttons: a section title, a setting row
 * and an empty-state card. The constructors create all children once and lay them out; later calls
 * only change texts and visibility. Title and setting row each end in a trailing layout that
 * starts out empty.
 */
#include "desktop/kit/rows.hpp"

#include "desktop/kit/button.hpp"
#include "desktop/kit/sync.hpp"
#include "desktop/kit/text_label.hpp"

namespace quornale::desktop {

SectionHeader::SectionHeader(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  title_ = new TextLabel(TextStyle::Plain, 13.5, this);
  title_->setStyle(TextStyle::Plain, 13.5, true);
  // The title takes all the spare width, which pushes the trailing layout to the end of the row.
  title_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  row->addWidget(title_, 1, Qt::AlignVCenter);
  trailing_ = new QHBoxLayout();
  trailing_->setSpacing(8);
  row->addLayout(trailing_);
}

void SectionHeader::setTitle(const QString& title) {
  title_->setText(title);
}

SettingRow::SettingRow(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 5, 0, 5);
  row->setSpacing(16);
  auto* col = new QVBoxLayout();
  col->setSpacing(2);
  title_ = new TextLabel(TextStyle::Plain, 13.5, this);
  title_->setStyle(TextStyle::Plain, 13.5, true);
  title_->setWrap(true);
  subtitle_ = new TextLabel(TextStyle::BodyCopy, 12, this);
  subtitle_->setInk(Ink::TextMuted);
  subtitle_->setWrap(true);
  // Hidden until sync brings a text; a hidden label takes no room in the column, so the title
  // stands alone.
  subtitle_->hide();
  col->addWidget(title_);
  col->addWidget(subtitle_);
  row->addLayout(col, 1);
  trailing_ = new QHBoxLayout();
  trailing_->setSpacing(8);
  row->addLayout(trailing_, 0);
}

void SettingRow::sync(const QString& title, const QString& subtitle) {
  title_->setText(title);
  subtitle_->setText(subtitle);
  SyncVisible(subtitle_, !subtitle.isEmpty());
}

EmptyState::EmptyState(QWidget* parent) : SurfaceFrame(Look{16, true, 0, 4, 16, -4, 9, 60}, parent) {
  column()->setContentsMargins(24, 30, 24, 30);
  column()->setSpacing(6);
  // No alignment for the column itself: an aligned layout is given its preferred width, and the
  // wrapped body would be measured for one width and drawn in another (its last line cut off).
  title_ = new TextLabel(TextStyle::Plain, 14, this);
  title_->setStyle(TextStyle::Plain, 14, true);
  title_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  body_ = new TextLabel(TextStyle::BodyCopy, 12, this);
  body_->setInk(Ink::TextMuted);
  body_->setWrap(true);
  body_->setAlignment(Qt::AlignHCenter);
  button_ = new KitButton(KitButton::Kind::Primary, QString(), this);
  button_->hide();
  // Connected once and reading action_ at click time, so sync can swap the action without
  // reconnecting.
  connect(button_, &QAbstractButton::clicked, this, [this] {
    if (action_) action_();
  });
  column()->addWidget(title_, 0, Qt::AlignHCenter);
  column()->addWidget(body_);
  column()->addSpacing(4);
  column()->addWidget(button_, 0, Qt::AlignHCenter);
}

void EmptyState::sync(const QString& title, const QString& body, const QString& buttonLabel,
                      std::function<void()> action) {
  title_->setText(title);
  body_->setText(body);
  SyncVisible(body_, !body.isEmpty());
  // The argument is empty or unspecified after the move, so the check below has to test the
  // member.
  action_ = std::move(action);
  button_->setLabel(buttonLabel);
  // The button needs both a label and an action; with either missing it stays hidden.
  SyncVisible(button_, !buttonLabel.isEmpty() && action_ != nullptr);
}

}  // namespace quornale::desktop
