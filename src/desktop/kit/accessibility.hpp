#pragma once
// Accessibility roles of the custom-painted controls: a sidebar row is a page tab (selected when
// its tab is active), a segmented control a list of page tabs named by its selected segment.
namespace quornale::desktop {

// Installs the factory once per process (before the first window).
void InstallKitAccessibility();

}  // namespace quornale::desktop
