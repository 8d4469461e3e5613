/*
 * Builds the History tab and brings it in line with the app's state at each sync. Choices made in
 * the header change fields of the app and ask for a redraw; sync then corrects those fields,
 * updates the model, and lets the header and the list read from it. Row widgets are kept by record
 * ID across syncs, shown a page at a time, and prepared in idle moments while hidden. The rows are
 * put into the layout again only when the model's order stamp has moved and the order of widgets
 * really differs.
 */
#include "desktop/history/history_view.hpp"

#include <QComboBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "desktop/app/desktop_app.hpp"
#include "desktop/history/history_actions.hpp"
#include "desktop/history/history_reveal.hpp"
#include "desktop/history/history_widgets.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/rows.hpp"
#include "desktop/kit/segmented.hpp"
#include "desktop/kit/sync.hpp"
#include "desktop/theme/current.hpp"

namespace quornale::desktop {
namespace {

// The header's background.
class SurfaceBox : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), CurrentTheme().surface);
  }
};

class BorderLine : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), CurrentTheme().border);
  }
};

// A 16 high fade in the background colour over the list's top edge; the pointer passes through.
class TopFade : public QWidget {
 public:
  explicit TopFade(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedHeight(16);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const QColor bg = CurrentTheme().background;
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, bg);
    QColor clear = bg;
    clear.setAlpha(0);
    g.setColorAt(1, clear);
    QPainter p(this);
    p.fillRect(rect(), g);
  }
};

}  // namespace

// Builds the widgets once, without their texts; sync fills those in, so a change of language needs
// no rebuilding. Controls that depend on state start hidden and wait for a sync to show them.
HistoryView::HistoryView(DesktopApp& app, QWidget* parent) : TabView(parent), app_(app) {
  setObjectName(QStringLiteral("view-history"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  header_ = new SurfaceBox(this);
  header_->setObjectName(QStringLiteral("hist-header"));
  auto* hcol = new QVBoxLayout(header_);
  hcol->setContentsMargins(24, 18, 24, 12);
  hcol->setSpacing(10);
  auto* first = new QHBoxLayout();
  first->setSpacing(8);
  viewSeg_ = new Segmented(header_);
  viewSeg_->setObjectName(QStringLiteral("seg-hist-view"));
  viewSeg_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  first->addWidget(viewSeg_);
  first->addStretch(1);
  openSearch_ = new KitButton(KitButton::Kind::Secondary, QString(), header_);
  openSearch_->setIconKind(Icon::Search);
  openSearch_->setObjectName(QStringLiteral("btn-open-hist-search"));
  first->addWidget(openSearch_);
  search_ = new QLineEdit(header_);
  search_->setObjectName(QStringLiteral("input-hist-search"));
  search_->setFixedWidth(162);
  search_->setClearButtonEnabled(false);
  search_->hide();
  first->addWidget(search_);
  closeSearch_ = new RowIconButton(Icon::Close, Ink::TextMuted, header_);
  closeSearch_->setObjectName(QStringLiteral("btn-close-hist-search"));
  closeSearch_->hide();
  first->addWidget(closeSearch_);
  sort_ = new QComboBox(header_);
  sort_->setObjectName(QStringLiteral("sel-hist-sort"));
  sort_->setFixedWidth(142);
  first->addWidget(sort_);
  emptyTrash_ = new KitButton(KitButton::Kind::Primary, QString(), header_);
  emptyTrash_->setIconKind(Icon::Trash);
  emptyTrash_->setObjectName(QStringLiteral("btn-empty-trash"));
  emptyTrash_->hide();
  first->addWidget(emptyTrash_);
  trashFinished_ = new KitButton(KitButton::Kind::Secondary, QString(), header_);
  trashFinished_->setIconKind(Icon::Trash);
  trashFinished_->setObjectName(QStringLiteral("btn-trash-finished"));
  trashFinished_->hide();
  first->addWidget(trashFinished_);
  hcol->addLayout(first);
  dirSeg_ = new Segmented(header_);
  dirSeg_->setObjectName(QStringLiteral("seg-hist-dir"));
  dirSeg_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  hcol->addWidget(dirSeg_, 0, Qt::AlignLeading);
  outer->addWidget(header_);
  headerLine_ = new BorderLine(this);
  headerLine_->setFixedHeight(1);
  headerLine_->hide();
  outer->addWidget(headerLine_);

  listBox_ = new QWidget(this);
  auto* lb = new QVBoxLayout(listBox_);
  lb->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(listBox_);
  scroll_->setObjectName(QStringLiteral("hist-scroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(false);
  column_ = new QWidget(scroll_);
  column_->setObjectName(QStringLiteral("hist-column"));
  column_->setAutoFillBackground(false);
  columnLayout_ = new QVBoxLayout(column_);
  columnLayout_->setContentsMargins(24, 16, 24, 16);
  columnLayout_->setSpacing(8);
  empty_ = new EmptyState(column_);
  empty_->setObjectName(QStringLiteral("hist-empty"));
  empty_->hide();
  columnLayout_->addWidget(empty_);
  // The empty state stays at index 0 and this stretch at the end; syncList inserts rows between
  // them. The stretch also keeps a short list at the top.
  columnLayout_->addStretch(1);
  scroll_->setWidget(column_);
  lb->addWidget(scroll_);
  fade_ = new TopFade(listBox_);
  listBox_->installEventFilter(this);
  outer->addWidget(listBox_, 1);

  connect(viewSeg_, &Segmented::indexChanged, this, [this](int i) {
    // Picking the list already shown must not clear the selection; a real switch does, as the
    // selected record belongs to the list being left.
    if (i == app_.histViewIdx) return;
    app_.histViewIdx = i;
    ClearHistorySelection(app_);
    app_.requestRedraw();
  });
  connect(dirSeg_, &Segmented::indexChanged, this, [this](int i) {
    app_.histFilterIdx = i;
    app_.requestRedraw();
  });
  connect(openSearch_, &QAbstractButton::clicked, this, [this] {
    app_.histSearchOpen = true;
    app_.requestRedraw();
  });
  connect(closeSearch_, &QAbstractButton::clicked, this, [this] {
    // The query goes too, or the hidden field would keep filtering the list.
    app_.histSearchQuery.clear();
    app_.histSearchOpen = false;
    app_.requestRedraw();
  });
  // textEdited reports the user's typing but not setText, so the text written back by syncHeader
  // does not come round again as input.
  connect(search_, &QLineEdit::textEdited, this, [this](const QString& text) {
    app_.histSearchQuery = text;
    app_.requestRedraw();
  });
  connect(sort_, &QComboBox::activated, this, [this](int index) {
    // The first label equal to the chosen one.
    const QString chosen = sort_->itemText(index);
    // If entries 1 and 2 carried the same translated label, choosing 2 would store 1.
    for (int i = 0; i < sort_->count(); ++i) {
      if (sort_->itemText(i) == chosen) {
        app_.histSortIdx = i;
        break;
      }
    }
    app_.requestRedraw();
  });
  connect(emptyTrash_, &QAbstractButton::clicked, this, [this] {
    app_.confirmEmptyTrashOpen = true;
    app_.requestRedraw();
  });
  connect(trashFinished_, &QAbstractButton::clicked, this, [this] { TrashFinishedHistory(app_); });
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    const QScrollBar* bar = scroll_->verticalScrollBar();
    // Adds the next page once the view is within two page steps of the end, before the user
    // reaches it: with a maximum of 5000 and a page step of 600, from 3800 on. Once the limit
    // covers the filtered rows it stays put.
    if (value < bar->maximum() - 2 * bar->pageStep() || shownLimit_ >= model_.Rows().size()) return;
    shownLimit_ += kRowPage;
    app_.requestRedraw();
  });
}

HistoryRow* HistoryView::row(const std::string& id) const {
  auto it = rows_.find(id);
  return it == rows_.end() ? nullptr : it->second;
}

bool HistoryView::eventFilter(QObject* o, QEvent* e) {
  if (o == listBox_ && e->type() == QEvent::Resize) {
    placeFade();
    // A taller list may now have room for rows not shown yet (see the end of syncList).
    if (shownLimit_ < model_.Rows().size()) app_.requestRedraw();
  }
  return TabView::eventFilter(o, e);
}

// Leaves the scroll bar uncovered. In an 800 wide box with a visible 12 wide bar the fade is 788
// wide, starting at 0, or at 12 in a right-to-left layout, where the bar is on the left.
void HistoryView::placeFade() {
  const QScrollBar* bar = scroll_->verticalScrollBar();
  const int w = listBox_->width() - (bar->isVisible() ? bar->width() : 0);
  const QRect want(layoutDirection() == Qt::RightToLeft ? listBox_->width() - w : 0, 0, w, 16);
  if (fade_->geometry() != want) {
    fade_->setGeometry(want);
    fade_->raise();
  }
}

void HistoryView::sync(const Frame& f) {
  // These corrections come first: the sort index is used below to index kHistorySortKeys, which
  // has four entries, and the key and the header take all three fields as given.
  if (app_.histSortIdx > 3 || app_.histSortIdx < 0) app_.histSortIdx = 0;
  if (app_.histViewIdx != 0 && app_.histViewIdx != 1) app_.histViewIdx = 0;
  if (app_.histFilterIdx < 0 || app_.histFilterIdx > 2) app_.histFilterIdx = 0;
  app_.histSortLabel = f.T(kHistorySortKeys[app_.histSortIdx]);

  engine::Engine& eng = app_.engine();
  HistoryListKey key;
  key.revision = eng.HistoryRevision();  // before the lists: a change in between is read next time
  key.view = app_.histViewIdx;
  key.filter = app_.histFilterIdx;
  key.sort = app_.histSortIdx;
  // Trimmed so that a blank typed after a word leaves the key, and with it the rows, unchanged.
  key.query = app_.histSearchQuery.trimmed();
  key.receiveDir = eng.ReceiveDir();
  // The callbacks run only on the first update or when the revision has moved. The header and the
  // list read the model, so it must be updated before them.
  model_.Update(
      key, [&eng] { return eng.History().List(); }, [&eng] { return eng.History().ListTrashed(); });

  syncHeader(f);
  syncList(f);
}

void HistoryView::syncHeader(const Frame& f) {
  const bool trash = app_.histViewIdx == 1;
  viewSeg_->sync({QStringLiteral("%1 (%2)").arg(f.T("historyTabList")).arg(model_.Transfers().size()),
                  QStringLiteral("%1 (%2)").arg(f.T("historyTabTrash")).arg(model_.Trash().size())},
                 app_.histViewIdx);
  const bool searching = app_.histSearchOpen;
  SyncVisible(openSearch_, !searching);
  SyncVisible(search_, searching);
  SyncVisible(closeSearch_, searching);
  openSearch_->setLabel(f.T("historyBtnSearch"));
  closeSearch_->sync(f.T("btnClose"), true);
  const QString placeholder = f.T("historySearchPlaceholder");
  if (search_->placeholderText() != placeholder) search_->setPlaceholderText(placeholder);
  SyncAccessibleName(search_, placeholder);
  // setText puts the cursor at the end, so it is called only when the text was changed from
  // outside the field; during typing both are equal.
  if (search_->text() != app_.histSearchQuery) search_->setText(app_.histSearchQuery);
  // Focus is taken only when the search opens; taking it at each sync would pull it away from
  // whatever the user went to next.
  if (searching && !searchWasOpen_) search_->setFocus(Qt::OtherFocusReason);
  searchWasOpen_ = searching;

  QStringList sortLabels;
  for (const char* k : kHistorySortKeys) sortLabels << f.T(k);
  bool same = sort_->count() == sortLabels.size();
  for (int i = 0; same && i < sortLabels.size(); ++i) same = sort_->itemText(i) == sortLabels[i];
  if (!same) {
    const QSignalBlocker block(sort_);
    sort_->clear();
    sort_->addItems(sortLabels);
  }
  // Refilling leaves the box on its first entry, so the stored index is put back after it. The
  // blocker keeps listeners from seeing this as a change.
  if (sort_->currentIndex() != app_.histSortIdx) {
    const QSignalBlocker block(sort_);
    sort_->setCurrentIndex(app_.histSortIdx);
  }
  SyncAccessibleName(sort_, app_.histSortLabel);

  SyncVisible(emptyTrash_, trash && !model_.Trash().empty());
  emptyTrash_->setLabel(f.T("historyBtnEmptyTrash"));
  SyncVisible(trashFinished_, !trash && model_.HasFinished());
  trashFinished_->setLabel(f.T("historyBtnTrashFinished"));
  SyncVisible(dirSeg_, !trash);
  if (!trash)
    dirSeg_->sync({f.T("historyFilterAll"), f.T("historyFilterReceived"), f.T("historyFilterSent")},
                  app_.histFilterIdx);
  // Reduce transparency has no source on Linux: the line shows with high contrast only, the fade
  // otherwise.
  const bool solid = f.prefs.highContrast || f.prefs.reduceTransparency;
  SyncVisible(headerLine_, solid);
  SyncVisible(fade_, !solid);
}

HistoryRowInput HistoryView::inputFor(const engine::HistoryRecord& rec, bool expandedBySearch, bool trash,
                                      TimePoint now, bool reveal) {
  HistoryRowInput in;
  in.record = rec;
  in.tag = localeTag_;
  in.trash = trash;
  const auto ex = app_.histExpanded.find(rec.ID);
  // A search opens the row without writing to histExpanded, so the user's own choice is back once
  // the query goes. A record with fewer than two items stays closed even if marked as expanded.
  in.expanded = rec.Items.size() >= 2 && (expandedBySearch || (ex != app_.histExpanded.end() && ex->second));
  const QString qid = QString::fromStdString(rec.ID);
  in.selected = app_.histSelectedID == qid && app_.histSelectedItemID.isEmpty();
  if (app_.histSelectedID == qid) in.selectedItem = app_.histSelectedItemID;
  in.primaryPath = model_.PrimaryPath(rec.ID);
  // Formatting a date is the dearest part of a row: once per record time and language.
  auto& time = timeTexts_[rec.ID];
  // A new entry starts as zero with no text, so the test for empty text is what gets a record with
  // time 0 formatted.
  if (time.first != rec.UpdatedAtMilli || time.second.isEmpty()) {
    time.first = rec.UpdatedAtMilli;
    time.second = locale_.toString(QDateTime::fromMSecsSinceEpoch(rec.UpdatedAtMilli), QLocale::ShortFormat);
  }
  in.timeText = time.second;
  in.daysLeft = trash ? rec.DaysRemainingInTrash(now) : 0;
  in.revealAvailable = reveal;
  return in;
}

void HistoryView::scheduleWarmUp() {
  if (warmUpQueued_) return;
  warmUpQueued_ = true;
  // Rows not shown yet get their content and style in idle turns of the event loop, a few at a
  // time, so that a search that brings them on screen only has to show them.
  QTimer::singleShot(0, this, [this] {
    // Cleared before the work so that the call at the end can queue the next round.
    warmUpQueued_ = false;
    if (!isVisible()) return;
    const bool trash = app_.histViewIdx == 1;
    const TimePoint now = TimePoint(std::chrono::milliseconds(QDateTime::currentMSecsSinceEpoch()));
    const bool reveal = HistoryRevealAvailable();
    QElapsedTimer budget;
    budget.start();
    bool more = false;
    for (const auto* rec : model_.Sorted()) {
      // syncList has made a row for each record of Sorted() before this runs, so the lookup finds
      // one. Rows on screen were synced there, and warm ones are done.
      HistoryRow* r = rows_[rec->ID];
      if (!r->isHidden() || r->warm()) continue;
      // The time is checked before a row is prepared, so a slow row may run past the 4 ms; the
      // rest waits for the next turn.
      if (budget.elapsed() >= 4) {
        more = true;
        break;
      }
      r->sync(inputFor(*rec, false, trash, now, reveal));
      // Applies the style now; otherwise that work would come with the first show.
      r->ensurePolished();
      r->setWarm();
    }
    if (more) scheduleWarmUp();
  });
}

// The order of steps matters: rows must exist before they are synced, be synced before they are
// shown, and be shown before the size hint can tell whether they fill the viewport.
void HistoryView::syncList(const Frame& f) {
  const bool trash = app_.histViewIdx == 1;
  if (f.tag != localeTag_) {
    localeTag_ = f.tag;
    locale_ = QLocale(QString::fromStdString(f.tag));
    timeTexts_.clear();
  }
  // Rows for every record of the shown list, created as they first appear; rows of records that
  // left the store go.
  if (laidOutStamp_ != model_.OrderStamp()) {
    std::map<std::string, HistoryRow*> next;
    std::vector<HistoryRow*> order;
    order.reserve(model_.Sorted().size());
    for (const auto* rec : model_.Sorted()) {
      auto it = rows_.find(rec->ID);
      HistoryRow* r = nullptr;
      if (it != rows_.end()) {
        r = it->second;
        // Taken out of the old map, so what is left in rows_ after this loop belongs to no record
        // of the shown list.
        rows_.erase(it);
      } else {
        r = new HistoryRow(app_, QString::fromStdString(rec->ID), column_);
        // The explicit hide keeps the layout from showing the row when it is inserted into a
        // visible column.
        r->hide();
      }
      next[rec->ID] = r;
      order.push_back(r);
    }
    // Rows of the other list stay for when it is shown again, out of the layout.
    for (auto& [id, r] : rows_) {
      const bool inOther = std::any_of((trash ? model_.Transfers() : model_.Trash()).begin(),
                                       (trash ? model_.Transfers() : model_.Trash()).end(),
                                       [&](const engine::HistoryRecord& rec) { return rec.ID == id; });
      if (inOther) {
        next[id] = r;
        SyncVisible(r, false);
      } else {
        delete r;
      }
    }
    rows_ = std::move(next);
    // laidOut_ may still hold pointers to rows deleted just above; they are compared but not
    // followed. New rows were made while those still existed, so none can share an address with
    // them. A store change that leaves the order alone skips the relayout.
    if (order != laidOut_) {
      // Runs backwards because takeAt shifts the later indexes. Deleting the item frees the
      // layout's entry, not the row widget. The stretch has no widget and stays, so the layout is
      // down to the empty state and the stretch.
      for (int i = columnLayout_->count() - 1; i >= 0; --i) {
        QLayoutItem* item = columnLayout_->itemAt(i);
        if (item->widget() && item->widget() != empty_) delete columnLayout_->takeAt(i);
      }
      int at = 1;  // after the empty state, before the stretch
      for (HistoryRow* r : order) columnLayout_->insertWidget(at++, r);
      laidOut_ = std::move(order);
    }
    laidOutStamp_ = model_.OrderStamp();
  }

  const int64_t nowMs = QDateTime::currentMSecsSinceEpoch();
  const TimePoint now = TimePoint(std::chrono::milliseconds(nowMs));
  const bool reveal = HistoryRevealAvailable();
  std::unordered_set<const engine::HistoryRecord*> shown;
  int writes = 0;
  // Rows are shown a page at a time, more as the list is scrolled to its end: a search that
  // starts or ends changes the visibility of at most a page of rows in one update.
  const std::tuple<int, int, int, QString> listChoice{app_.histViewIdx, app_.histFilterIdx, app_.histSortIdx,
                                                      app_.histSearchQuery.trimmed()};
  // A new list, filter, sort or query starts from one page again. A store change alone keeps the
  // limit, so rows reached by scrolling do not vanish during a transfer.
  if (listChoice != limitChoice_) {
    limitChoice_ = listChoice;
    shownLimit_ = kRowPage;
  }
  size_t index = 0;
  for (const HistoryListRow& lr : model_.Rows()) {
    if (index++ >= shownLimit_) break;
    const engine::HistoryRecord& rec = *lr.record;
    HistoryRow* r = rows_[rec.ID];
    HistoryRowInput in = inputFor(rec, lr.expandedBySearch, trash, now, reveal);
    if (r->sync(std::move(in))) ++writes;
    shown.insert(lr.record);
  }
  // Many rows changing visibility at once (a search typed or cleared) change while the column is
  // hidden: each change then only sets a flag, and the column shows and lays out its rows in one
  // pass instead of once per row. At most a page of rows is shown, so the pass is bounded.
  int flips = 0;
  // Hidden and wanted, or visible and unwanted, counts as a flip. Eight flips are still done
  // singly; nine hide the column first.
  for (const auto* rec : model_.Sorted())
    if (rows_[rec->ID]->isHidden() == shown.contains(rec)) ++flips;
  const bool batch = flips > 8 && column_->isVisible();
  if (batch) column_->hide();
  for (const auto* rec : model_.Sorted()) SyncVisible(rows_[rec->ID], shown.contains(rec));
  if (batch) column_->show();
  lastRowWrites_ = writes;
  scheduleWarmUp();
  // Rows that do not fill the viewport leave no scroll bar to reach the end with (a tall window):
  // another page in the next update. The size hint is the one the layout computes next anyway.
  if (shownLimit_ < model_.Rows().size() &&
      columnLayout_->sizeHint().height() < scroll_->viewport()->height()) {
    // This ends by itself: each update adds a page until the viewport is full or the limit covers
    // the rows.
    shownLimit_ += kRowPage;
    app_.requestRedraw();
  }

  const bool none = model_.Rows().empty();
  SyncVisible(empty_, none);
  if (none) {
    // The search text comes first, so a search that finds nothing in the trash does not claim that
    // the trash is empty.
    if (!app_.histSearchQuery.trimmed().isEmpty())
      empty_->sync(f.T("emptySearchTitle"), f.T("emptySearchSubtitle"), {}, nullptr);
    else if (trash)
      empty_->sync(f.T("emptyTrashTitle"), f.T("emptyTrashSubtitle"), {}, nullptr);
    else
      empty_->sync(f.T("emptyHistoryTitle"), f.T("emptyHistorySubtitle"), {}, nullptr);
  }
  // Placed last because the changes above may make the scroll bar come or go, which alters the
  // width.
  placeFade();
}

}  // namespace quornale::desktop
