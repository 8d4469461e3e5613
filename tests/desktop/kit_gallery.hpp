#pragma once
// Every kit component on one page, with texts of the given language, for screenshots.
#include <QWidget>
#include <string>

namespace quornale::desktop::testing {

QWidget* BuildKitGallery(const std::string& tag, QWidget* parent = nullptr);

}  // namespace quornale::desktop::testing
