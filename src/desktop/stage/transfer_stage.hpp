#pragma once
// The progress screen of one transfer, the same in both directions: a hero card (direction icon,
// title, status line, percentage, progress bar, statistic pills), a files card with one row per
// item and its state, and the buttons (Cancel while running; Open save folder and Done after).
// It draws a plain StageModel, so the Send tab fills it from its send and the Receive tab from a
// receive session. Element ids start with the model's prefix ("outbound",
// "inbound-<session id>").
//
// A batch has up to a thousand items. Its rows are made, and brought up to date when their
// states move, within a time budget per update; an update that leaves rows behind asks the app
// for another one. Rows are placed by hand, not by Qt layouts: a row shown inside a laid-out list
// makes Qt lay out the whole list there and then, a cost that grows with the rows.
#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "desktop/app/frame.hpp"
#include "desktop/stage/stage_logic.hpp"

class QProgressBar;
class QVBoxLayout;

namespace quornale::desktop {

class DesktopApp;
class Card;
class FlowLayout;
class KitButton;
class StatusPill;
class TextLabel;
class TintBox;

struct StageModel {
  QString idPrefix;
  bool outbound = true;
  QString title;
  QString status;
  double speedBps = 0;
  std::vector<StageItemRow> rows;
  int64_t confirmed = 0;
  int64_t total = 0;
  TimePoint startedAt{};    // zero when unknown
  TimePoint completedAt{};  // zero when unknown
  bool active = false;
  bool dataPhase = false;
  bool preparing = false;
  bool completed = false;
  bool failed = false;
  std::string receiveDir;  // empty for outbound
  // Cancel is shown while active; a false here hides it (a send still resolving its code).
  bool cancellable = true;
};

// The pills' texts, computed without widgets (tests read them).
struct StagePills {
  QString bytes;  // "confirmed / total"
  QString items;  // "current / n"; empty without rows
  QString speed;  // empty when not shown
  int speedTone = 0;
  QString time;  // "ETA mm:ss" or the duration; empty when not shown
};
StagePills ComputeStagePills(const StageModel& m, const ItemSnapshots& snaps);

class TransferStage : public QWidget {
  Q_OBJECT
 public:
  TransferStage(DesktopApp& app, QWidget* parent = nullptr);
  void sync(const Frame& f, const StageModel& m);
  const QString& prefix() const { return prefix_; }
  // True once every row is made and shows its item's state.
  bool settled() const { return settled_; }
  // The time an update may spend on rows, and the rows it always does whatever the time (tests
  // make the slices exact with a zero time).
  void setRowBudget(std::chrono::nanoseconds time, int atLeast);
  // Where the keyboard goes when the stage takes over the tab: Cancel while it is shown, else Done.
  QWidget* focusTarget() const;

 signals:
  void cancelRequested();
  void doneRequested();

 private:
  class Row;
  class RowList;
  void build(const QString& prefix);
  void syncRows(const Frame& f, const StageModel& m, const ItemSnapshots& snaps);

  DesktopApp& app_;
  QString prefix_;
  Card* hero_ = nullptr;
  QWidget* iconBox_ = nullptr;
  TextLabel* title_ = nullptr;
  TextLabel* status_ = nullptr;
  TextLabel* pct_ = nullptr;
  QProgressBar* bar_ = nullptr;
  StatusPill* bytesPill_ = nullptr;
  StatusPill* itemsPill_ = nullptr;
  StatusPill* speedPill_ = nullptr;
  StatusPill* timePill_ = nullptr;
  FlowLayout* pills_ = nullptr;
  Card* files_ = nullptr;
  TextLabel* filesHeader_ = nullptr;
  TintBox* list_ = nullptr;
  RowList* rowList_ = nullptr;
  std::vector<Row*> rows_;  // the rows made so far, the first ones of rowIds_
  std::vector<std::string> rowIds_;
  std::chrono::nanoseconds rowBudget_;
  int rowsAtLeast_;
  bool settled_ = true;
  KitButton* cancel_ = nullptr;
  KitButton* openDir_ = nullptr;
  KitButton* done_ = nullptr;
  std::string receiveDir_;
  std::vector<std::string> savedPaths_;
};

}  // namespace quornale::desktop
