#include "desktop/stage/transfer_stage.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "desktop/app/desktop_app.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/card.hpp"
#include "desktop/kit/flow_layout.hpp"
#include "desktop/kit/format_bytes.hpp"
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
// More rows than this changing in one update are changed with the list hidden.
constexpr size_t kBulkRows = 32;
}  // namespace

struct TransferStage::RowWidgets {
  QWidget* holder = nullptr;
  KindIconBadge* badge = nullptr;
  TextLabel* name = nullptr;
  TextLabel* size = nullptr;
  StatusPill* pill = nullptr;
  TextLabel* waiting = nullptr;
  KitButton* reveal = nullptr;
  QProgressBar* bar = nullptr;
  // What the widgets show now: a batch of a thousand rows is brought up to date on every progress
  // event, and only the rows whose state moved are touched.
  std::string shownName, shownKind;
  int64_t shownSize = -1;
  ItemProgressSnapshot shownSnap{ItemTransferState::Waiting, -1, -1};
  bool shownReveal = false;
};

TransferStage::TransferStage(DesktopApp& app, QWidget* parent) : QWidget(parent), app_(app) {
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
  }

  receiveDir_ = m.receiveDir;
  cancel_->setLabel(f.T("btnCancel"));
  ShowIf(cancel_, m.active && m.cancellable);
  static_cast<OpenFolderButton*>(openDir_)->setParts(f.T("btnOpen"), f.T("settingSaveFolder"));
  ShowIf(openDir_, !m.active && !m.outbound && m.completed && !m.receiveDir.empty());
  done_->setLabel(f.T("btnDone"));
  ShowIf(done_, !m.active);
}

void TransferStage::syncRows(const Frame& f, const StageModel& m, const ItemSnapshots& snaps) {
  std::vector<std::string> ids;
  ids.reserve(m.rows.size());
  for (const auto& r : m.rows) ids.push_back(r.ID);
  const bool rebuild = ids != rowIds_;
  // Many rows changing at once (a batch's rows made, a finished batch's reveal buttons) are
  // changed while the list is hidden and shown in one pass afterwards: shown one by one, each
  // widget would ask Qt for its pending layout events, a cost that grows with the rows.
  size_t moved = 0;
  if (!rebuild)
    for (size_t i = 0; i < m.rows.size(); ++i) {
      const bool reveal = snaps.items[i].state == ItemTransferState::Done && !m.outbound && m.completed &&
                          !m.rows[i].SavedPath.empty();
      if (!(snaps.items[i] == rows_[i]->shownSnap) || reveal != rows_[i]->shownReveal) ++moved;
    }
  const bool bulk = (rebuild ? m.rows.size() : moved) > kBulkRows && !list_->isHidden();
  if (bulk) list_->hide();
  if (rebuild) {
    for (RowWidgets* r : rows_) {
      delete r->holder;
      delete r;
    }
    rows_.clear();
    for (size_t i = 0; i < m.rows.size(); ++i) {
      auto* w = new RowWidgets;
      w->holder = new QWidget(list_);
      w->holder->setObjectName(
          QStringLiteral("%1-item-%2-%3").arg(prefix_).arg(i).arg(QString::fromStdString(m.rows[i].ID)));
      auto* col = new QVBoxLayout(w->holder);
      col->setContentsMargins(0, 0, 0, 0);
      col->setSpacing(5);
      auto* row = new QHBoxLayout();
      row->setSpacing(10);
      const QString kind = QString::fromStdString(m.rows[i].Kind);
      w->badge = new KindIconBadge(kind, kindIcon(m.rows[i].Kind), 28, 14.5, w->holder);
      row->addWidget(w->badge, 0, Qt::AlignVCenter);
      auto* texts = new QVBoxLayout();
      texts->setSpacing(1);
      w->name = new TextLabel(TextStyle::Plain, 13, w->holder);
      w->name->setStyle(TextStyle::Plain, 13, true);
      w->name->setElide(true);
      w->size = new TextLabel(TextStyle::Plain, 11.5, w->holder);
      w->size->setInk(Ink::TextMuted);
      texts->addWidget(w->name);
      texts->addWidget(w->size);
      row->addLayout(texts, 1);
      w->pill = new StatusPill(QString(), kToneAccent, w->holder);
      w->pill->setLayoutDirection(Qt::LeftToRight);
      w->waiting = new TextLabel(TextStyle::Plain, 11.5, w->holder);
      w->waiting->setInk(Ink::TextMuted);
      w->waiting->setElide(false);
      row->addWidget(w->pill, 0, Qt::AlignVCenter);
      row->addWidget(w->waiting, 0, Qt::AlignVCenter);
      w->reveal = new KitButton(KitButton::Kind::Secondary, QString(), w->holder);
      w->reveal->setObjectName(QStringLiteral("%1-reveal-%2").arg(prefix_).arg(i));
      row->addWidget(w->reveal, 0, Qt::AlignVCenter);
      col->addLayout(row);
      // The row's own bar is made when the row first becomes active: a large batch shows one at
      // a time, and a progress bar is costly to create and polish by the thousand.
      connect(w->reveal, &QAbstractButton::clicked, this, [this, i] {
        if (i < savedPaths_.size()) ShowInFolder(app_, savedPaths_[i]);
      });
      list_->column()->addWidget(w->holder);
      if (!bulk) w->holder->show();  // else shown with the list
      rows_.push_back(w);
    }
    rowIds_ = std::move(ids);
  }
  savedPaths_.resize(m.rows.size());
  const QString waitingText = f.T("historyStateWaiting");
  const QString revealText = f.T("btnShowInFolder");
  for (size_t i = 0; i < m.rows.size(); ++i) {
    const StageItemRow& r = m.rows[i];
    RowWidgets* w = rows_[i];
    savedPaths_[i] = r.SavedPath;
    if (w->shownKind != r.Kind) {
      w->badge->sync(QString::fromStdString(r.Kind), kindIcon(r.Kind));
      w->shownKind = r.Kind;
    }
    if (w->shownName != r.Name) {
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
    }
    w->waiting->setText(waitingText);
    w->reveal->setLabel(revealText);
    const ItemProgressSnapshot& s = snaps.items[i];
    const bool active = s.state == ItemTransferState::Active;
    const bool doneState = s.state == ItemTransferState::Done;
    const bool reveal = doneState && !m.outbound && m.completed && !r.SavedPath.empty();
    if (s == w->shownSnap && reveal == w->shownReveal) continue;
    w->shownSnap = s;
    w->shownReveal = reveal;
    if (active)
      w->pill->sync(QString::number(s.pct) + QStringLiteral("%"), kToneAccent);
    else if (doneState)
      w->pill->sync(QStringLiteral("100%"), kToneSuccess);
    ShowIf(w->pill, active || (doneState && !reveal));
    ShowIf(w->waiting, s.state == ItemTransferState::Waiting);
    ShowIf(w->reveal, reveal);
    if (active && !w->bar) {
      w->bar = makeBar(w->holder, 5);
      SyncAccessibleName(w->bar, QString::fromStdString(r.Name));
      static_cast<QVBoxLayout*>(w->holder->layout())->addWidget(w->bar);
    }
    if (w->bar) ShowIf(w->bar, active);
    if (active) syncBar(w->bar, false, s.fraction);
  }
  if (bulk) list_->show();
}

}  // namespace quornale::desktop
