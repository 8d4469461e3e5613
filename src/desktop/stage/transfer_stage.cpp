#include "desktop/stage/transfer_stage.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "desktop/app/desktop_app.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/card.hpp"
#include "desktop/kit/flow_layout.hpp"
#include "desktop/kit/format_bytes.hpp"
#include "desktop/kit/frame_budget.hpp"
#include "desktop/kit/pills.hpp"
#include "desktop/kit/sync.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop/platform/reveal.hpp"
#include "desktop/receive/receive_widgets.hpp"
#include "desktop/theme/current.hpp"

namespace quornale::desktop {
namespace {

// SyncVisible for widgets that may never have been shown or hidden: such a widget is hidden now but
// would be shown with its parent or by its layout on a later turn; decide for it at once.
void ShowIf(QWidget* w, bool visible) {
  if (w->isHidden() == visible || !w->testAttribute(Qt::WA_WState_ExplicitShowHide)) w->setVisible(visible);
}

QString bytesText(int64_t n) {
  return QString::fromStdString(FormatBytes(n));
}

Icon kindIcon(const std::string& kind) {
  if (kind == "text") return Icon::Text;
  if (kind == "folder") return Icon::Folder;
  return Icon::File;
}

// The hero's direction icon on its tinted square (46 by 46, radius 14, icon 22).
class StageIconBox : public QWidget {
 public:
  enum class Look { Running, Completed, Failed };
  explicit StageIconBox(QWidget* parent) : QWidget(parent) {
    setFixedSize(46, 46);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  void sync(Look look, bool outbound) {
    if (look == look_ && outbound == outbound_) return;
    look_ = look;
    outbound_ = outbound;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const BrandTheme& t = CurrentTheme();
    QColor bg, fg;
    Icon icon =
        outbound_ ? (layoutDirection() == Qt::RightToLeft ? Icon::SendMirrored : Icon::Send) : Icon::Receive;
    switch (look_) {
      case Look::Completed: {
        const ColorPair m = MintSoftAndInk(t);
        bg = m.background;
        fg = m.foreground;
        icon = Icon::CheckCircle;
        break;
      }
      case Look::Failed:
        bg = Rgba(t.danger.rgb(), 36);
        fg = t.danger;
        icon = Icon::AlertCircle;
        break;
      case Look::Running:
        bg = AccentSoft(t);
        fg = t.accent;
        break;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(bg);
    p.drawRoundedRect(QRectF(rect()), 14, 14);
    PaintIcon(p, icon, QRectF(rect()), 22, fg);
  }
  void changeEvent(QEvent* e) override {
    if (e->type() == QEvent::LayoutDirectionChange) update();
    QWidget::changeEvent(e);
  }

 private:
  Look look_ = Look::Running;
  bool outbound_ = true;
};

// The open-folder button of a finished receive: "Open", the open-folder icon in Accent, then
// "Save Folder", padding 8 and 18. Assistive technology reads the two words as one name.
class OpenFolderButton : public KitButton {
 public:
  explicit OpenFolderButton(QWidget* parent) : KitButton(Kind::Secondary, QString(), parent) {}
  void setParts(const QString& verb, const QString& place) {
    if (verb == verb_ && place == place_) return;
    verb_ = verb;
    place_ = place;
    setLabel(verb + QLatin1Char(' ') + place);
    update();
  }
  QSize sizeHint() const override {
    const QFontMetrics fm(font());
    const int w = 2 * kPadH + fm.horizontalAdvance(verb_) + fm.horizontalAdvance(place_) + 2 * kGap + kIcon;
    return {w, std::max(32, fm.height() + 16)};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const BrandTheme& t = CurrentTheme();
    const bool hover = underMouse() && CurrentPreferences().canHover && isEnabled();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(t.border, t.highContrast ? 1.5 : 1.0));
    p.setBrush(isDown() ? t.surfacePressed : (hover ? t.surfaceHover : t.surface));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    if (ShowFocusRing(this)) {
      p.setPen(QPen(t.focus, 2));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 9, 9);
    }
    // Laid out from the start edge: in right-to-left layouts the three parts run leftwards.
    const QFontMetricsF fm(font());
    const qreal verbW = fm.horizontalAdvance(verb_), placeW = fm.horizontalAdvance(place_);
    const qreal total = verbW + kGap + kIcon + kGap + placeW;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    qreal x = (width() - total) / 2;
    // The next part's box, `w` wide, and the start of the one after it.
    auto next = [&](qreal w) {
      const QRectF r(rtl ? width() - x - w : x, 0, w, height());
      x += w + kGap;
      return r;
    };
    const auto textFlags = Qt::AlignVCenter | Qt::AlignHCenter | Qt::TextSingleLine | Qt::TextDontClip;
    p.setFont(font());
    p.setPen(t.text);
    p.drawText(next(verbW), textFlags, verb_);
    const QRectF iconBox = next(kIcon);
    PaintIcon(p, Icon::FolderOpen, QRectF(iconBox.x(), (height() - kIcon) / 2.0, kIcon, kIcon), kIcon,
              t.accent);
    p.drawText(next(placeW), textFlags, place_);
  }

 private:
  static constexpr int kPadH = 18, kGap = 6, kIcon = 14;
  QString verb_, place_;
};

QProgressBar* makeBar(QWidget* parent, int height) {
  auto* bar = new QProgressBar(parent);
  bar->setTextVisible(false);
  bar->setRange(0, 1000);
  bar->setValue(0);
  bar->setFixedHeight(height);
  bar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return bar;
}

void syncBar(QProgressBar* bar, bool busy, double fraction) {
  const int max = busy ? 0 : 1000;
  if (bar->maximum() != max) bar->setRange(0, max);
  if (!busy) {
    const int v = static_cast<int>(std::lround(fraction * 1000));
    if (bar->value() != v) bar->setValue(v);
  }
}

bool known(TimePoint t) {
  return t.time_since_epoch().count() != 0;
}

}  // namespace

StagePills ComputeStagePills(const StageModel& m, const ItemSnapshots& snaps) {
  StagePills out;
  out.bytes = QStringLiteral("%1 / %2").arg(bytesText(m.confirmed), bytesText(m.total));
  const int n = static_cast<int>(m.rows.size());
  if (n > 0) {
    const int current = m.completed ? n : snaps.current;
    out.items = QStringLiteral("%1 / %2").arg(current).arg(n);
  }
  if (m.speedBps > 0) {
    const QString s = bytesText(static_cast<int64_t>(m.speedBps)) + QStringLiteral("/s");
    if (m.dataPhase || m.completed) {
      out.speed = s;
      out.speedTone = m.completed ? kToneMint : kToneAccent;
    }
  }
  if (m.dataPhase && m.speedBps > 1024 && m.confirmed < m.total) {
    const double left = static_cast<double>(m.total - m.confirmed) / m.speedBps;
    out.time = QStringLiteral("ETA ") + QString::fromStdString(FormatClockDuration(left));
  } else if (m.completed && known(m.startedAt) && known(m.completedAt)) {
    const double secs = std::chrono::duration<double>(m.completedAt - m.startedAt).count();
    out.time = QString::fromStdString(FormatClockDuration(std::max(secs, 1.0)));
  }
  return out;
}

namespace {

// Rows an update always makes or changes, however long they take: a stage of a few items is
// complete after its first update.
constexpr int kRowsPerUpdateAtLeast = 24;

// The per-item reveal button: text at 11.5, padding 4 above and below and 10 at the sides.
class CompactButton : public KitButton {
 public:
  explicit CompactButton(QWidget* parent) : KitButton(Kind::Secondary, QString(), parent) {
    setFont(KitFont(11.5));
  }
  QSize sizeHint() const override {
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(text()) + 2 * 10, fm.height() + 2 * 4};
  }
};

}  // namespace

// One item: the kind badge, the name over the size, and at the end the state (the percentage
// pill, the waiting text or the reveal button); under them the item's own bar while it is under
// way. Placed by hand (see the header): showing the pill or the reveal button costs the row only.
class TransferStage::Row : public QWidget {
 public:
  static constexpr int kGap = 10, kBadge = 28, kBarGap = 5, kBarHeight = 5;

  Row(const QString& id, const StageItemRow& r, QWidget* parent) : QWidget(parent) {
    setObjectName(id);
    const QString kind = QString::fromStdString(r.Kind);
    badge = new KindIconBadge(kind, kindIcon(r.Kind), kBadge, 14.5, this);
    name = new TextLabel(TextStyle::Plain, 13, this);
    name->setStyle(TextStyle::Plain, 13, true);
    name->setElide(true);
    size = new TextLabel(TextStyle::Plain, 11.5, this);
    size->setInk(Ink::TextMuted);
    pill = new StatusPill(QString(), kToneAccent, this);
    pill->setLayoutDirection(Qt::LeftToRight);
    waiting = new TextLabel(TextStyle::Plain, 11.5, this);
    waiting->setInk(Ink::TextMuted);
    waiting->setElide(false);
    reveal = new CompactButton(this);
    // The widgets a row starts with; the state decides about the rest.
    shownKind = r.Kind;
    for (QWidget* w :
         {static_cast<QWidget*>(badge), static_cast<QWidget*>(name), static_cast<QWidget*>(size)})
      w->setVisible(true);
    for (QWidget* w :
         {static_cast<QWidget*>(pill), static_cast<QWidget*>(waiting), static_cast<QWidget*>(reveal)})
      w->setVisible(false);
  }

  // The state widget shown at the end, if any.
  QWidget* state() const {
    for (QWidget* w :
         {static_cast<QWidget*>(pill), static_cast<QWidget*>(waiting), static_cast<QWidget*>(reveal)})
      if (!w->isHidden()) return w;
    return nullptr;
  }
  bool barShown() const { return bar && !bar->isHidden(); }

  // The name and size texts changed: measured once here, since measuring a text means shaping it
  // and the row is measured again on every change of its state.
  void measureTexts() {
    // One-line labels: their height is the line box, whatever the text.
    nameH_ = name->heightForWidth(0);
    sizeH_ = size->heightForWidth(0);
    textW_ = std::max(name->sizeHint().width(), size->sizeHint().width());
    textMinW_ = std::max(name->minimumSizeHint().width(), size->minimumSizeHint().width());
  }

  // Measures and places the children again; true when the list must place its rows again: the
  // row's height or its narrowest width moved (a wider pill only moves the row's own children).
  bool refresh() {
    const int height = hint_.height(), minWidth = minHint_.width();
    measure();
    place();
    return hint_.height() != height || minHint_.width() != minWidth;
  }

  QSize sizeHint() const override { return hint_; }
  QSize minimumSizeHint() const override { return minHint_; }

  KindIconBadge* badge;
  TextLabel* name;
  TextLabel* size;
  StatusPill* pill;
  TextLabel* waiting;
  KitButton* reveal;
  QProgressBar* bar = nullptr;  // made when the row first becomes active
  // What the widgets show now: a batch of a thousand rows is brought up to date on every progress
  // event, and only the rows whose state moved are touched.
  std::string shownName, shownKind;
  int64_t shownSize = -1;
  ItemProgressSnapshot shownSnap{ItemTransferState::Waiting, -1, -1};
  bool shownReveal = false;

 protected:
  bool event(QEvent* e) override {
    switch (e->type()) {
      case QEvent::LayoutRequest:  // a child's size hint moved (a pill's new percentage)
        if (refresh()) updateGeometry();
        return true;
      case QEvent::FontChange:
      case QEvent::StyleChange:
        measureTexts();
        if (refresh()) updateGeometry();
        break;
      case QEvent::LayoutDirectionChange:
        place();
        break;
      default:
        break;
    }
    return QWidget::event(e);
  }
  void resizeEvent(QResizeEvent*) override { place(); }

 private:
  void measure() {
    stateHint_ = QSize();
    const QWidget* st = state();
    if (st) stateHint_ = st->sizeHint();
    line_ = std::max({kBadge, nameH_ + 1 + sizeH_, stateHint_.height()});
    const int bar = barShown() ? kBarGap + kBarHeight : 0;
    const int stateW = st ? kGap + stateHint_.width() : 0;
    hint_ = QSize(kBadge + kGap + textW_ + stateW, line_ + bar);
    minHint_ = QSize(kBadge + kGap + textMinW_ + stateW, line_ + bar);
  }
  void place() {
    const Qt::LayoutDirection dir = layoutDirection();
    auto put = [&](QWidget* w, QRect r) { w->setGeometry(QStyle::visualRect(dir, rect(), r)); };
    put(badge, QRect(0, (line_ - kBadge) / 2, kBadge, kBadge));
    int textEnd = width();
    if (QWidget* st = state()) {
      const QSize h = stateHint_;
      put(st, QRect(width() - h.width(), (line_ - h.height()) / 2, h.width(), h.height()));
      textEnd -= h.width() + kGap;
    }
    const int top = (line_ - nameH_ - 1 - sizeH_) / 2;
    const int textX = kBadge + kGap, textW = std::max(0, textEnd - textX);
    put(name, QRect(textX, top, textW, nameH_));
    put(size, QRect(textX, top + nameH_ + 1, textW, sizeH_));
    if (barShown()) put(bar, QRect(0, line_ + kBarGap, width(), kBarHeight));
  }

  int nameH_ = 0, sizeH_ = 0, textW_ = 0, textMinW_ = 0, line_ = kBadge;
  QSize stateHint_, hint_, minHint_;
};

// The rows stacked top to bottom with a gap, by hand (see the header).
class TransferStage::RowList : public QWidget {
 public:
  RowList(int gap, QWidget* parent) : QWidget(parent), gap_(gap) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
  // Measures the rows and places them; asks the enclosing layout again when the list's size moved.
  void relayout() {
    QSize hint(0, 0), minHint(0, 0);
    int shown = 0;
    for (QWidget* w : rows()) {
      const QSize h = w->sizeHint();
      hint = QSize(std::max(hint.width(), h.width()), hint.height() + h.height());
      minHint.setWidth(std::max(minHint.width(), w->minimumSizeHint().width()));
      ++shown;
    }
    if (shown > 1) hint.rheight() += gap_ * (shown - 1);
    minHint.setHeight(hint.height());
    if (hint != hint_ || minHint != minHint_) {
      hint_ = hint;
      minHint_ = minHint;
      updateGeometry();
    }
    place();
  }
  QSize sizeHint() const override { return hint_; }
  QSize minimumSizeHint() const override { return minHint_; }

 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::LayoutRequest) {
      relayout();
      return true;
    }
    return QWidget::event(e);
  }
  void resizeEvent(QResizeEvent*) override { place(); }

 private:
  // The rows in the order they were made, which is the items' order.
  std::vector<QWidget*> rows() const {
    std::vector<QWidget*> out;
    for (QObject* o : children())
      if (auto* w = qobject_cast<QWidget*>(o); w && !w->isHidden()) out.push_back(w);
    return out;
  }
  void place() {
    int y = 0;
    for (QWidget* w : rows()) {
      const int h = w->sizeHint().height();
      w->setGeometry(0, y, width(), h);
      y += h + gap_;
    }
  }

  int gap_;
  QSize hint_{0, 0}, minHint_{0, 0};
};

TransferStage::TransferStage(DesktopApp& app, QWidget* parent)
    : QWidget(parent), app_(app), rowBudget_(kRowBuildBudget), rowsAtLeast_(kRowsPerUpdateAtLeast) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(18);
}

void TransferStage::build(const QString& prefix) {
  prefix_ = prefix;
  setObjectName(prefix + QStringLiteral("-stage"));
  auto* col = static_cast<QVBoxLayout*>(layout());

  // Hero card.
  hero_ = new Card(this);
  hero_->setObjectName(prefix + QStringLiteral("-hero"));
  auto* head = new QHBoxLayout();
  head->setSpacing(14);
  auto* iconBox = new StageIconBox(hero_);
  iconBox->setObjectName(prefix + QStringLiteral("-icon"));
  iconBox_ = iconBox;
  head->addWidget(iconBox, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(3);
  title_ = new TextLabel(TextStyle::Plain, 16.5, hero_);
  title_->setStyle(TextStyle::Plain, 16.5, true);
  title_->setObjectName(prefix + QStringLiteral("-title"));
  title_->setElide(true);
  status_ = new TextLabel(TextStyle::Plain, 12.5, hero_);
  status_->setObjectName(prefix + QStringLiteral("-status"));
  status_->setInk(Ink::TextMuted);
  status_->setWrap(true);
  texts->addWidget(title_);
  texts->addWidget(status_);
  head->addLayout(texts, 1);
  pct_ = new TextLabel(TextStyle::Plain, 24, hero_);
  pct_->setStyle(TextStyle::Plain, 24, true);
  pct_->setObjectName(prefix + QStringLiteral("-pct"));
  pct_->setLayoutDirection(Qt::LeftToRight);
  pct_->setElide(false);
  head->addWidget(pct_, 0, Qt::AlignVCenter);
  hero_->column()->addLayout(head);
  bar_ = makeBar(hero_, 8);
  bar_->setObjectName(prefix + QStringLiteral("-bar"));
  hero_->column()->addWidget(bar_);
  auto* pillsHolder = new QWidget(hero_);
  pills_ = new FlowLayout(10, 8, FlowLayout::Align::Start, pillsHolder);
  auto pill = [&](const char* id) {
    auto* p = new StatusPill(QString(), kToneNeutral, pillsHolder);
    p->setObjectName(prefix + QLatin1String(id));
    p->setLayoutDirection(Qt::LeftToRight);
    pills_->addWidget(p);
    return p;
  };
  bytesPill_ = pill("-pill-bytes");
  itemsPill_ = pill("-pill-items");
  speedPill_ = pill("-pill-speed");
  timePill_ = pill("-pill-time");
  pills_->setSplit(2);
  hero_->column()->addWidget(pillsHolder);
  col->addWidget(hero_);

  // Files card.
  files_ = new Card(this);
  files_->setObjectName(prefix + QStringLiteral("-files"));
  filesHeader_ = new TextLabel(TextStyle::Plain, 13.5, files_);
  filesHeader_->setStyle(TextStyle::Plain, 13.5, true);
  filesHeader_->setObjectName(prefix + QStringLiteral("-files-header"));
  files_->column()->addWidget(filesHeader_);
  list_ = new TintBox(10, 12, 9, files_);
  list_->setObjectName(prefix + QStringLiteral("-files-list"));
  rowList_ = new RowList(list_->column()->spacing(), list_);
  list_->column()->addWidget(rowList_);
  files_->column()->addWidget(list_);
  col->addWidget(files_);

  // Buttons, at the end of the row.
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(10);
  buttons->addStretch(1);
  cancel_ = new KitButton(KitButton::Kind::Secondary, QString(), this);
  cancel_->setObjectName(prefix + QStringLiteral("-btn-cancel"));
  openDir_ = new OpenFolderButton(this);
  openDir_->setObjectName(prefix + QStringLiteral("-btn-open-dir"));
  done_ = new KitButton(KitButton::Kind::Primary, QString(), this);
  done_->setObjectName(prefix + QStringLiteral("-btn-done"));
  buttons->addWidget(cancel_);
  buttons->addWidget(openDir_);
  buttons->addWidget(done_);
  col->addLayout(buttons);
  col->addStretch(1);
  // Built into a stage that may be on screen already: shown now, not on a later turn.
  hero_->show();
  connect(cancel_, &QAbstractButton::clicked, this, &TransferStage::cancelRequested);
  connect(done_, &QAbstractButton::clicked, this, &TransferStage::doneRequested);
  connect(openDir_, &QAbstractButton::clicked, this, [this] { OpenFolder(app_, receiveDir_); });
}

void TransferStage::sync(const Frame& f, const StageModel& m) {
  if (m.idPrefix != prefix_) {
    // A stage is built for one prefix; a new prefix (another session) starts afresh.
    if (hero_) {
      qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
      QLayoutItem* item;
      while ((item = layout()->takeAt(0)) != nullptr) delete item;
      rows_.clear();
      rowIds_.clear();
    }
    build(m.idPrefix);
  }
  const StageProgress prog = ComputeStageProgress(m.confirmed, m.total, m.completed, m.active);
  const ItemSnapshots snaps = ComputeItemSnapshots(m.rows, m.confirmed, m.completed, m.dataPhase);

  static_cast<StageIconBox*>(iconBox_)->sync(m.completed ? StageIconBox::Look::Completed
                                             : m.failed  ? StageIconBox::Look::Failed
                                                         : StageIconBox::Look::Running,
                                             m.outbound);
  title_->setText(m.title);
  status_->setText(m.status);
  ShowIf(status_, !m.status.trimmed().isEmpty());
  pct_->setText(QString::number(prog.shownPct) + QStringLiteral("%"));
  pct_->setInk(m.completed ? Ink::Success : m.failed ? Ink::Danger : Ink::Accent);
  ShowIf(pct_, !m.preparing);
  syncBar(bar_, m.preparing, prog.fraction);
  SyncAccessibleName(bar_, m.preparing ? f.T("labelConnecting") : f.T("labelTransferProgress"));

  const StagePills pills = ComputeStagePills(m, snaps);
  // Sizes, counts and clocks read left to right in every language.
  bytesPill_->sync(LtrIsolate(pills.bytes), kToneNeutral);
  itemsPill_->sync(LtrIsolate(pills.items), kToneNeutral);
  ShowIf(itemsPill_, !pills.items.isEmpty());
  speedPill_->sync(LtrIsolate(pills.speed), pills.speedTone);
  ShowIf(speedPill_, !pills.speed.isEmpty());
  timePill_->sync(LtrIsolate(pills.time), kToneNeutral);
  ShowIf(timePill_, !pills.time.isEmpty());

  ShowIf(files_, !m.rows.empty());
  if (!m.rows.empty()) {
    filesHeader_->setText(f.T("incomingSummary", {{"count", static_cast<int64_t>(m.rows.size())},
                                                  {"size", LtrIsolate(FormatBytes(m.total))}}));
    syncRows(f, m, snaps);
  } else {
    settled_ = true;
  }

  receiveDir_ = m.receiveDir;
  cancel_->setLabel(f.T("btnCancel"));
  static_cast<OpenFolderButton*>(openDir_)->setParts(f.T("btnOpen"), f.T("settingSaveFolder"));
  ShowIf(openDir_, !m.active && !m.outbound && m.completed && !m.receiveDir.empty());
  done_->setLabel(f.T("btnDone"));
  ShowIf(done_, !m.active);
  // Cancel goes when the transfer ends. With the keyboard focus on it, Qt would pass the focus on
  // along the tab chain (to the first row's reveal button) and scroll the page there; Done, the
  // next thing to press, takes it instead.
  const bool cancelShown = m.active && m.cancellable;
  if (!cancelShown && !done_->isHidden() && window()->focusWidget() == cancel_)
    done_->setFocus(Qt::OtherFocusReason);
  ShowIf(cancel_, cancelShown);
}

void TransferStage::setRowBudget(std::chrono::nanoseconds time, int atLeast) {
  rowBudget_ = time;
  rowsAtLeast_ = std::max(1, atLeast);
}

QWidget* TransferStage::focusTarget() const {
  if (cancel_ && !cancel_->isHidden()) return cancel_;
  if (done_ && !done_->isHidden()) return done_;
  return nullptr;
}

void TransferStage::syncRows(const Frame& f, const StageModel& m, const ItemSnapshots& snaps) {
  const size_t n = m.rows.size();
  bool same = rowIds_.size() == n;
  for (size_t i = 0; same && i < n; ++i) same = rowIds_[i] == m.rows[i].ID;
  if (!same) {
    for (Row* r : rows_) delete r;
    rows_.clear();
    rowIds_.clear();
    rowIds_.reserve(n);
    for (const auto& r : m.rows) rowIds_.push_back(r.ID);
  }
  savedPaths_.resize(n);
  for (size_t i = 0; i < n; ++i) savedPaths_[i] = m.rows[i].SavedPath;

  // Rows are made in order and their states changed in order, each update within its budget; the
  // rest wait for the next update, which is asked for below.
  FrameBudget budget(rowBudget_, rowsAtLeast_);
  bool behind = false, moved = false;
  const QString waitingText = f.T("historyStateWaiting");
  const QString revealText = f.T("btnShowInFolder");
  for (size_t i = 0; i < n; ++i) {
    const StageItemRow& r = m.rows[i];
    const bool fresh = i == rows_.size();
    if (fresh) {
      if (budget.spent()) {
        behind = true;
        break;
      }
      auto* row = new Row(
          QStringLiteral("%1-item-%2-%3").arg(prefix_).arg(i).arg(QString::fromStdString(r.ID)), r, rowList_);
      row->reveal->setObjectName(QStringLiteral("%1-reveal-%2").arg(prefix_).arg(i));
      connect(row->reveal, &QAbstractButton::clicked, this, [this, i] {
        if (i < savedPaths_.size()) ShowInFolder(app_, savedPaths_[i]);
      });
      rows_.push_back(row);
      moved = true;
    }
    Row* w = rows_[i];
    if (w->shownKind != r.Kind) {
      w->badge->sync(QString::fromStdString(r.Kind), kindIcon(r.Kind));
      w->shownKind = r.Kind;
    }
    bool textsMoved = false;
    if (w->shownName != r.Name) {
      textsMoved = true;
      const QString name = QString::fromStdString(r.Name);
      w->name->setText(FirstStrongIsolate(name));
      // Every row's reveal button reads the same: the item's name tells a screen reader which
      // one it is.
      w->reveal->setAccessibleDescription(name);
      if (w->bar) SyncAccessibleName(w->bar, name);
      w->shownName = r.Name;
    }
    if (w->shownSize != r.SizeBytes) {
      // Left to right inside, but at the row's start edge like the name above it.
      w->size->setText(LtrIsolate(bytesText(r.SizeBytes)));
      w->shownSize = r.SizeBytes;
      textsMoved = true;
    }
    if (textsMoved) w->measureTexts();
    w->waiting->setText(waitingText);
    w->reveal->setLabel(revealText);
    const ItemProgressSnapshot& s = snaps.items[i];
    const bool active = s.state == ItemTransferState::Active;
    const bool doneState = s.state == ItemTransferState::Done;
    const bool reveal = doneState && !m.outbound && m.completed && !r.SavedPath.empty();
    if (!fresh && s == w->shownSnap && reveal == w->shownReveal) {
      if (textsMoved && w->refresh()) moved = true;
      continue;
    }
    if (!fresh && budget.spent()) {
      behind = true;
      continue;
    }
    w->shownSnap = s;
    w->shownReveal = reveal;
    if (active)
      w->pill->sync(QString::number(s.pct) + QStringLiteral("%"), kToneAccent);
    else if (doneState)
      w->pill->sync(QStringLiteral("100%"), kToneSuccess);
    w->pill->setVisible(active || (doneState && !reveal));
    w->waiting->setVisible(s.state == ItemTransferState::Waiting);
    w->reveal->setVisible(reveal);
    if (active && !w->bar) {
      // A progress bar is costly to make and polish by the thousand; a batch has one under way
      // at a time.
      w->bar = makeBar(w, Row::kBarHeight);
      SyncAccessibleName(w->bar, QString::fromStdString(r.Name));
    }
    if (w->bar) {
      w->bar->setVisible(active);
      if (active) syncBar(w->bar, false, s.fraction);
    }
    if (w->refresh()) moved = true;
    if (fresh) w->show();
  }
  if (moved) rowList_->relayout();
  settled_ = !behind;
  if (behind) app_.requestRedraw();
}

}  // namespace quornale::desktop
