#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

namespace kestrel {

// One colour of the palette: a fixed pair of sRGB values for the light and the dark appearance.
struct AdaptiveColor {
    QRgb light = 0;
    QRgb dark = 0;
    qreal opacity = 1.0;

    QColor resolve(bool dark) const;
    bool operator==(const AdaptiveColor &) const = default;
};

// The look shared by every view of the workspace.
namespace DesignColors {

inline constexpr AdaptiveColor adaptive(QRgb light, QRgb dark) { return {light, dark, 1.0}; }

inline constexpr AdaptiveColor background = adaptive(0xFAF9F5, 0x141413);
inline constexpr AdaptiveColor surface = adaptive(0xF0EEE6, 0x1F1E1D);
inline constexpr AdaptiveColor fill = adaptive(0xE8E6DC, 0x262624);
inline constexpr AdaptiveColor text = adaptive(0x141413, 0xF4F0EC);
inline constexpr AdaptiveColor textMuted = adaptive(0x5E5D59, 0xB0AEA5);
inline constexpr AdaptiveColor textFaint = adaptive(0x87867F, 0x87867F);
inline constexpr AdaptiveColor accent = adaptive(0xD97757, 0xE08A63);
// The keyboard's ring: the accent, deepened in the light look so that it stands at least 3:1
// against every light surface (the accent itself gives 2.5 to 3).
inline constexpr AdaptiveColor focusRing = adaptive(0xBF5B3A, 0xE08A63);
inline constexpr AdaptiveColor success = adaptive(0x3D9A57, 0x7FD88F);
inline constexpr AdaptiveColor danger = adaptive(0xD1383D, 0xE06C75);
inline constexpr AdaptiveColor warning = adaptive(0xD68C27, 0xF5A742);
inline constexpr AdaptiveColor hairline = {0x141413, 0xFAF9F5, 0.1};
// Behind selected text.
inline constexpr AdaptiveColor selection = {0xD97757, 0xE08A63, 0.3};

// The workspace's scroll bars: a slim handle in the text colour over no groove, so that they
// follow the appearance whatever the platform style draws (Fusion's are light grey slabs on a
// dark background).
QString scrollBarSheet(bool dark);

} // namespace DesignColors

// A colour as a style sheet writes it, "#AARRGGBB": the alpha exact, on one scale. (In
// "rgba()" Qt reads an alpha of 1 as opaque, and a fractional one truncated.)
QString styleSheetColor(const QColor &color);

// Part way from one colour to another (0 gives `from`, 1 gives `to`), every channel alike.
QColor blend(const QColor &from, const QColor &to, double part);

// How far apart two colours read, as the WCAG contrast ratio (1 to 21): text wants 4.5, a
// placeholder or a control's edge 3. A translucent `front` is taken as laid over `back`.
double contrastRatio(const QColor &front, const QColor &back);

// The palette with a placeholder colour that reads on both its fields and its windows: some
// platform themes give a dark palette the light one's grey, nearly invisible there. Secondary
// labels use the placeholder colour too, so it is held to text's 4.5:1.
QPalette readablePalette(const QPalette &palette);

// Whether a palette is a dark one: its window colour is darker than mid-grey. Qt 6.4 has no
// colour-scheme hint, so the palette is the one signal every desktop gives.
bool isDarkPalette(const QPalette &palette);

} // namespace kestrel
