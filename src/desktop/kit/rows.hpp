#pragma once
// Layout pieces of the views: section header, setting row and empty state.
#include <QBoxLayout>
#include <QWidget>
#include <functional>

#include "desktop/kit/card.hpp"

namespace quornale::desktop {

class TextLabel;
class KitButton;

// Title at 13.5 bold growing to fill, then the trailing children (gap 8).
class SectionHeader : public QWidget {
  Q_OBJECT
 public:
  explicit SectionHeader(QWidget* parent = nullptr);
  void setTitle(const QString& title);
  TextLabel* title() const { return title_; }
  QHBoxLayout* trailing() const { return trailing_; }

 private:
  TextLabel* title_;
  QHBoxLayout* trailing_;
};

// Title (13.5 bold, wrapped) and subtitle (body 12, muted, wrapped, hidden when empty) on the
// leading side, trailing children that do not shrink on the other; gap 16, padding 5.
class SettingRow : public QWidget {
  Q_OBJECT
 public:
  explicit SettingRow(QWidget* parent = nullptr);
  void sync(const QString& title, const QString& subtitle);
  TextLabel* title() const { return title_; }
  TextLabel* subtitle() const { return subtitle_; }
  QHBoxLayout* trailing() const { return trailing_; }

 private:
  TextLabel* title_;
  TextLabel* subtitle_;
  QHBoxLayout* trailing_;
};

// A centred column on a Surface: title (14 bold), body (12 muted, wrapped) and a button shown
// only when both a label and an action are given.
class EmptyState : public SurfaceFrame {
  Q_OBJECT
 public:
  explicit EmptyState(QWidget* parent = nullptr);
  void sync(const QString& title, const QString& body, const QString& buttonLabel,
            std::function<void()> action);
  KitButton* button() const { return button_; }

 private:
  TextLabel* title_;
  TextLabel* body_;
  KitButton* button_;
  std::function<void()> action_;
};

}  // namespace quornale::desktop
