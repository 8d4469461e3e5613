#pragma once
// Pieces of the History tab: a small icon button (the row actions), the batch toggle pill, one
// item row of an expanded batch, and the record row itself. Rows are kept by record ID and
// brought up to date with what they show; an update that finds nothing new does no widget work.
#include <QAbstractButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "desktop/icons/icons.hpp"
#include "desktop/theme/current.hpp"
#include "engine/types.hpp"

class QHBoxLayout;
class QMenu;
class QVBoxLayout;

namespace quornale::desktop {

class DesktopApp;
class KindIconBadge;
class KitButton;
class StatusPill;
class TextLabel;
class IconView;

// Entries of `menu` with the property "danger" set are drawn in the danger colour.
void StyleDangerEntries(QMenu* menu);

// An icon-only button, 28 x 28, radius 8, with a hover tint; the label is its accessible name and
// tooltip. `ink` colours the icon; disabled it is muted.
class RowIconButton : public QAbstractButton {
  Q_OBJECT
 public:
  RowIconButton(Icon icon, Ink ink, QWidget* parent = nullptr);
  void sync(const QString& label, bool enabled);
  void setInk(Ink ink);
  Ink ink() const { return ink_; }
  QSize sizeHint() const override { return {28, 28}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  Icon icon_;
  Ink ink_;
  bool hovered_ = false;
};

// "Show n files" / "Hide files" with a chevron, in the accent colour on a soft accent pill.
class BatchToggle : public QAbstractButton {
  Q_OBJECT
 public:
  explicit BatchToggle(QWidget* parent = nullptr);
  void sync(const QString& label, bool expanded);
  bool expanded() const { return expanded_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool expanded_ = false;
};

// What one record row shows, compared as a whole: an equal input means nothing to do.
struct HistoryRowInput {
  engine::HistoryRecord record;
  std::string tag;  // the frame's language
  bool trash = false;
  bool expanded = false;
  bool selected = false;
  QString selectedItem;  // TransferID of the selected item of this record, else empty
  std::string primaryPath;
  QString timeText;
  int64_t daysLeft = 0;
  bool revealAvailable = false;
  bool operator==(const HistoryRowInput&) const = default;
};

class HistoryItemRow;

class HistoryRow : public QWidget {
  Q_OBJECT
 public:
  HistoryRow(DesktopApp& app, const QString& id, QWidget* parent = nullptr);
  // Returns true when anything was written.
  bool sync(HistoryRowInput in);
  const QString& id() const { return id_; }
  const HistoryRowInput& input() const { return in_; }
  // Syncs done that changed something (tests and benchmarks).
  int writes() const { return writes_; }
  // Brought up to date once while hidden (the view does it in idle time).
  bool warm() const { return warm_ || hasInput_; }
  void setWarm() { warm_ = true; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  void syncItems();
  void openMenu(const QPoint& globalPos);

  DesktopApp& app_;
  QString id_;
  HistoryRowInput in_;
  bool hasInput_ = false;
  bool warm_ = false;
  bool pressed_ = false;
  bool hovered_ = false;
  int writes_ = 0;

  KindIconBadge* badge_;
  TextLabel* title_;
  BatchToggle* toggle_;
  TextLabel* meta_;
  StatusPill* pill_;
  TextLabel* error_;
  RowIconButton* reveal_;
  KitButton* restore_;
  RowIconButton* delperm_;
  RowIconButton* trash_;
  QWidget* sublist_ = nullptr;
  QVBoxLayout* sublistCol_ = nullptr;
  std::vector<HistoryItemRow*> items_;
};

// One item of an expanded batch: kind icon, name, size and, when the item was saved, a reveal
// button. Click selects it, double-click opens it, right click offers reveal and open.
class HistoryItemRow : public QWidget {
  Q_OBJECT
 public:
  HistoryItemRow(DesktopApp& app, const QString& recordId, int index, QWidget* parent = nullptr);
  void sync(const engine::HistoryItem& item, const QString& tag, bool selected, bool revealAvailable);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;

 private:
  DesktopApp& app_;
  QString recordId_;
  int index_;
  engine::HistoryItem item_;
  bool selected_ = false;
  bool revealAvailable_ = false;
  QString tag_;
  IconView* icon_;
  TextLabel* name_;
  TextLabel* size_;
  RowIconButton* reveal_;
};

}  // namespace quornale::desktop
