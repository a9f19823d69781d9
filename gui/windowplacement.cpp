/*
 * Translates a Qt window's geometry and show state to and from the settings' placement, and
 * answers screen questions from the application's screens.
 */
#include "gui/windowplacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cmath>

TPlacement TQtWindowPlacement::Current() const
{
    TPlacement placement;
    // These are the same codes Apply reads: 2 minimised, 3 maximised, 1 otherwise.
    placement.ShowCmd = FWindow.isMinimized() ? 2 : FWindow.isMaximized() ? 3 : 1;
    const QRect normal = FWindow.normalGeometry().isValid() ? FWindow.normalGeometry() : FWindow.geometry();
    placement.Left = normal.left();
    placement.Top = normal.top();
    // Right and Bottom lie one past the edge. Left 100 with width 540 gives Right 640, and Apply
    // turns 640 minus 100 back into 540.
    placement.Right = normal.left() + normal.width();
    placement.Bottom = normal.top() + normal.height();
    return placement;
}

int TQtWindowPlacement::PixelsPerInch() const
{
    const QScreen* screen = FWindow.screen() ? FWindow.screen() : QGuiApplication::primaryScreen();
    // Logical DPI rounded to whole dots, or 96 when there is no screen.
    return screen ? static_cast<int>(std::lround(screen->logicalDotsPerInch())) : 96;
}

QSize TQtWindowPlacement::DesktopSize() const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->virtualSize() : QSize();
}

bool TQtWindowPlacement::OnMonitor(const QPoint& point) const
{
    for (const QScreen* screen : QGuiApplication::screens()) {
        if (screen->geometry().contains(point))
            return true;
    }
    return false;
}

void TQtWindowPlacement::Apply(const std::optional<TPlacement>& geometry, int showCmd)
{
    if (geometry) {
        FWindow.setGeometry(geometry->Left, geometry->Top, geometry->Right - geometry->Left,
                            geometry->Bottom - geometry->Top);
    }
    // Any other code leaves the show state unchanged.
    if (showCmd == 2)
        FWindow.showMinimized();
    else if (showCmd == 3)
        FWindow.showMaximized();
}
