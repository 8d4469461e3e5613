/*
 * Gives two custom-painted controls their own accessible objects, since the generic widget
 * interface knows nothing of their selection. Once InstallKitAccessibility has registered the
 * factory, Qt calls it with an object that needs an interface, and the factory picks a wrapper by
 * the object's type. The wrappers hold no state of their own and read the live widget on each
 * query.
 */
#include "desktop/kit/accessibility.hpp"

#include <QAccessible>
#include <QAccessibleWidget>

#include "desktop/kit/segmented.hpp"
#include "desktop/kit/sidebar_item.hpp"

namespace quornale::desktop {
namespace {

class SidebarItemAccessible : public QAccessibleWidget {
 public:
  explicit SidebarItemAccessible(SidebarItem* w) : QAccessibleWidget(w, QAccessible::PageTab) {}

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.selectable = true;
    s.selected = static_cast<SidebarItem*>(widget())->selected();
    return s;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    // Goes through click(), so an assistive tool's press runs the same slots as a mouse click.
    if (name == pressAction()) static_cast<SidebarItem*>(widget())->click();
  }
};

class SegmentedAccessible : public QAccessibleWidget {
 public:
  explicit SegmentedAccessible(Segmented* w) : QAccessibleWidget(w, QAccessible::PageTabList) {}
  QString text(QAccessible::Text t) const override {
    auto* seg = static_cast<Segmented*>(widget());
    if (t == QAccessible::Name || t == QAccessible::Value) {
      const int i = seg->index();
      // An index outside the labels, such as -1, gives an empty name.
      return i >= 0 && i < seg->labels().size() ? seg->labels()[i] : QString();
    }
    return QAccessibleWidget::text(t);
  }
};

QAccessibleInterface* factory(const QString&, QObject* object) {
  if (auto* item = qobject_cast<SidebarItem*>(object)) return new SidebarItemAccessible(item);
  if (auto* seg = qobject_cast<Segmented*>(object)) return new SegmentedAccessible(seg);
  // Null means "not ours": Qt then goes on to the other factories.
  return nullptr;
}

}  // namespace

void InstallKitAccessibility() {
  // The static's initialiser runs on the first call only, so repeated calls don't register the
  // factory again.
  static const bool installed = [] {
    QAccessible::installFactory(factory);
    return true;
  }();
  (void)installed;
}

}  // namespace quornale::desktop
