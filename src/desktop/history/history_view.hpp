#pragma once
// The History tab: a header (list/trash switch with counts, search, sort, the bulk action, the
// direction filter) over a scrolling list of record rows. The shown list comes from a model
// cached by store revision and query; rows are kept by record ID, laid out again only when the
// order changes, and a search only shows and hides rows.
#include <QLocale>
#include <QString>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "desktop/history/history_logic.hpp"
#include "desktop/history/history_widgets.hpp"
#include "desktop/views/tab_view.hpp"

class QComboBox;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace quornale::desktop {

class DesktopApp;
class EmptyState;
class HistoryRow;
class KitButton;
class RowIconButton;
class Segmented;

class HistoryView : public TabView {
  Q_OBJECT
 public:
  // How many of the kept rows are shown; grows by a page as the list is scrolled near its end (or
  // while the rows shown do not fill the viewport) and starts over when the list, filter, sort or
  // query changes. A page is what one keystroke in the search may show or hide: it bounds the
  // update's layout work.
  static constexpr size_t kRowPage = 30;

  HistoryView(DesktopApp& app, QWidget* parent);
  void sync(const Frame& frame) override;

  const HistoryListModel& model() const { return model_; }
  HistoryRow* row(const std::string& id) const;
  // Row syncs that wrote something during the last update (benchmarks).
  int lastRowWrites() const { return lastRowWrites_; }
  size_t shownLimit() const { return shownLimit_; }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void syncHeader(const Frame& f);
  void syncList(const Frame& f);
  void placeFade();
  HistoryRowInput inputFor(const engine::HistoryRecord& rec, bool expandedBySearch, bool trash, TimePoint now,
                           bool reveal);
  void scheduleWarmUp();

  DesktopApp& app_;
  HistoryListModel model_;
  QWidget* header_;
  Segmented* viewSeg_;
  KitButton* openSearch_;
  QLineEdit* search_;
  RowIconButton* closeSearch_;
  QComboBox* sort_;
  KitButton* emptyTrash_;
  KitButton* trashFinished_;
  Segmented* dirSeg_;
  QWidget* headerLine_;
  QWidget* listBox_;
  QScrollArea* scroll_;
  QWidget* column_;
  QVBoxLayout* columnLayout_;
  EmptyState* empty_;
  QWidget* fade_;
  std::map<std::string, HistoryRow*> rows_;
  std::vector<HistoryRow*> laidOut_;
  uint64_t laidOutStamp_ = ~uint64_t{0};
  std::string localeTag_;
  QLocale locale_;
  std::map<std::string, std::pair<int64_t, QString>> timeTexts_;
  int lastRowWrites_ = 0;
  // How many of the kept rows are shown (see kRowPage).
  size_t shownLimit_ = kRowPage;
  std::tuple<int, int, int, QString> limitChoice_{-1, -1, -1, QString()};
  bool searchWasOpen_ = false;
  bool warmUpQueued_ = false;
};

}  // namespace quornale::desktop
