/*
 * Builds and paints the rows of the history list, their small buttons and their context menus. A
 * record row takes one input value in sync(), returns at once if it equals the last one, and
 * otherwise writes it into child widgets that were created once in the constructor. A batch of two
 * or more items also gets a nested list of item rows, made the first time it is expanded. Clicks
 * and menu entries change nothing in the widgets themselves: they call the history actions or set
 * app state, and the result comes back through the next sync(). Painting reads the current theme
 * and preferences on each paint.
 */
#include "desktop/history/history_widgets.hpp"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionMenuItem>
#include <QVBoxLayout>

#include "desktop/app/desktop_app.hpp"
#include "desktop/history/history_actions.hpp"
#include "desktop/history/history_logic.hpp"
#include "desktop/history/history_reveal.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/format_bytes.hpp"
#include "desktop/kit/icon_view.hpp"
#include "desktop/kit/pills.hpp"
#include "desktop/kit/sync.hpp"
#include "desktop/kit/text_label.hpp"
#include "locales/locales.hpp"

namespace quornale::desktop {
namespace {

QString txt(const std::string& tag, std::string_view key) {
  return QString::fromStdString(locales::Format(tag, key));
}

// The arguments live only until the end of the calling expression, which is long enough because
// the result is copied into a QString before returning.
QString txt(const std::string& tag, std::string_view key, std::initializer_list<locales::Arg> args) {
  return QString::fromStdString(
      locales::Format(tag, key, std::span<const locales::Arg>(args.begin(), args.size())));
}

// Any kind other than text or folder gets the file icon, so an unknown or empty kind still has a
// picture.
Icon kindIcon(const std::string& kind) {
  if (kind == engine::kKindText) return Icon::Text;
  if (kind == engine::kKindFolder) return Icon::Folder;
  return Icon::File;
}

// Draws the menu entries whose text is in `danger` in the danger colour (a menu has no colour per
// entry of its own).
class DangerMenuStyle : public QProxyStyle {
 public:
  // QProxyStyle takes ownership of `base`, so the caller must pass a style instance that nothing
  // else owns.
  DangerMenuStyle(QStyle* base, QStringList danger) : QProxyStyle(base), danger_(std::move(danger)) {}
  void drawControl(ControlElement el, const QStyleOption* opt, QPainter* p, const QWidget* w) const override {
    if (el == CE_MenuItem) {
      // Disabled entries fall through to the normal drawing and keep their greyed look. Entries
      // are matched by their text, so two entries with the same text are coloured alike.
      if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(opt);
          item && item->state & State_Enabled && danger_.contains(item->text)) {
        QStyleOptionMenuItem copy(*item);
        const QColor c = CurrentTheme().danger;
        // Base styles differ in which palette role they use for menu text, and a highlighted entry
        // may use another, so all four are set. The option is const, hence the copy.
        for (auto role :
             {QPalette::Text, QPalette::WindowText, QPalette::ButtonText, QPalette::HighlightedText})
          copy.palette.setColor(role, c);
        QProxyStyle::drawControl(el, &copy, p, w);
        return;
      }
    }
    QProxyStyle::drawControl(el, opt, p, w);
  }

 private:
  QStringList danger_;
};

}  // namespace

// Marks are read from each action's `danger` property and the texts are collected here once, so
// call this after the last entry is added and before the menu is shown. A menu without marked
// entries keeps its style.
void StyleDangerEntries(QMenu* menu) {
  QStringList danger;
  for (QAction* a : menu->actions())
    if (a->property("danger").toBool()) danger << a->text();
  if (danger.isEmpty()) return;
  // A fresh instance of the application's style is made because the proxy will own and delete its
  // base; handing it QApplication::style() would give away the style the whole application uses.
  QStyle* base = QStyleFactory::create(QApplication::style()->name());
  // The factory returns null for a style name it does not know; the menu then stays usable, only
  // without the colour.
  if (!base) return;
  auto* style = new DangerMenuStyle(base, danger);
  // QWidget::setStyle does not take ownership, so the menu is made the parent and the style is
  // freed with it.
  style->setParent(menu);
  menu->setStyle(style);
}

// ----- RowIconButton ---------------------------------------------------------------------------

RowIconButton::RowIconButton(Icon icon, Ink ink, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), ink_(ink) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The accessible name doubles as the stored label: name and tooltip are rewritten only when it
// differs, while the enabled state is passed on each time.
void RowIconButton::sync(const QString& label, bool enabled) {
  if (label != accessibleName()) {
    setAccessibleName(label);
    setToolTip(label);
  }
  SyncEnabled(this, enabled);
}

void RowIconButton::setInk(Ink ink) {
  if (ink == ink_) return;
  ink_ = ink;
  update();
}

void RowIconButton::paintEvent(QPaintEvent*) {
  const BrandTheme& t = CurrentTheme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  // Pressed feedback shows even where hovering is switched off in the preferences; a disabled
  // button gets no background at all.
  if (isEnabled() && (isDown() || (hovered_ && CurrentPreferences().canHover))) {
    p.setPen(Qt::NoPen);
    p.setBrush(isDown() ? t.surfacePressed : t.surfaceHover);
    p.drawRoundedRect(r, 8, 8);
  }
  if (ShowFocusRing(this)) {
    p.setPen(QPen(t.focus, 2));
    p.setBrush(Qt::NoBrush);
    // A 2 px pen centred 1 px inside the edge covers exactly the outer 2 px, so the ring is not
    // clipped. Its outer corner radius is 7 + 1 = 8, the same as the background's.
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 7, 7);
  }
  // Disabled overrides the button's own ink: muted colour at 45 % opacity, whatever setInk()
  // chose.
  QColor c = InkColor(isEnabled() ? ink_ : Ink::TextMuted);
  if (!isEnabled()) c.setAlphaF(0.45);
  PaintIcon(p, icon_, QRectF(rect()), 15, c);
}

void RowIconButton::enterEvent(QEnterEvent* e) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(e);
}

void RowIconButton::leaveEvent(QEvent* e) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(e);
}

// ----- BatchToggle -----------------------------------------------------------------------------

BatchToggle::BatchToggle(QWidget* parent) : QAbstractButton(parent) {
  setFont(KitFont(11, true));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The label is kept in the base class's text(). Only the label affects sizeHint(), so a change of
// `expanded` alone swaps the chevron with a repaint and no new layout.
void BatchToggle::sync(const QString& label, bool expanded) {
  if (label == text() && expanded == expanded_) return;
  if (label != text()) {
    setText(label);
    setAccessibleName(label);
    updateGeometry();
  }
  expanded_ = expanded;
  update();
}

QSize BatchToggle::sizeHint() const {
  const QFontMetrics fm(font());
  // The width must agree with paintEvent: 6 px padding at each side, a 12 px chevron and a 4 px
  // gap. A 50 px label gives 78 px: text from 6 to 56, chevron from 60 to 72.
  return {fm.horizontalAdvance(text()) + 12 + 12 + 4, std::max(20, fm.height() + 4)};
}

void BatchToggle::paintEvent(QPaintEvent*) {
  const BrandTheme& t = CurrentTheme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(Qt::NoPen);
  p.setBrush(isDown() ? Rgba(t.accent.rgb(), 46) : AccentSoft(t));
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  if (ShowFocusRing(this)) {
    p.setPen(QPen(t.focus, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r.adjusted(1, 1, -1, -1), r.height() / 2 - 1, r.height() / 2 - 1);
  }
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  const QFontMetricsF fm(font());
  const qreal textW = fm.horizontalAdvance(text());
  const qreal x = 6;
  // Painter coordinates are not mirrored for right-to-left layouts, so text and chevron swap sides
  // by hand. The extra pixel of width keeps a fractional text width from being cut off.
  const QRectF textRect =
      rtl ? QRectF(width() - x - textW, 0, textW + 1, height()) : QRectF(x, 0, textW + 1, height());
  p.setPen(t.accent);
  p.setFont(font());
  p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text());
  const qreal ix = rtl ? x - 2 : width() - 6 - 12;
  PaintIcon(p, expanded_ ? Icon::ChevronUp : Icon::ChevronDown, QRectF(ix, (height() - 12) / 2.0, 12, 12), 12,
            t.accent);
}

// ----- HistoryRow ------------------------------------------------------------------------------

HistoryRow::HistoryRow(DesktopApp& app, const QString& id, QWidget* parent)
    : QWidget(parent), app_(app), id_(id) {
  setObjectName(QStringLiteral("hist-row-") + id);
  setCursor(Qt::PointingHandCursor);
  // Hover is tracked by enterEvent and leaveEvent, which repaint the row themselves, so Qt's own
  // hover repaints are not needed.
  setAttribute(Qt::WA_Hover, false);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(14, 12, 14, 12);
  col->setSpacing(8);

  auto* first = new QHBoxLayout();
  first->setSpacing(12);
  badge_ = new KindIconBadge(QStringLiteral("file"), Icon::File, 38, 18, this);
  first->addWidget(badge_, 0, Qt::AlignVCenter);

  auto* mid = new QVBoxLayout();
  mid->setSpacing(4);
  auto* titleRow = new QHBoxLayout();
  titleRow->setSpacing(8);
  title_ = new TextLabel(TextStyle::Plain, 13.5, this);
  title_->setStyle(TextStyle::Plain, 13.5, true);
  title_->setElide(true);
  // With an Ignored width the layout does not ask how long the title is, so a long file name is
  // elided instead of widening the row.
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  title_->setObjectName(QStringLiteral("hist-title-") + id);
  titleRow->addWidget(title_, 1);
  toggle_ = new BatchToggle(this);
  toggle_->setObjectName(QStringLiteral("toggle-batch-") + id);
  toggle_->hide();
  titleRow->addWidget(toggle_, 0, Qt::AlignVCenter);
  mid->addLayout(titleRow);
  auto* metaRow = new QHBoxLayout();
  metaRow->setSpacing(8);
  meta_ = new TextLabel(TextStyle::Plain, 12, this);
  meta_->setInk(Ink::TextMuted);
  meta_->setWrap(true);
  meta_->setObjectName(QStringLiteral("hist-meta-") + id);
  metaRow->addWidget(meta_, 1);
  pill_ = new StatusPill(QString(), 0, this);
  pill_->setObjectName(QStringLiteral("hist-state-") + id);
  metaRow->addWidget(pill_, 0, Qt::AlignVCenter);
  mid->addLayout(metaRow);
  error_ = new TextLabel(TextStyle::Plain, 11.5, this);
  error_->setColor(QColor(215, 0, 21));
  error_->setWrap(true);
  error_->setObjectName(QStringLiteral("hist-error-") + id);
  error_->hide();
  mid->addWidget(error_);
  first->addLayout(mid, 1);

  auto* actions = new QHBoxLayout();
  actions->setSpacing(6);
  reveal_ = new RowIconButton(Icon::FolderOpen, Ink::Accent, this);
  reveal_->setObjectName(QStringLiteral("reveal-") + id);
  restore_ = new KitButton(KitButton::Kind::Secondary, QString(), this);
  restore_->setIconKind(Icon::Restore);
  restore_->setObjectName(QStringLiteral("restore-") + id);
  delperm_ = new RowIconButton(Icon::Close, Ink::Danger, this);
  delperm_->setObjectName(QStringLiteral("delperm-") + id);
  trash_ = new RowIconButton(Icon::Trash, Ink::TextMuted, this);
  trash_->setObjectName(QStringLiteral("trash-") + id);
  // Hidden explicitly so that showing the row does not show them too; sync() decides which ones a
  // record needs.
  for (QWidget* w : std::initializer_list<QWidget*>{reveal_, restore_, delperm_, trash_}) {
    w->hide();
    actions->addWidget(w, 0, Qt::AlignVCenter);
  }
  first->addLayout(actions);
  col->addLayout(first);

  // Every handler names the record by ID; the store is asked when the work runs.
  connect(toggle_, &QAbstractButton::clicked, this, [this] {
    // Stores the opposite of what the row shows now, not of the stored entry, because the shown
    // state comes from the input and the map may have no entry for this record. The row itself
    // changes only when the redraw brings a new input.
    app_.histExpanded[id_.toStdString()] = !in_.expanded;
    app_.requestRedraw();
  });
  connect(reveal_, &QAbstractButton::clicked, this, [this] {
    SelectHistory(app_, id_);
    HistoryShowInFolder(app_, in_.primaryPath);
  });
  connect(restore_, &QAbstractButton::clicked, this,
          [this] { RestoreHistoryRecord(app_, id_.toStdString()); });
  connect(delperm_, &QAbstractButton::clicked, this,
          [this] { DeleteHistoryRecordPermanently(app_, id_.toStdString()); });
  connect(trash_, &QAbstractButton::clicked, this,
          [this] { RequestDeleteHistoryRecord(app_, id_.toStdString()); });
}

// Returns true if the row wrote its widgets, false if the input equals the last one. Anything the
// row displays must therefore be part of the input and its comparison, or a change to it would not
// appear.
bool HistoryRow::sync(HistoryRowInput in) {
  if (hasInput_ && in == in_) return false;
  // These comparisons need the old `in_`, so they come before the move below. They list the inputs
  // syncItems() reads; a new one used there must be added here.
  const bool itemsChanged = !hasInput_ || in.record.Items != in_.record.Items || in.tag != in_.tag ||
                            in.selectedItem != in_.selectedItem || in.expanded != in_.expanded ||
                            in.revealAvailable != in_.revealAvailable;
  // Of the input, the row's own paintEvent uses only `selected`; the child widgets repaint
  // themselves when their content changes.
  const bool repaint = !hasInput_ || in.selected != in_.selected;
  // `in` is moved from here on, so the rest of the method reads `in_`.
  in_ = std::move(in);
  hasInput_ = true;
  ++writes_;
  const auto& r = in_.record;
  const std::string& tag = in_.tag;
  const bool multi = r.Items.size() >= 2;

  const std::string kind = HistoryShownKind(r);
  // A batch gets the folder icon whatever its items are; a single item gets the icon of its kind.
  badge_->sync(QString::fromStdString(kind), multi ? Icon::Folder : kindIcon(kind));

  const std::string firstName = r.Items.empty() ? std::string() : r.Items.front().Name;
  QString title;
  if (multi) {
    // The peer's name stands in when the first item has no name. Three items starting with a.txt
    // give the summary the name a.txt and the count 3, so the count includes the named item.
    const std::string name = firstName.empty() ? r.PeerName : firstName;
    title =
        txt(tag, "historyBatchSummary", {{"name", name}, {"count", static_cast<int64_t>(r.Items.size())}});
  } else {
    title = QString::fromStdString(firstName.empty() ? r.PeerName : firstName);
  }
  title_->setText(title);
  SyncVisible(toggle_, multi);
  if (multi)
    toggle_->sync(in_.expanded
                      ? txt(tag, "historyCollapseItems")
                      : txt(tag, "historyExpandItems", {{"count", static_cast<int64_t>(r.Items.size())}}),
                  in_.expanded);

  const QString direction =
      txt(tag, r.Outbound ? "historySentTo" : "historyReceivedFrom", {{"peer", r.PeerName}});
  const QString dot = QStringLiteral(" · ");
  meta_->setText(LtrIsolate(QString::fromStdString(FormatBytes(r.TotalBytes))) + dot + direction + dot +
                 in_.timeText);
  // In the trash the pill shows the days left in place of the transfer state.
  if (in_.trash) {
    pill_->sync(txt(tag, "historyTrashDaysLeft", {{"days", in_.daysLeft}}), kToneWarning);
  } else {
    const HistoryBadge b = HistoryStateBadge(tag, r.State.Value);
    pill_->sync(b.label, b.tone);
  }
  error_->setText(QString::fromStdString(r.ErrorMessage));
  // A hidden label takes no space in the layout, so rows without an error stay compact.
  SyncVisible(error_, !r.ErrorMessage.empty());

  const bool hasFiles = HistoryRecordHasFiles(r);
  // Having files decides whether the button is shown, having a usable path whether it is enabled.
  // A record with files but no primary path shows a muted, disabled button.
  const bool canReveal = in_.revealAvailable && !in_.primaryPath.empty();
  SyncVisible(reveal_, hasFiles);
  if (hasFiles) {
    reveal_->sync(txt(tag, "btnShowInFolder"), canReveal);
    reveal_->setInk(canReveal ? Ink::Accent : Ink::TextMuted);
  }
  SyncVisible(restore_, in_.trash);
  SyncVisible(delperm_, in_.trash);
  if (in_.trash) {
    restore_->setLabel(txt(tag, "historyBtnRestore"));
    delperm_->sync(txt(tag, "historyBtnDeletePerm"), true);
  }
  // An active record outside the trash offers neither trash nor restore. Trashed records offer
  // restore and permanent deletion instead.
  const bool trashable = !in_.trash && !r.State.Active();
  SyncVisible(trash_, trashable);
  if (trashable) trash_->sync(txt(tag, "historyBtnMoveToTrash"), true);
  SyncAccessibleName(this, title);

  // Runs after `in_` is replaced, since syncItems() takes everything from there.
  if (itemsChanged) syncItems();
  if (repaint) update();
  return true;
}

// Brings the nested list in line with `in_`. Collapsing only hides it, and its rows are not
// updated while hidden; sync() counts a change of `expanded` as an item change, so they are
// refreshed before being shown again.
void HistoryRow::syncItems() {
  const auto& r = in_.record;
  const bool show = in_.expanded && r.Items.size() >= 2;
  if (!show) {
    if (sublist_) SyncVisible(sublist_, false);
    return;
  }
  if (!sublist_) {
    // The item list, drawn on its own tint (see paintEvent of the row: the sublist paints itself).
    struct Sublist : QWidget {
      using QWidget::QWidget;
      void paintEvent(QPaintEvent*) override {
        const BrandTheme& t = CurrentTheme();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(t.border, 1));
        p.setBrush(t.dark ? QColor(0x0F, 0x19, 0x2E) : QColor(0xEE, 0xF3, 0xFC));
        // The half-pixel inset puts the 1 px border fully inside the widget.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
      }
    };
    sublist_ = new Sublist(this);
    sublist_->setObjectName(QStringLiteral("sublist-") + id_);
    sublistCol_ = new QVBoxLayout(sublist_);
    sublistCol_->setContentsMargins(10, 8, 10, 8);
    sublistCol_->setSpacing(4);
    // The cast holds because the constructor gave the row a QVBoxLayout; the list goes below the
    // main line and spans the row's width.
    static_cast<QVBoxLayout*>(layout())->addWidget(sublist_);
  }
  // Item rows by index; their ids name the item's transfer ID, so a changed item list renames.
  while (items_.size() > r.Items.size()) {
    // Deleting a widget also takes it out of its layout. Rows are added and removed only at the
    // end, so each row's fixed index stays equal to its position: going from 5 items to 3 deletes
    // indexes 4 and 3.
    delete items_.back();
    items_.pop_back();
  }
  while (items_.size() < r.Items.size()) {
    auto* row = new HistoryItemRow(app_, id_, static_cast<int>(items_.size()), sublist_);
    sublistCol_->addWidget(row);
    items_.push_back(row);
  }
  const QString tag = QString::fromStdString(in_.tag);
  for (size_t i = 0; i < r.Items.size(); ++i) {
    const auto& item = r.Items[i];
    items_[i]->sync(
        item, tag, !in_.selectedItem.isEmpty() && in_.selectedItem == QString::fromStdString(item.TransferID),
        in_.revealAvailable);
  }
  SyncVisible(sublist_, true);
}

void HistoryRow::paintEvent(QPaintEvent*) {
  const BrandTheme& t = CurrentTheme();
  const DisplayPreferences& prefs = CurrentPreferences();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool selected = in_.selected;
  const qreal bw = selected || t.highContrast ? 1.5 : 1.0;
  // Insetting by half the pen width keeps the outline inside the widget: 0.75 px for the 1.5 px
  // line, 0.5 px for the 1 px line.
  const QRectF r = QRectF(rect()).adjusted(bw / 2, bw / 2, -bw / 2, -bw / 2);
  QPainterPath path;
  path.addRoundedRect(r, 13, 13);
  // The surface goes first because the selected and hover tints are nearly transparent (alpha 20
  // and 6 of 255) and need it underneath. Selected wins over pressed, and pressed over hover.
  p.fillPath(path, t.surface);
  // Pressed shows a colour (a widget subtree cannot be scaled); selected and hover tint on top.
  if (selected)
    p.fillPath(path, Rgba(t.accent.rgb(), 20));
  else if (pressed_)
    p.fillPath(path, t.surfacePressed);
  else if (hovered_ && prefs.canHover)
    p.fillPath(path, Rgba(t.text.rgb(), 6));
  p.setPen(QPen(selected ? t.accent : t.border, bw));
  p.drawPath(path);
}

void HistoryRow::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    pressed_ = true;
    update();
  }
  e->accept();
}

void HistoryRow::mouseReleaseEvent(QMouseEvent* e) {
  // A click counts only if the left press began on this row and the release is still inside it.
  // The second press of a double click arrives as a double-click event and does not set
  // `pressed_`, so its release does not select again.
  const bool was = pressed_;
  pressed_ = false;
  update();
  if (was && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
    SelectHistory(app_, id_);
  e->accept();
}

void HistoryRow::mouseDoubleClickEvent(QMouseEvent* e) {
  // Availability is asked for at this moment instead of taken from the last input; openMenu() does
  // the same.
  if (e->button() == Qt::LeftButton && HistoryRevealAvailable() && !in_.primaryPath.empty())
    HistoryOpenPath(app_, in_.primaryPath);
  e->accept();
}

void HistoryRow::enterEvent(QEnterEvent* e) {
  hovered_ = true;
  update();
  QWidget::enterEvent(e);
}

void HistoryRow::leaveEvent(QEvent* e) {
  hovered_ = false;
  // Leaving also drops the press, so a later release selects nothing.
  pressed_ = false;
  update();
  QWidget::leaveEvent(e);
}

void HistoryRow::contextMenuEvent(QContextMenuEvent* e) {
  openMenu(e->globalPos());
  e->accept();
}

// Builds the menu for the record's present state. The handlers hold copies of the ID and path,
// because popup() returns at once and sync() may replace `in_` while the menu is open. The menu is
// their context object, so the connections end with it.
void HistoryRow::openMenu(const QPoint& globalPos) {
  const std::string& tag = in_.tag;
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("hist-menu-") + id_);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const QString id = id_;
  DesktopApp* app = &app_;
  const std::string path = in_.primaryPath;
  const bool canReveal = HistoryRevealAvailable() && !path.empty();
  if (HistoryRecordHasFiles(in_.record)) {
    // QMenu reads an ampersand as a shortcut marker, so labels are escaped first.
    // StyleDangerEntries() takes its texts from the finished actions and so sees the same escaped
    // form.
    QAction* show = menu->addAction(EscapeMnemonic(txt(tag, "btnShowInFolder")));
    show->setEnabled(canReveal);
    connect(show, &QAction::triggered, menu, [app, id, path] {
      SelectHistory(*app, id);
      HistoryShowInFolder(*app, path);
    });
    QAction* open = menu->addAction(EscapeMnemonic(txt(tag, "btnOpen")));
    open->setEnabled(canReveal);
    connect(open, &QAction::triggered, menu, [app, path] { HistoryOpenPath(*app, path); });
    menu->addSeparator();
  }
  if (in_.trash) {
    QAction* restore = menu->addAction(EscapeMnemonic(txt(tag, "historyBtnRestore")));
    connect(restore, &QAction::triggered, menu, [app, id] { RestoreHistoryRecord(*app, id.toStdString()); });
    QAction* del = menu->addAction(EscapeMnemonic(txt(tag, "historyBtnDeletePerm")));
    del->setObjectName(QStringLiteral("menu-delperm"));
    del->setProperty("danger", true);
    connect(del, &QAction::triggered, menu,
            [app, id] { DeleteHistoryRecordPermanently(*app, id.toStdString()); });
  } else if (!in_.record.State.Active()) {
    QAction* trash = menu->addAction(EscapeMnemonic(txt(tag, "historyBtnMoveToTrash")));
    connect(trash, &QAction::triggered, menu,
            [app, id] { RequestDeleteHistoryRecord(*app, id.toStdString()); });
  }
  // An active record without files gets no entries. The menu was never shown, so deletion on close
  // would not happen and it is deleted here.
  if (menu->actions().isEmpty()) {
    delete menu;
    return;
  }
  // Must come after the last addAction, because it collects the texts of the marked entries.
  StyleDangerEntries(menu);
  menu->popup(globalPos);
}

// ----- HistoryItemRow --------------------------------------------------------------------------

HistoryItemRow::HistoryItemRow(DesktopApp& app, const QString& recordId, int index, QWidget* parent)
    : QWidget(parent), app_(app), recordId_(recordId), index_(index) {
  setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 6, 8, 6);
  row->setSpacing(8);
  icon_ = new IconView(Icon::File, 14, Ink::TextMuted, this);
  row->addWidget(icon_, 0, Qt::AlignVCenter);
  name_ = new TextLabel(TextStyle::Plain, 12.5, this);
  name_->setElide(true);
  name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(name_, 1);
  size_ = new TextLabel(TextStyle::Plain, 11.5, this);
  size_->setInk(Ink::TextMuted);
  row->addWidget(size_, 0, Qt::AlignVCenter);
  reveal_ = new RowIconButton(Icon::FolderOpen, Ink::Accent, this);
  reveal_->setObjectName(QStringLiteral("sub-reveal-%1-%2").arg(recordId).arg(index));
  reveal_->hide();
  row->addWidget(reveal_, 0, Qt::AlignVCenter);
  connect(reveal_, &QAbstractButton::clicked, this, [this] {
    // Reads `item_` at click time, so the button follows whichever item the row was last given.
    // Passing the transfer ID selects the item within its record.
    SelectHistory(app_, recordId_, QString::fromStdString(item_.TransferID));
    HistoryShowInFolder(app_, item_.SavedPath);
  });
}

void HistoryItemRow::sync(const engine::HistoryItem& item, const QString& tag, bool selected,
                          bool revealAvailable) {
  // The index stays for the row's lifetime but the item can change, so the name is rebuilt on each
  // sync: record r1, index 0 and transfer t7 give sub-r1-0-t7.
  SyncObjectName(
      this,
      QStringLiteral("sub-%1-%2-%3").arg(recordId_).arg(index_).arg(QString::fromStdString(item.TransferID)));
  // Compared before `selected_` is overwritten; selection is the only thing this row paints
  // itself.
  const bool repaint = selected != selected_;
  item_ = item;
  selected_ = selected;
  revealAvailable_ = revealAvailable;
  tag_ = tag;
  icon_->setIcon(kindIcon(item.Kind));
  name_->setText(QString::fromStdString(item.Name));
  size_->setText(LtrIsolate(QString::fromStdString(FormatBytes(item.SizeBytes))));
  // Items without a saved path have nothing to show in a folder, so they get no button instead of
  // a disabled one.
  SyncVisible(reveal_, !item.SavedPath.empty());
  if (!item.SavedPath.empty()) {
    reveal_->sync(txt(tag.toStdString(), "btnShowInFolder"), revealAvailable);
    reveal_->setInk(revealAvailable ? Ink::Accent : Ink::TextMuted);
  }
  SyncAccessibleName(this, QString::fromStdString(item.Name));
  if (repaint) update();
}

void HistoryItemRow::paintEvent(QPaintEvent*) {
  // An unselected item paints nothing, so the tint of the list behind it shows through.
  if (!selected_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Rgba(CurrentTheme().accent.rgb(), 31));
  p.drawRoundedRect(QRectF(rect()), 7, 7);
}

void HistoryItemRow::mousePressEvent(QMouseEvent* e) {
  e->accept();  // the record row underneath does not see item clicks
}

void HistoryItemRow::mouseReleaseEvent(QMouseEvent* e) {
  // No pressed flag is needed: Qt sends the release to the widget that took the press, so testing
  // that it is still inside is enough.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
    SelectHistory(app_, recordId_, QString::fromStdString(item_.TransferID));
  e->accept();
}

void HistoryItemRow::mouseDoubleClickEvent(QMouseEvent* e) {
  // Uses the availability from the last sync, which also set the button, so both agree.
  if (e->button() == Qt::LeftButton && revealAvailable_ && !item_.SavedPath.empty())
    HistoryOpenPath(app_, item_.SavedPath);
  e->accept();
}

void HistoryItemRow::contextMenuEvent(QContextMenuEvent* e) {
  // Accepted before the early return, so that right-clicking an item without a saved path does not
  // open the record's menu instead.
  e->accept();
  if (item_.SavedPath.empty()) return;
  const std::string tag = tag_.toStdString();
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  DesktopApp* app = &app_;
  const QString rid = recordId_;
  const QString tid = QString::fromStdString(item_.TransferID);
  const std::string path = item_.SavedPath;
  QAction* show = menu->addAction(EscapeMnemonic(txt(tag, "btnShowInFolder")));
  show->setEnabled(revealAvailable_);
  // Copies are captured because the row may be given another item while the menu is open; the
  // action still applies to the item that was clicked.
  connect(show, &QAction::triggered, menu, [app, rid, tid, path] {
    SelectHistory(*app, rid, tid);
    HistoryShowInFolder(*app, path);
  });
  QAction* open = menu->addAction(EscapeMnemonic(txt(tag, "btnOpen")));
  open->setEnabled(revealAvailable_);
  connect(open, &QAction::triggered, menu, [app, path] { HistoryOpenPath(*app, path); });
  menu->popup(e->globalPos());
}

}  // namespace quornale::desktop
