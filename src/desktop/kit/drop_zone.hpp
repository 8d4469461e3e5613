#pragma once
// The drop zone: accepts dragged files, URL lists and plain text. On Linux the file list of a
// drag is its "text/uri-list": file:// URLs are the paths; any other URL falls through to the
// text.
#include <QStringList>
#include <QWidget>

#include "desktop/icons/icons.hpp"

class QMimeData;

namespace quornale::desktop {

struct DropResult {
  QStringList paths;  // local paths of dropped files and folders
  QString text;       // set only when there are no paths
  bool dropped = false;
};

// Whether a drag carries anything the zone takes.
bool AcceptsDrag(const QMimeData* mime);
// Paths from file:// URLs; otherwise text/plain when not empty; otherwise non-file URLs as text
// (one per line); otherwise nothing.
DropResult InterpretDrop(const QMimeData* mime);

class DropZone : public QWidget {
  Q_OBJECT
 public:
  explicit DropZone(QWidget* parent = nullptr);
  void sync(Icon icon, const QString& title, const QString& hint);
  bool dragActive() const { return dragActive_; }
  // The painted scale: 1.015 while a drag hovers, else 1.
  qreal scale() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override;
  QSize sizeHint() const override;

 signals:
  void dropped(const quornale::desktop::DropResult& result);

 protected:
  void paintEvent(QPaintEvent*) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragLeaveEvent(QDragLeaveEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  void setDragActive(bool on);
  Icon icon_ = Icon::None;
  QString title_;
  QString hint_;
  bool dragActive_ = false;
};

}  // namespace quornale::desktop
