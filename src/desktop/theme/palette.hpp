#pragma once
// The brand colours in light and dark, the colours derived from them and the tone colours of
// status pills. Pure data: components read the current BrandTheme when they paint.
#include <QColor>
#include <QPalette>

namespace quornale::desktop {

struct BrandTheme {
  bool dark = false;
  bool highContrast = false;
  QColor background;
  QColor surface;
  QColor surfaceHover;
  QColor surfacePressed;
  QColor border;
  QColor text;
  QColor textMuted;
  QColor accent;
  QColor accentHover;
  QColor accentPressed;
  QColor accentText;
  QColor danger;
  QColor warning;
  QColor success;
  QColor focus;
  qreal radius = 10;

  bool operator==(const BrandTheme&) const = default;
};

// #RRGGBB with an alpha of 0..255.
QColor Rgba(QRgb rgb, int alpha = 255);

BrandTheme MakeBrandTheme(bool dark, bool highContrast);

// Derived colours shared by several components.
QColor NeutralTint(const BrandTheme& t);  // also the sidebar, segmented, drop zone background
QColor AccentSoft(const BrandTheme& t);
QColor ShadowInk(int alpha);

struct ColorPair {
  QColor background;
  QColor foreground;
  bool operator==(const ColorPair&) const = default;
};
// Soft background and ink of the mint accent.
ColorPair MintSoftAndInk(const BrandTheme& t);

enum Tone {
  kToneNeutral = 0,
  kToneAccent = 1,
  kToneMint = 2,
  kToneSuccess = 3,
  kToneWarning = 4,
  kToneDanger = 5
};
// Background and foreground of a status pill; any value outside 1..5 is neutral.
ColorPair ToneColors(const BrandTheme& t, int tone);

// The application palette (Fusion roles) built from the brand theme.
QPalette ToQPalette(const BrandTheme& t);

// Converts an opacity 0..1 to an alpha: round(255 x opacity) clamped to 0..255.
int OpacityToAlpha(double opacity);

}  // namespace quornale::desktop
