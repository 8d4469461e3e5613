/*
 * Builds the brand colours for light or dark and derives the rest from them: tints, pill colour
 * pairs and the full Qt palette. Each result depends on the arguments alone, so equal flags give
 * equal themes and a caller can detect a change by comparing. The soft accent, mint and status
 * backgrounds are translucent and blend with what lies beneath; the neutral tint is opaque.
 */
#include "desktop/theme/palette.hpp"

#include <algorithm>
#include <cmath>

namespace quornale::desktop {

QColor Rgba(QRgb rgb, int alpha) {
  // QColor ignores the top byte of a QRgb and starts opaque, so the alpha has to be set
  // separately.
  QColor c(rgb);
  c.setAlpha(alpha);
  return c;
}

BrandTheme MakeBrandTheme(bool dark, bool highContrast) {
  BrandTheme t;
  t.dark = dark;
  t.highContrast = highContrast;
  if (!dark) {
    t.background = Rgba(0xF6F9FF);
    t.surface = Rgba(0xFFFFFF);
    t.surfaceHover = Rgba(0xF3F7FE);
    t.surfacePressed = Rgba(0xE9F0FD);
    // The border is the one colour that high contrast changes. Here its alpha goes from 23 to 61,
    // from about 9% to 24% opaque.
    t.border = Rgba(0x142038, highContrast ? 61 : 23);
    t.text = Rgba(0x142038);
    t.textMuted = Rgba(0x52637F);
    t.accent = Rgba(0x466EF5);
    t.accentHover = Rgba(0x355EE8);
    t.accentPressed = Rgba(0x2853DA);
    t.danger = Rgba(0xDC2626);
    t.warning = Rgba(0xC96A00);
    t.success = Rgba(0x16A34A);
  } else {
    t.background = Rgba(0x0B1324);
    t.surface = Rgba(0x142038);
    t.surfaceHover = Rgba(0x1A2946);
    t.surfacePressed = Rgba(0x213356);
    t.border = Rgba(0x94A3B8, highContrast ? 92 : 41);
    t.text = Rgba(0xF6F9FF);
    t.textMuted = Rgba(0x9FB0CA);
    t.accent = Rgba(0x5C82FF);
    t.accentHover = Rgba(0x7092FF);
    t.accentPressed = Rgba(0x466EF5);
    t.danger = Rgba(0xF87171);
    t.warning = Rgba(0xF59E0B);
    t.success = Rgba(0x22C55E);
  }
  t.accentText = Rgba(0xFFFFFF);
  // Must follow the branches, since it copies the accent chosen there.
  t.focus = t.accent;
  t.radius = 10;
  return t;
}

QColor NeutralTint(const BrandTheme& t) {
  return t.dark ? Rgba(0x0F192E) : Rgba(0xEEF3FC);
}

QColor AccentSoft(const BrandTheme& t) {
  return t.dark ? Rgba(0x5C82FF, 46) : Rgba(0x466EF5, 28);
}

QColor ShadowInk(int alpha) {
  return Rgba(0x142038, alpha);
}

ColorPair MintSoftAndInk(const BrandTheme& t) {
  if (t.dark) return {Rgba(0x65E4CF, 38), Rgba(0x65E4CF)};
  return {Rgba(0x65E4CF, 56), Rgba(0x0D8A76)};
}

ColorPair ToneColors(const BrandTheme& t, int tone) {
  switch (tone) {
    case kToneAccent:
      return {AccentSoft(t), t.accent};
    case kToneMint:
      return MintSoftAndInk(t);
    case kToneSuccess:
      return t.dark ? ColorPair{Rgba(0x22C55E, 41), Rgba(0x4ADE80)}
                    : ColorPair{Rgba(0x16A34A, 31), Rgba(0x16A34A)};
    case kToneWarning:
      // Warning and danger keep one translucent background in both modes; their foreground alone
      // follows the theme.
      return {Rgba(0xF59E0B, 38), t.warning};
    case kToneDanger:
      return {Rgba(0xDC2626, 33), t.danger};
    default:
      return {NeutralTint(t), t.textMuted};
  }
}

QPalette ToQPalette(const BrandTheme& t) {
  QPalette p;
  // Active and Inactive get identical colours, so a window looks the same when it loses focus.
  // Disabled is set apart below.
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Window, t.background);
    p.setColor(group, QPalette::WindowText, t.text);
    p.setColor(group, QPalette::Base, t.surface);
    p.setColor(group, QPalette::AlternateBase, t.surfaceHover);
    p.setColor(group, QPalette::Text, t.text);
    p.setColor(group, QPalette::PlaceholderText, t.textMuted);
    p.setColor(group, QPalette::Button, t.surface);
    p.setColor(group, QPalette::ButtonText, t.text);
    p.setColor(group, QPalette::BrightText, t.accentText);
    p.setColor(group, QPalette::Highlight, t.accent);
    p.setColor(group, QPalette::HighlightedText, t.accentText);
    p.setColor(group, QPalette::Link, t.accent);
    p.setColor(group, QPalette::LinkVisited, t.accentPressed);
    p.setColor(group, QPalette::ToolTipBase, t.surface);
    p.setColor(group, QPalette::ToolTipText, t.text);
    // Fusion draws frames and bevels from these.
    p.setColor(group, QPalette::Light, t.dark ? t.surfaceHover : Rgba(0xFFFFFF));
    p.setColor(group, QPalette::Midlight, t.surfaceHover);
    p.setColor(group, QPalette::Mid, t.surfacePressed);
    p.setColor(group, QPalette::Dark, t.dark ? Rgba(0x060B16) : Rgba(0xC9D3E6));
    p.setColor(group, QPalette::Shadow, t.dark ? Rgba(0x000000) : Rgba(0x8C97AD));
  }
  // Disabled text is the muted colour at alpha 150, about 59% opaque, so it fades towards the
  // background it is drawn on.
  QColor muted = t.textMuted;
  muted.setAlpha(150);
  p.setColor(QPalette::Disabled, QPalette::Window, t.background);
  p.setColor(QPalette::Disabled, QPalette::Base, t.background);
  p.setColor(QPalette::Disabled, QPalette::Button, t.background);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText})
    p.setColor(QPalette::Disabled, role, muted);
  p.setColor(QPalette::Disabled, QPalette::Highlight, t.surfacePressed);
  p.setColor(QPalette::Disabled, QPalette::HighlightedText, muted);
  return p;
}

int OpacityToAlpha(double opacity) {
  // Rounding comes before the clamp: 0.5 gives 127.5, which lround takes up to 128, while 1.2
  // gives 306 and is cut to 255.
  return std::clamp(static_cast<int>(std::lround(255.0 * opacity)), 0, 255);
}

}  // namespace quornale::desktop
