#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include <optional>

// A window's placement in the numbers the settings file keeps. Rectangles are
// left, top, right, bottom with right and bottom just outside the window.
struct TPlacement {
    int ShowCmd = 1;  // 1 normal, 2 minimised, 3 maximised
    int Flags = 0;
    QPoint MinPosition{-1, -1};
    QPoint MaxPosition{-1, -1};
    int Left = 0, Top = 0, Right = 0, Bottom = 0;
};

// What the settings store needs of the window and the screens; the window front-end
// provides it, a build without a window has none.
class IWindowPlacement {
public:
    virtual ~IWindowPlacement() = default;
    virtual TPlacement Current() const = 0;
    virtual int PixelsPerInch() const = 0;
    virtual QSize DesktopSize() const = 0;
    virtual bool OnMonitor(const QPoint& point) const = 0;
    // Applies the normal rectangle and positions (when given) and then the show state.
    virtual void Apply(const std::optional<TPlacement>& geometry, int showCmd) = 0;
};
